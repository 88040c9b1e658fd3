// velinet-host's options and the words of its messages.
#include "Apps/VelinetHost/Options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "Apps/VelinetHost/ChildParts.h"

namespace apps {

// Ends with a newline, unlike the one-line refusals: main looks at a message's last character
// before adding one, so this text can also serve as a refusal. The defaults quoted here (3
// requests, 56 bytes) are held in OPTIONS and have to change together with it.
const char* const UsageText =
    "usage: velinet-host --interface IFNAME [--address A.B.C.D/LEN | --dhcp | --state FILE] [options]\n"
    "Runs Velinet on a Linux network interface (root or CAP_NET_RAW needed).\n"
    "  --interface IFNAME   the interface to attach to\n"
    "  --address A.B.C.D/LEN  a station address and prefix length (repeat for more; the first is the\n"
    "                       interface's static address, set through Config2)\n"
    "  --dhcp               obtain the interface's address from a DHCP server (waits --seconds, or 60 s)\n"
    "  --state FILE         keep the firmware variables (the stored configuration) in FILE; without\n"
    "                       --address or --dhcp the stored configuration is used\n"
    "  --setup              open the interface's configuration form in the terminal (the setup browser:\n"
    "                       Up/Down, Enter, Esc, F10 to save) before serving; debug output stays on\n"
    "                       standard error, so redirect it\n"
    "  --join A.B.C.D       a multicast group the echo children join (repeatable)\n"
    "  --gateway A.B.C.D    the default gateway (on the subnet of an --address)\n"
    "  --netns NAME         open the interface inside this network namespace\n"
    "  --mac XX:XX:XX:XX:XX:XX  the simulated controller's MAC address\n"
    "  --pcap FILE          write every frame of the segment to a pcap file\n"
    "  --ping A.B.C.D       send ICMP echo requests through a child and print the replies\n"
    "  --count N            echo requests to send (3)\n"
    "  --size BYTES         echo data bytes (56)\n"
    "  --transmit-timeout S  give up an echo request not sent within S seconds\n"
    "  --raw on|off         the ping child writes its own IPv4 header (identification 0x4200 + sequence)\n"
    "  --ttl N, --tos N     time to live and type of service of the echo requests\n"
    "  --seconds N          stop after N seconds (default: at Ctrl-C, or when --ping is done)\n"
    "  --help               this text\n";

namespace {

std::optional<UINT32> ParseIp(const std::string& text) {
  in_addr address = {};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

// Both bounds are inclusive, and the number has to reach the end of the text. errno is cleared
// first because strtol sets it on overflow but leaves it alone on success, so an older error would
// look like a bad number.
std::optional<long> ParseNumber(const std::string& text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  long parsed = std::strtol(text.c_str(), &end, 10);
  // For "12x" strtol stops at the x, so *end is not the terminator and the text is refused.
  // Leading blanks or a plus sign pass, since strtol takes them.
  if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
    return std::nullopt;
  }
  return parsed;
}

// The options that take a number: its range, and where it goes.
struct NUMBER_OPTION {
  const char* Name;
  long Low;
  long High;
  // A plain function pointer, so the table's lambdas cannot capture. They narrow the long without
  // checking it and rely on Take having applied Low and High first.
  void (*Store)(OPTIONS*, long);
};

// The ranges keep the casts lossless. A size of 65507 plus 8 bytes of ICMP header and 20 of IPv4
// header is 65535, the largest IPv4 datagram. A timeout of 4000 s is 4,000,000,000 microseconds,
// which still fits in a UINT32; 4295 s would wrap.
const NUMBER_OPTION NumberOptions[] = {
    {"--count", 1, 1000000, [](OPTIONS* o, long n) { o->Count = static_cast<int>(n); }},
    {"--size", 0, 65507, [](OPTIONS* o, long n) { o->Size = static_cast<int>(n); }},
    {"--seconds", 1, 86400, [](OPTIONS* o, long n) { o->Seconds = static_cast<double>(n); }},
    {"--transmit-timeout", 1, 4000, [](OPTIONS* o, long n) { o->TransmitTimeout = static_cast<UINT32>(n) * 1000000u; }},
    {"--ttl", 1, 255, [](OPTIONS* o, long n) { o->TimeToLive = static_cast<UINT8>(n); }},
    {"--tos", 0, 255, [](OPTIONS* o, long n) { o->TypeOfService = static_cast<UINT8>(n); }},
};

// Has to agree with the branches in Take: a name missing here is refused as unknown before Take
// sees it, while a name without a branch there would be accepted and its value dropped.
const char* const TextOptions[] = {"--interface", "--netns", "--mac", "--pcap", "--state", "--address",
                                   "--join",      "--gateway", "--ping", "--raw"};

bool TakesValue(const std::string& flag) {
  for (const char* name : TextOptions) {
    if (flag == name) return true;
  }
  for (const NUMBER_OPTION& option : NumberOptions) {
    if (flag == option.Name) return true;
  }
  return false;
}

std::string Line(const std::string& text) { return "velinet-host: " + text; }

// Reads one option's value; the refusal's text when it is not one.
std::optional<std::string> Take(const std::string& flag, const std::string& value, OPTIONS* options) {
  for (const NUMBER_OPTION& option : NumberOptions) {
    if (flag != option.Name) continue;
    std::optional<long> number = ParseNumber(value, option.Low, option.High);
    if (!number) {
      return Line(flag + " wants a whole number from " + std::to_string(option.Low) + " to " +
                  std::to_string(option.High) + ", not " + value);
    }
    option.Store(options, *number);
    return std::nullopt;
  }
  if (flag == "--interface") {
    options->Interface = value;
  } else if (flag == "--netns") {
    options->Netns = value;
  } else if (flag == "--mac") {
    options->Mac = value;
  } else if (flag == "--pcap") {
    options->Pcap = value;
  } else if (flag == "--state") {
    options->State = value;
  } else if (flag == "--address") {
    // Without a slash, substr takes the whole text as the address, but the length stays empty, so
    // the value is still refused.
    size_t slash = value.find('/');
    std::optional<UINT32> address = ParseIp(value.substr(0, slash));
    std::optional<long> length =
        slash == std::string::npos ? std::nullopt : ParseNumber(value.substr(slash + 1), 1, 32);
    if (!address || !length) return Line("--address wants A.B.C.D/LEN, not " + value);
    // For /24, 0xFFFFFFFF >> 24 is 0xFF and its complement is 0xFFFFFF00. /32 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    options->Addresses.push_back({*address, *length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> *length)});
  } else if (flag == "--join") {
    std::optional<UINT32> group = ParseIp(value);
    if (!group || (*group >> 28) != 0xE) return Line("--join wants a multicast group, not " + value);
    options->Groups.push_back(*group);
  } else if (flag == "--gateway" || flag == "--ping") {
    std::optional<UINT32> address = ParseIp(value);
    if (!address) return Line(flag + " wants A.B.C.D, not " + value);
    (flag == "--gateway" ? options->Gateway : options->PingTarget) = *address;
  } else if (flag == "--raw") {
    if (value != "on" && value != "off") return Line("--raw wants on or off, not " + value);
    options->Raw = value == "on";
  }
  return std::nullopt;
}

}  // namespace

// Stops at the first help flag or refusal, which may leave *options partly filled. The rules that
// relate options to each other wait until the loop is over, so the order on the command line does
// not matter to them.
PARSED ParseOptions(const std::vector<std::string>& arguments, OPTIONS* options, std::string* message) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if (flag == "--help" || flag == "-h") return PARSED::Help;
    if (flag == "--dhcp") {
      options->Dhcp = true;
      continue;
    }
    if (flag == "--setup") {
      options->Setup = true;
      continue;
    }
    if (flag.rfind("-", 0) != 0) {
      *message = Line(flag + " is not an option (options start with --; --help lists them)");
      return PARSED::Refused;
    }
    if (!TakesValue(flag)) {
      *message = Line("unknown option " + flag + " (--help lists the options)");
      return PARSED::Refused;
    }
    if (i + 1 >= arguments.size()) {
      *message = Line(flag + " needs a value");
      return PARSED::Refused;
    }
    // The increment consumes the value, so the loop's own step lands on the next option; the check
    // above guarantees that the value exists.
    if (std::optional<std::string> refused = Take(flag, arguments[++i], options)) {
      *message = *refused;
      return PARSED::Refused;
    }
  }
  if (options->Interface.empty() || (options->Addresses.empty() && !options->Dhcp && options->State.empty())) {
    *message = UsageText;
    return PARSED::Refused;
  }
  if (options->Dhcp && !options->Addresses.empty()) {
    *message = Line("--dhcp and --address exclude each other");
    return PARSED::Refused;
  }
  // The pinger reads Addresses[0] when it builds the raw header.
  if (options->Raw && options->Addresses.empty()) {
    *message = Line("--raw on needs an --address: the child writes it as the datagram's source");
    return PARSED::Refused;
  }
  if (options->Gateway != 0 && !options->Addresses.empty()) {
    bool onSubnet = false;
    for (const auto& [address, mask] : options->Addresses) onSubnet |= ((options->Gateway ^ address) & mask) == 0;
    if (!onSubnet) {
      *message = Line("--gateway " + IpText(options->Gateway) + " is on the subnet of no --address");
      return PARSED::Refused;
    }
  }
  return PARSED::Run;
}

std::string NotSentBecause(EFI_STATUS status, const OPTIONS& options, std::pair<UINT32, UINT32> station) {
  auto [address, mask] = station;
  // A zero mask would make every target look on-link, so it counts as no subnet at all.
  bool onLink = mask != 0 && ((options.PingTarget ^ address) & mask) == 0;
  UINT32 hop = onLink || options.Gateway == 0 ? options.PingTarget : options.Gateway;
  std::string words = StatusWords(status);
  if (status == EFI_NO_MAPPING) return words + ": no ARP reply from " + IpText(hop);
  if (status == EFI_NOT_FOUND) {
    return words + ": no route to " + IpText(options.PingTarget) + " (it is off the link and there is no --gateway)";
  }
  // A child's reset also ends its tokens with EFI_ABORTED, so without a timeout set the bare
  // status is returned. The stored microseconds are divided back into the seconds the user typed.
  if (status == EFI_ABORTED && options.TransmitTimeout != 0) {
    return words + ": not sent within the --transmit-timeout of " + std::to_string(options.TransmitTimeout / 1000000) +
           " s (no ARP reply from " + IpText(hop) + " in that time)";
  }
  if (status == EFI_NO_MEDIA) return words + ": the interface's link is down";
  return words;
}

}  // namespace apps
