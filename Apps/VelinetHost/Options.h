// velinet-host's command line: what the options ask for, read and checked before anything starts, and the
// words its messages use for the firmware's statuses.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Uefi/Types.h"

namespace apps {

struct OPTIONS {
  std::string Interface;
  std::string Netns;
  std::string Mac = "02:00:00:00:76:01";
  std::string Pcap;
  std::string State;  // the variables file
  bool Dhcp = false;
  bool Setup = false;  // open the interface's configuration form in the terminal first
  std::vector<std::pair<UINT32, UINT32>> Addresses;  // station address and mask, host order
  std::vector<UINT32> Groups;                          // joined by the echo children
  UINT32 Gateway = 0;
  UINT32 PingTarget = 0;
  int Count = 3;
  int Size = 56;
  UINT32 TransmitTimeout = 0;  // microseconds, of the ping child
  bool Raw = false;            // the ping child writes its own IPv4 header
  UINT8 TimeToLive = 64;
  UINT8 TypeOfService = 0;
  double Seconds = 0;  // 0: until a signal (or, with --ping, until the count is done)
};

extern const char* const UsageText;

enum class PARSED { Run, Help, Refused };

// Reads the arguments (without the program's name) into *options. Refused comes with the one line to print
// in *message ("velinet-host: unknown option --frobnicate"), or the usage text when the interface is missing.
PARSED ParseOptions(const std::vector<std::string>& arguments, OPTIONS* options, std::string* message);

// Why an echo request to target did not go out, in words that say what it means here: the status and, for
// the statuses a transmission ends with on a link, the cause ("No mapping: no ARP reply from 10.77.0.99").
// The next hop is the target on the station's subnet, else the gateway.
std::string NotSentBecause(EFI_STATUS status, const OPTIONS& options, std::pair<UINT32, UINT32> station);

}  // namespace apps
