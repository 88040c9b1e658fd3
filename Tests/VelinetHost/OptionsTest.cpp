// velinet-host's options: what each mistake is told as (one line naming it), what a sound line reads as,
// and the words of a transmission that failed.
#include <gtest/gtest.h>

#include <sstream>

#include "Apps/VelinetHost/Options.h"
#include "Uefi/Types.h"

namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(VelinetHostOptions, EachMistakeIsNamedInOneLine) {
  struct CASE {
    const char* Line;
    const char* Says;
  } cases[] = {
      {"--interface vh0 --address 10.77.0.2/24 --frobnicate", "velinet-host: unknown option --frobnicate (--help lists the options)"},
      {"--interface vh0 --frobnicate x --address 10.77.0.2/24", "velinet-host: unknown option --frobnicate (--help lists the options)"},
      {"--interface vh0 extra --seconds 3 --address 10.77.0.2/24", "velinet-host: extra is not an option (options start with --; --help lists them)"},
      {"--interface vh0 --address 10.77.0.2/24 --seconds", "velinet-host: --seconds needs a value"},
      {"--interface vh0 --address 10.77.0.2/24 --seconds soon", "velinet-host: --seconds wants a whole number from 1 to 86400, not soon"},
      {"--interface vh0 --address 10.77.0.2/24 --seconds 0", "velinet-host: --seconds wants a whole number from 1 to 86400, not 0"},
      {"--interface vh0 --address 10.77.0.2/24 --count 99999999999999999999", "velinet-host: --count wants a whole number from 1 to 1000000, not 99999999999999999999"},
      {"--interface vh0 --address 10.77.0.2", "velinet-host: --address wants A.B.C.D/LEN, not 10.77.0.2"},
      {"--interface vh0 --address 10.77.0.2/33", "velinet-host: --address wants A.B.C.D/LEN, not 10.77.0.2/33"},
      {"--interface vh0 --address 10.77.0.2/", "velinet-host: --address wants A.B.C.D/LEN, not 10.77.0.2/"},
      {"--interface vh0 --address 10.77.0.2/24 --join 10.1.2.3", "velinet-host: --join wants a multicast group, not 10.1.2.3"},
      {"--interface vh0 --address 10.77.0.2/24 --ping host", "velinet-host: --ping wants A.B.C.D, not host"},
      {"--interface vh0 --address 10.77.0.2/24 --raw yes", "velinet-host: --raw wants on or off, not yes"},
      {"--interface vh0 --address 10.77.0.2/24 --dhcp", "velinet-host: --dhcp and --address exclude each other"},
      {"--interface vh0 --dhcp --raw on", "velinet-host: --raw on needs an --address: the child writes it as the datagram's source"},
      {"--interface vh0 --address 10.77.0.2/24 --gateway 10.78.0.1", "velinet-host: --gateway 10.78.0.1 is on the subnet of no --address"},
      {"--interface vh0 --address 10.77.0.2/24 --address 10.80.0.2/16 --gateway 10.81.0.1", "velinet-host: --gateway 10.81.0.1 is on the subnet of no --address"},
  };
  for (const CASE& c : cases) {
    apps::OPTIONS options;
    std::string message;
    EXPECT_EQ(apps::ParseOptions(Words(c.Line), &options, &message), apps::PARSED::Refused) << c.Line;
    EXPECT_EQ(message, c.Says) << c.Line;
  }
  // Without an interface, or without anything to say where the address comes from: the usage.
  for (const char* line : {"", "--address 10.77.0.2/24", "--interface vh0", "--interface vh0 --seconds 3"}) {
    apps::OPTIONS options;
    std::string message;
    EXPECT_EQ(apps::ParseOptions(Words(line), &options, &message), apps::PARSED::Refused) << line;
    EXPECT_EQ(message, apps::UsageText) << line;
  }
}

TEST(VelinetHostOptions, ASoundLineIsReadAsWritten) {
  apps::OPTIONS options;
  std::string message;
  ASSERT_EQ(apps::ParseOptions(Words("--interface vh0 --netns peer --address 10.77.0.2/24 --address 10.80.0.2/16 "
                                     "--gateway 10.80.9.9 --join 239.1.2.3 --ping 10.77.0.1 --count 5 --size 0 "
                                     "--seconds 20 --transmit-timeout 2 --raw on --ttl 33 --tos 16 --state /tmp/s"),
                               &options, &message),
            apps::PARSED::Run)
      << message;
  EXPECT_EQ(options.Interface, "vh0");
  EXPECT_EQ(options.Netns, "peer");
  ASSERT_EQ(options.Addresses.size(), 2u);
  EXPECT_EQ(options.Addresses[0], (std::pair<UINT32, UINT32>{0x0A4D0002, 0xFFFFFF00}));
  EXPECT_EQ(options.Addresses[1], (std::pair<UINT32, UINT32>{0x0A500002, 0xFFFF0000}));
  EXPECT_EQ(options.Gateway, 0x0A500909u);
  EXPECT_EQ(options.Groups, std::vector<UINT32>{0xEF010203});
  EXPECT_EQ(options.PingTarget, 0x0A4D0001u);
  EXPECT_EQ(options.Count, 5);
  EXPECT_EQ(options.Size, 0);
  EXPECT_EQ(options.Seconds, 20);
  EXPECT_EQ(options.TransmitTimeout, 2000000u);
  EXPECT_TRUE(options.Raw);
  EXPECT_EQ(options.TimeToLive, 33);
  EXPECT_EQ(options.TypeOfService, 16);
  EXPECT_EQ(options.State, "/tmp/s");
  for (const char* line : {"--help", "--interface vh0 -h", "--interface vh0 --help --frobnicate"}) {
    apps::OPTIONS other;
    EXPECT_EQ(apps::ParseOptions(Words(line), &other, &message), apps::PARSED::Help) << line;
  }
  apps::OPTIONS stored;
  EXPECT_EQ(apps::ParseOptions(Words("--interface vh0 --state /tmp/s"), &stored, &message), apps::PARSED::Run);
  apps::OPTIONS dhcp;
  EXPECT_EQ(apps::ParseOptions(Words("--interface vh0 --dhcp --gateway 10.9.9.9"), &dhcp, &message), apps::PARSED::Run);
}

TEST(VelinetHostOptions, ATransmissionThatFailedIsSaidInWordsWithItsMeaningHere) {
  apps::OPTIONS options;
  options.PingTarget = 0x0A4D0063;  // 10.77.0.99
  const std::pair<UINT32, UINT32> station = {0x0A4D0002, 0xFFFFFF00};
  EXPECT_EQ(apps::NotSentBecause(EFI_NO_MAPPING, options, station), "No mapping: no ARP reply from 10.77.0.99");
  EXPECT_EQ(apps::NotSentBecause(EFI_NO_MEDIA, options, station), "No Media: the interface's link is down");
  EXPECT_EQ(apps::NotSentBecause(EFI_DEVICE_ERROR, options, station), "Device Error");
  options.TransmitTimeout = 2000000;
  EXPECT_EQ(apps::NotSentBecause(EFI_ABORTED, options, station),
            "Aborted: not sent within the --transmit-timeout of 2 s (no ARP reply from 10.77.0.99 in that time)");
  options.PingTarget = 0x0A630001;  // 10.99.0.1, off the link
  EXPECT_EQ(apps::NotSentBecause(EFI_NOT_FOUND, options, station),
            "Not Found: no route to 10.99.0.1 (it is off the link and there is no --gateway)");
  options.Gateway = 0x0A4D00FE;
  EXPECT_EQ(apps::NotSentBecause(EFI_NO_MAPPING, options, station), "No mapping: no ARP reply from 10.77.0.254");
  EXPECT_EQ(apps::NotSentBecause(static_cast<EFI_STATUS>(0x8000000000000FFFull), options, station),
            "status 0x8000000000000fff");
}

}  // namespace
