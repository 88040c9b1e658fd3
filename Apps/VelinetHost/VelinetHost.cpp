// velinet-host: Velinet on a real Linux network interface. The host platform attaches a simulated network
// controller to the interface through an AF_PACKET socket, starts Velinet's image as the firmware starts a
// driver and connects it to the controller. Its IPv4 children, as a UEFI application would make them: a UDP
// echo child (datagrams to UDP port 7 go back to their sender through Transmit; UDP itself is this
// program's, Velinet is IP), a child that logs the ICMP errors it is handed, and with --ping one that sends
// ICMP echo requests and prints the replies, as ping does. The station answers ARP and pings on the wire.
// The station's address comes from Velinet's Config2 protocol: the first --address as its static address
// (the others are children's own), --dhcp a lease from a DHCP server through the host platform's DHCP4 service,
// or neither: what the stored configuration holds; with --state the variables live in a file, so a
// configuration set once is in force after a restart. The port copies the interface's carrier to the NIC, so
// taking the link down and up restarts address acquisition.
// Options are read and the --state file checked before anything starts (Options.cpp, the host variable
// store); a second instance with the same MAC on the interface is refused (Instance.cpp). "ready" is said
// only once an address is in force; the link going down and up, or the interface going away, is said once
// each. The driver's debug output goes to standard error; Ctrl-C stops it cleanly, with one line of what the
// children moved.
#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Apps/VelinetHost/ChildParts.h"
#include "Apps/VelinetHost/Instance.h"
#include "Apps/VelinetHost/Options.h"
#include "Apps/VelinetHost/Setup.h"
#include "Net/Deferred.h"
#include "Platform/Host/Net/Dhcp4.h"
#include "Platform/Host/Net/Ethernet.h"
#include "Platform/Host/Net/Network.h"
#include "Platform/Host/Platform.h"
#include "Platform/Host/Variables.h"
#include "Support/Hii.h"
#include "Support/Library.h"
#include "Uefi/Ip4.h"
#include "Uefi/Ip4Config2.h"
#include "Velinet/Entry.h"

namespace {

using namespace apps;

volatile sig_atomic_t gStop = 0;
bool gGone = false;  // the interface went away: the run ends, and not as asked
std::chrono::steady_clock::time_point gStarted = std::chrono::steady_clock::now();

void OnSignal(int) { gStop = 1; }

// What the children moved, for the summary at the end: datagrams handed to them, datagrams they sent, and
// what went wrong (a transmission that failed, an ICMP error reported to them).
struct TALLY {
  UINT64 In = 0;
  UINT64 Out = 0;
  UINT64 Errors = 0;
};
TALLY gTally;

void CountSent(EFI_STATUS status) { ++(status == EFI_SUCCESS ? gTally.Out : gTally.Errors); }

// The pinger: echo requests sent through its child's Transmit, replies read from its Receive tokens.
class Pinger {
 public:
  Pinger(EFI_BOOT_SERVICES* bs, EFI_IP4_PROTOCOL* ip4, const OPTIONS& options)
      : bs_(bs), ip4_(ip4), options_(options), identifier_(static_cast<UINT16>(getpid())),
        receiver_(bs, ip4, [this](const EFI_IP4_RECEIVE_DATA* data, EFI_STATUS status) {
          if (status == EFI_SUCCESS) {
            ++gTally.In;
            Show(data);
          }
        }) {}

  bool Start() {
    std::printf("PING %s: %d data bytes\n", IpText(options_.PingTarget).c_str(), options_.Size);
    return receiver_.Start("ping");
  }

  // Sends the next request when a second has passed since the last one.
  void Tick() {
    auto now = std::chrono::steady_clock::now();
    if (sent_ >= options_.Count || sending_ || (sent_ > 0 && now - lastSent_ < std::chrono::seconds(1))) return;
    std::vector<UINT8> message(8 + static_cast<size_t>(options_.Size), 0);
    message[0] = 8;  // echo request
    message[4] = static_cast<UINT8>(identifier_ >> 8);
    message[5] = static_cast<UINT8>(identifier_);
    UINT16 sequence = static_cast<UINT16>(sent_ + 1);
    message[6] = static_cast<UINT8>(sequence >> 8);
    message[7] = static_cast<UINT8>(sequence);
    for (size_t i = 8; i < message.size(); ++i) message[i] = static_cast<UINT8>(i);
    UINT16 checksum = InternetChecksum(message.data(), message.size());
    message[2] = static_cast<UINT8>(checksum >> 8);
    message[3] = static_cast<UINT8>(checksum);
    if (options_.Raw) {
      // The datagram's own header, as the user writes it: never fragmented, its identification ours.
      UINT32 source = options_.Addresses[0].first;
      UINT32 target = options_.PingTarget;
      size_t total = 20 + message.size();
      UINT16 identification = static_cast<UINT16>(0x4200 + sequence);
      std::vector<UINT8> header = {0x45, options_.TypeOfService, static_cast<UINT8>(total >> 8),
                                   static_cast<UINT8>(total), static_cast<UINT8>(identification >> 8),
                                   static_cast<UINT8>(identification), 0x40, 0x00, options_.TimeToLive, 1, 0, 0,
                                   static_cast<UINT8>(source >> 24), static_cast<UINT8>(source >> 16),
                                   static_cast<UINT8>(source >> 8), static_cast<UINT8>(source),
                                   static_cast<UINT8>(target >> 24), static_cast<UINT8>(target >> 16),
                                   static_cast<UINT8>(target >> 8), static_cast<UINT8>(target)};
      message.insert(message.begin(), header.begin(), header.end());
    }
    lastSent_ = now;
    sendTimes_.push_back(now);
    ++sent_;
    sending_ = true;
    EFI_STATUS status = SendThrough(bs_, ip4_, options_.PingTarget, std::move(message), [this, sequence](EFI_STATUS sent) {
      sending_ = false;
      CountSent(sent);
      if (sent == EFI_SUCCESS) {
        ++transmitted_;
      } else {
        NotSent(sequence, sent);
      }
    });
    if (status != EFI_SUCCESS) {
      sending_ = false;
      ++gTally.Errors;
      NotSent(sequence, status);
    }
  }

  // All requests sent and, for each, a reply or two seconds of waiting after the last.
  bool Done() const {
    return sent_ >= options_.Count && !sending_ &&
           (received_ >= options_.Count || std::chrono::steady_clock::now() - lastSent_ > std::chrono::seconds(2));
  }
  int Received() const { return received_; }
  int Transmitted() const { return transmitted_; }
  int NotSentCount() const { return sent_ - transmitted_ - (sending_ ? 1 : 0); }

 private:
  void NotSent(unsigned sequence, EFI_STATUS status) {
    std::printf("velinet-host: echo request icmp_seq=%u not sent: %s\n", sequence,
                NotSentBecause(status, options_, options_.Addresses[0]).c_str());
    std::fflush(stdout);
  }

  void Show(const EFI_IP4_RECEIVE_DATA* data) {
    std::vector<UINT8> bytes = DataOf(data);
    UINT32 source = 0;
    unsigned ttl = 0;
    if (options_.Raw) {
      // A raw-data child reads the datagram's header, in network order, before its data.
      size_t headerLength = bytes.empty() ? 0 : static_cast<size_t>(bytes[0] & 0x0F) * 4;
      if (headerLength < 20 || headerLength > bytes.size()) return;
      ttl = bytes[8];
      source = static_cast<UINT32>(bytes[12]) << 24 | static_cast<UINT32>(bytes[13]) << 16 |
               static_cast<UINT32>(bytes[14]) << 8 | bytes[15];
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(headerLength));
    } else {
      ttl = data->Header->TimeToLive;
      source = AddressOf(data->Header->SourceAddress);
    }
    if (bytes.size() < 8 || bytes[0] != 0 || (bytes[4] << 8 | bytes[5]) != identifier_) return;
    unsigned sequence = static_cast<unsigned>(bytes[6] << 8 | bytes[7]);
    if (sequence == 0 || sequence > sendTimes_.size()) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          sendTimes_[sequence - 1]).count();
    std::printf("%zu bytes from %s: icmp_seq=%u ttl=%u time=%.1f ms%s\n", bytes.size(), IpText(source).c_str(),
                sequence, ttl, ms,
                InternetChecksum(bytes.data(), bytes.size()) == 0 ? "" : " (bad checksum)");
    std::fflush(stdout);
    ++received_;
  }

  EFI_BOOT_SERVICES* bs_;
  EFI_IP4_PROTOCOL* ip4_;
  const OPTIONS& options_;
  UINT16 identifier_;
  Receiver receiver_;
  std::vector<std::chrono::steady_clock::time_point> sendTimes_;
  std::chrono::steady_clock::time_point lastSent_;
  bool sending_ = false;
  int sent_ = 0;         // requests handed to Transmit
  int transmitted_ = 0;  // requests whose transmission succeeded
  int received_ = 0;
};

// Velinet's service on the controller and the children this program makes on it, destroyed in reverse.
class Children {
 public:
  Children(EFI_BOOT_SERVICES* bs, EFI_SERVICE_BINDING_PROTOCOL* binding) : bs_(bs), binding_(binding) {}
  ~Children() { Reset(); }

  // Every child reset (its tokens end with EFI_ABORTED, its groups are left), a moment for what the resets
  // send (the leave messages) to go out, and every child destroyed.
  void Reset() {
    if (made_.empty()) return;
    // Groups are left first, while each child's link still carries the leave message out: the reset of
    // the last child on a link takes the link, and what it still had to send, with it.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)it->second->Groups(it->second, FALSE, nullptr);
    bs_->Stall(100000);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)it->second->Configure(it->second, nullptr);
    bs_->Stall(200000);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)binding_->DestroyChild(binding_, it->first);
    made_.clear();
  }

  // A child configured with the station address and the protocol (and the gateway, when it lies on the
  // address's subnet); nullptr (said why) on failure.
  EFI_IP4_PROTOCOL* Make(const OPTIONS& options, std::pair<UINT32, UINT32> station, EFI_IP4_CONFIG_DATA config,
                         const char* what) {
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = binding_->CreateChild(binding_, &handle);
    EFI_IP4_PROTOCOL* ip4 = nullptr;
    if (status == EFI_SUCCESS) {
      status = bs_->HandleProtocol(handle, const_cast<EFI_GUID*>(&gEfiIp4ProtocolGuid), reinterpret_cast<VOID**>(&ip4));
      if (status != EFI_SUCCESS) (void)binding_->DestroyChild(binding_, handle);
    }
    if (status != EFI_SUCCESS) {
      std::fprintf(stderr, "velinet-host: no %s child: %s\n", what, StatusWords(status).c_str());
      return nullptr;
    }
    made_.push_back({handle, ip4});
    // Station 0: the child takes the interface's address, whatever the address configuration puts in force.
    config.UseDefaultAddress = station.first == 0;
    config.StationAddress = NetworkOrder(station.first);
    config.SubnetMask = NetworkOrder(station.second);
    status = ip4->Configure(ip4, &config);
    if (config.UseDefaultAddress && status == EFI_NO_MAPPING) return ip4;
    if (status == EFI_INVALID_PARAMETER) {
      std::fprintf(stderr, "velinet-host: %s/%s cannot be used as a station address\n", IpText(station.first).c_str(),
                   IpText(station.second).c_str());
      return nullptr;
    }
    EFI_IPv4_ADDRESS any = NetworkOrder(0), gateway = NetworkOrder(options.Gateway);
    bool onSubnet = ((options.Gateway ^ station.first) & station.second) == 0;
    if (status == EFI_SUCCESS && options.Gateway != 0 && onSubnet) {
      status = ip4->Routes(ip4, FALSE, &any, &any, &gateway);
    }
    if (status == EFI_INVALID_PARAMETER) {
      std::fprintf(stderr, "velinet-host: %s cannot be the gateway of %s/%s\n", IpText(options.Gateway).c_str(),
                   IpText(station.first).c_str(), IpText(station.second).c_str());
      return nullptr;
    }
    if (status != EFI_SUCCESS) {
      std::fprintf(stderr, "velinet-host: the %s child was not configured: %s\n", what, StatusWords(status).c_str());
      return nullptr;
    }
    return ip4;
  }

 private:
  EFI_BOOT_SERVICES* bs_;
  EFI_SERVICE_BINDING_PROTOCOL* binding_;
  std::vector<std::pair<EFI_HANDLE, EFI_IP4_PROTOCOL*>> made_;
};

EFI_IP4_CONFIG_DATA ChildOf(UINT8 protocol, const OPTIONS& options) {
  EFI_IP4_CONFIG_DATA config = {};
  config.DefaultProtocol = protocol;
  config.TimeToLive = options.TimeToLive;
  config.TypeOfService = options.TypeOfService;
  return config;
}

void LogIcmpError(const EFI_IP4_RECEIVE_DATA* data, EFI_STATUS status) {
  if (status != EFI_ICMP_ERROR) return;  // the echo children answer the datagrams themselves
  ++gTally.Errors;
  std::vector<UINT8> icmp = DataOf(data);
  std::string about = "?";
  if (icmp.size() >= 28) {
    about = IpText(static_cast<UINT32>(icmp[24]) << 24 | static_cast<UINT32>(icmp[25]) << 16 |
                   static_cast<UINT32>(icmp[26]) << 8 | icmp[27]);
  }
  std::printf("velinet-host: ICMP error type %u code %u from %s about a datagram to %s (%zu bytes)\n",
              icmp.size() > 0 ? icmp[0] : 0, icmp.size() > 1 ? icmp[1] : 0,
              IpText(AddressOf(data->Header->SourceAddress)).c_str(), about.c_str(), icmp.size());
  std::fflush(stdout);
}

// The interface's address in force (host order), {0, 0} while it has none.
std::pair<UINT32, UINT32> InterfaceAddress(EFI_IP4_CONFIG2_PROTOCOL* config2) {
  std::vector<UINT8> info(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO));
  UINTN size = info.size();
  EFI_STATUS status = config2->GetData(config2, Ip4Config2DataTypeInterfaceInfo, &size, info.data());
  if (status == EFI_BUFFER_TOO_SMALL) {
    info.resize(size);
    status = config2->GetData(config2, Ip4Config2DataTypeInterfaceInfo, &size, info.data());
  }
  if (status != EFI_SUCCESS) return {0, 0};
  const auto* head = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO*>(info.data());
  return {AddressOf(head->StationAddress), AddressOf(head->SubnetMask)};
}

EFI_STATUS SetItem(EFI_IP4_CONFIG2_PROTOCOL* config2, EFI_IP4_CONFIG2_DATA_TYPE type, UINTN size, VOID* data) {
  return config2->SetData(config2, type, size, data);
}

// Puts the configuration the options ask for through Config2: the first address static (with the gateway
// when it lies on its subnet), or the DHCP policy; neither leaves the stored one. False (said why) when
// Config2 refuses it.
bool Configure(EFI_IP4_CONFIG2_PROTOCOL* config2, const OPTIONS& options) {
  EFI_IP4_CONFIG2_POLICY policy = options.Dhcp ? Ip4Config2PolicyDhcp : Ip4Config2PolicyStatic;
  if (!options.Dhcp && options.Addresses.empty()) return true;
  EFI_STATUS status = SetItem(config2, Ip4Config2DataTypePolicy, sizeof(policy), &policy);
  if (status == EFI_SUCCESS && !options.Dhcp) {
    auto [address, mask] = options.Addresses[0];
    EFI_IP4_CONFIG2_MANUAL_ADDRESS manual = {NetworkOrder(address), NetworkOrder(mask)};
    status = SetItem(config2, Ip4Config2DataTypeManualAddress, sizeof(manual), &manual);
    if (status == EFI_INVALID_PARAMETER) {
      std::fprintf(stderr, "velinet-host: %s/%s cannot be used as a station address\n", IpText(address).c_str(),
                   IpText(mask).c_str());
      return false;
    }
    bool onSubnet = ((options.Gateway ^ address) & mask) == 0;
    if (status == EFI_SUCCESS && options.Gateway != 0 && onSubnet) {
      EFI_IPv4_ADDRESS gateway = NetworkOrder(options.Gateway);
      status = SetItem(config2, Ip4Config2DataTypeGateway, sizeof(gateway), &gateway);
    }
  }
  if (status != EFI_SUCCESS) {
    std::fprintf(stderr, "velinet-host: the address configuration was refused: %s\n", StatusWords(status).c_str());
    return false;
  }
  return true;
}

EFI_IP4_CONFIG2_POLICY PolicyOf(EFI_IP4_CONFIG2_PROTOCOL* config2) {
  EFI_IP4_CONFIG2_POLICY policy = Ip4Config2PolicyStatic;
  UINTN size = sizeof(policy);
  if (config2->GetData(config2, Ip4Config2DataTypePolicy, &size, &policy) != EFI_SUCCESS) return Ip4Config2PolicyStatic;
  return policy;
}

// Waits until the interface has an address in force, so that "ready" is never said without one. Under the
// DHCP policy it says once that it waits, and gives up when --seconds (60 s without) have passed since the
// start or at Ctrl-C; a static address is in force at once or not at all (a stored configuration whose
// address was refused). False, said why, when no address came.
bool WaitForAddress(EFI_BOOT_SERVICES* bs, EFI_IP4_CONFIG2_PROTOCOL* config2, const OPTIONS& options,
                    EFI_IP4_PROTOCOL* poller) {
  if (InterfaceAddress(config2).first != 0) return true;
  const char* interface = options.Interface.c_str();
  if (PolicyOf(config2) != Ip4Config2PolicyDhcp) {
    if (!options.Addresses.empty() && options.Addresses[0].first != 0) {
      std::fprintf(stderr, "velinet-host: %s/%s was not put in force on %s\n", IpText(options.Addresses[0].first).c_str(),
                   IpText(options.Addresses[0].second).c_str(), interface);
    } else {
      std::fprintf(stderr,
                   "velinet-host: the stored configuration puts no address in force on %s (a static policy without "
                   "a usable address); give one with --address, or --dhcp\n",
                   interface);
    }
    return false;
  }
  double limit = options.Seconds > 0 ? options.Seconds : 60;
  std::printf("velinet-host: waiting for a DHCP lease on %s (up to %.0f s; Ctrl-C stops)\n", interface, limit);
  std::fflush(stdout);
  while (InterfaceAddress(config2).first == 0) {
    if (gStop) {
      std::fprintf(stderr, "velinet-host: %s while waiting for a DHCP lease on %s\n",
                   gGone ? "the interface went away" : "stopped", interface);
      return false;
    }
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - gStarted).count() >= limit) {
      std::fprintf(stderr, "velinet-host: no DHCP lease on %s within %.0f s (no DHCP server answered)\n", interface,
                   limit);
      return false;
    }
    (void)poller->Poll(poller);
    bs->Stall(1000);
  }
  return true;
}

// Runs the children until a signal, the time given, or the end of the pings; false when a child failed.
bool Serve(EFI_BOOT_SERVICES* bs, EFI_SERVICE_BINDING_PROTOCOL* binding, EFI_IP4_CONFIG2_PROTOCOL* config2,
           OPTIONS options, int* result) {
  // Without an address of its own the first children take the interface's, once there is one.
  bool interfaceAddress = options.Addresses.empty();
  if (interfaceAddress) options.Addresses.push_back({0, 0});
  Children children(bs, binding);
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::optional<Pinger> pinger;
  // The children go first, while the tokens they end still have their receivers and senders.
  struct RESET_FIRST {
    Children& All;
    ~RESET_FIRST() { All.Reset(); }
  } resetFirst{children};

  // An echo child on every address, with the groups; the error and ping children on the first.
  for (const auto& station : options.Addresses) {
    EFI_IP4_PROTOCOL* echo = children.Make(options, station, ChildOf(17, options), "UDP echo");
    if (echo == nullptr) return false;
    for (UINT32 group : options.Groups) {
      EFI_IPv4_ADDRESS address = NetworkOrder(group);
      EFI_STATUS status = echo->Groups(echo, TRUE, &address);
      if (status != EFI_SUCCESS) {
        std::fprintf(stderr, "velinet-host: %s not joined: %s\n", IpText(group).c_str(), StatusWords(status).c_str());
        return false;
      }
    }
    UINT32 address = station.first;
    receivers.push_back(std::make_unique<Receiver>(bs, echo, [bs, echo, address, config2](
                                                                 const EFI_IP4_RECEIVE_DATA* data, EFI_STATUS status) {
      if (status != EFI_SUCCESS) return;
      ++gTally.In;
      EchoUdp(bs, echo, address != 0 ? address : InterfaceAddress(config2).first, data, CountSent);
    }));
    if (!receivers.back()->Start("UDP echo")) return false;
  }
  EFI_IP4_CONFIG_DATA watch = ChildOf(17, options);
  watch.AcceptIcmpErrors = TRUE;
  EFI_IP4_PROTOCOL* errors = children.Make(options, options.Addresses[0], watch, "ICMP error");
  if (errors == nullptr) return false;
  receivers.push_back(std::make_unique<Receiver>(bs, errors, LogIcmpError));
  if (!receivers.back()->Start("ICMP error")) return false;
  if (!WaitForAddress(bs, config2, options, errors)) return false;
  if (interfaceAddress) options.Addresses[0] = InterfaceAddress(config2);
  if (options.PingTarget != 0) {
    EFI_IP4_CONFIG_DATA ping = ChildOf(1, options);
    ping.TransmitTimeout = options.TransmitTimeout;
    ping.RawData = options.Raw;
    EFI_IP4_PROTOCOL* pings = children.Make(options, interfaceAddress ? std::pair<UINT32, UINT32>{0, 0}
                                                                      : options.Addresses[0],
                                            ping, "ping");
    if (pings == nullptr) return false;
    pinger.emplace(bs, pings, options);
    if (!pinger->Start()) return false;
  }

  for (const auto& station : options.Addresses) {
    std::printf("velinet-host: ready on %s at %s/%s (%s)\n", options.Interface.c_str(), IpText(station.first).c_str(),
                IpText(station.second).c_str(), options.Mac.c_str());
  }
  std::fflush(stdout);
  auto start = gStarted;  // --seconds counts from the start, the wait for an address included
  while (!gStop) {
    if (pinger) pinger->Tick();
    if (options.Seconds > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= options.Seconds) {
      break;
    }
    if (pinger && options.Seconds == 0 && pinger->Done()) break;
    // Polling through a child moves frames at once, rather than at the managed network's next timer tick,
    // and again while frames move (the answers to what came in go out on the next poll); then the program
    // sleeps until the socket has a frame or a timer is due (at most a tenth of a second, for the pinger
    // and the time limit).
    for (int polls = 0; polls < 64 && errors->Poll(errors) == EFI_SUCCESS; ++polls) {
    }
    host::Platform::Current().Events().WaitForActivity(1000000);
  }
  *result = 0;
  if (pinger) {
    std::printf("--- %s ping statistics ---\n%d packets transmitted, %d received", IpText(options.PingTarget).c_str(),
                pinger->Transmitted(), pinger->Received());
    if (pinger->NotSentCount() > 0) std::printf(", %d not sent", pinger->NotSentCount());
    std::printf("\n");
    if (pinger->Received() == 0) *result = 1;
  }
  return true;
}

// The interface's link as the port sees it change: said once at each change; the interface gone ends the run.
void ReportLink(const std::string& interface, host::PacketPort::LINK state) {
  switch (state) {
    case host::PacketPort::LINK::Down:
      std::printf("velinet-host: %s's link is down; the address comes back when it is up\n", interface.c_str());
      break;
    case host::PacketPort::LINK::Up:
      std::printf("velinet-host: %s's link is up again\n", interface.c_str());
      break;
    case host::PacketPort::LINK::Gone:
      std::printf("velinet-host: %s is gone (deleted, or its namespace with it); stopping\n", interface.c_str());
      gGone = true;
      gStop = 1;
      break;
  }
  std::fflush(stdout);
}

// With --state, whether the configuration put in force was also kept in the file (said why when not).
bool Stored(host::Platform& platform, const OPTIONS& options) {
  const std::string& error = platform.Variables().SaveError();
  if (options.State.empty() || error.empty()) return true;
  std::fprintf(stderr, "velinet-host: the configuration is not kept in %s: %s\n", options.State.c_str(), error.c_str());
  return false;
}

// What keeps the --state file from serving, said in one line before anything starts; true when it serves.
bool StateUsable(const OPTIONS& options) {
  if (options.State.empty()) return true;
  std::string problem = host::VariableService::FileProblem(options.State);
  if (problem.empty()) return true;
  std::fprintf(stderr, "velinet-host: --state %s %s\n", options.State.c_str(), problem.c_str());
  return false;
}

int Run(const OPTIONS& options) {
  std::optional<host::MAC_ADDRESS> mac = host::ParseMac(options.Mac);
  if (!mac) {
    std::fprintf(stderr, "velinet-host: --mac %s is not a MAC address\n", options.Mac.c_str());
    return 2;
  }
  host::PLATFORM_OPTIONS platformOptions;
  platformOptions.RealTime = true;
  platformOptions.VariableFile = options.State;
  // A long-running program: no backtrace per allocation (HOST_PLATFORM_ALLOCATION_BACKTRACES=1 brings them back).
  platformOptions.AllocationBacktraces = false;
  host::Platform platform(platformOptions);
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  host::Network& network = host::Network::Of(platform);
  host::Segment& lan = network.AddSegment();
  host::NetworkController& nic = network.AddController(lan, {.Mac = *mac});
  std::string error;
  if (!options.Pcap.empty() && !lan.StartCapture(options.Pcap, &error)) {
    std::fprintf(stderr, "velinet-host: cannot write %s: %s\n", options.Pcap.c_str(), error.c_str());
    return 1;
  }
  host::PacketPort* port = network.AttachPort(lan, options.Interface, options.Netns, &error);
  if (port == nullptr) {
    if (error.find("Operation not permitted") != std::string::npos) {
      std::fprintf(stderr, "velinet-host: no permission to open %s (run as root or with CAP_NET_RAW)\n",
                   options.Interface.c_str());
    } else if (error.find("no interface") != std::string::npos) {
      std::fprintf(stderr, "velinet-host: there is no interface %s%s%s\n", options.Interface.c_str(),
                   options.Netns.empty() ? "" : " in namespace ", options.Netns.c_str());
    } else {
      std::fprintf(stderr, "velinet-host: cannot attach to %s: %s\n", options.Interface.c_str(), error.c_str());
    }
    return 1;
  }
  port->FollowCarrier([&nic](bool present) { nic.SetMediaPresent(present); });
  port->WatchLink([&options](host::PacketPort::LINK state) { ReportLink(options.Interface, state); });
  host::Dhcp4Service dhcp(platform, nic);
  if (EFI_ERROR(dhcp.Install())) {
    std::fprintf(stderr, "velinet-host: no DHCP4 service\n");
    return 1;
  }

  host::IMAGE_OPTIONS image;
  image.Entry = VelinetEntry;
  image.Name = "Velinet";
  image.Driver = true;
  EFI_HANDLE driver = platform.Images().Create(image);
  int result = 1;
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL* config2 = nullptr;
  EFI_STATUS status = platform.StartImage(driver);
  if (status != EFI_SUCCESS) {
    std::fprintf(stderr, "velinet-host: Velinet did not start: %s\n", StatusWords(status).c_str());
    driver = nullptr;
  } else if ((status = bs->ConnectController(nic.Handle(), nullptr, nullptr, TRUE)) != EFI_SUCCESS ||
             (status = bs->HandleProtocol(nic.Handle(), const_cast<EFI_GUID*>(&gEfiIp4ServiceBindingProtocolGuid),
                                          reinterpret_cast<VOID**>(&binding))) != EFI_SUCCESS ||
             (status = bs->HandleProtocol(nic.Handle(), const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid),
                                          reinterpret_cast<VOID**>(&config2))) != EFI_SUCCESS) {
    std::fprintf(stderr, "velinet-host: Velinet did not bind: %s\n", StatusWords(status).c_str());
  } else if (!Configure(config2, options)) {
    (void)Stored(platform, options);  // a refusal that came from the store says so too
    result = 1;
  } else if (!Stored(platform, options) || (options.Setup && !apps::RunSetup(platform, nic.Handle())) ||
             !Serve(bs, binding, config2, options, &result)) {
    result = 1;
  } else {
    if (gGone) result = 1;
    std::printf("velinet-host: stopped %s: %llu datagrams in, %llu out, %llu errors (frames: %llu in, %llu out, "
                "%llu dropped)\n",
                gGone ? "as the interface went away" : gStop ? "at Ctrl-C" : "as asked",
                static_cast<unsigned long long>(gTally.In), static_cast<unsigned long long>(gTally.Out),
                static_cast<unsigned long long>(gTally.Errors), static_cast<unsigned long long>(port->FramesIn()),
                static_cast<unsigned long long>(port->FramesOut()),
                static_cast<unsigned long long>(port->FramesDropped()));
  }
  std::fflush(stdout);
  if (driver != nullptr) (void)bs->UnloadImage(driver);
  HiiServicesForget();
  NetLibraryStop();
  SupportLibraryStop();
  network.DetachPort(port);
  lan.StopCapture();
  std::string leaks = platform.Memory().LeakReport();
  if (!leaks.empty()) {
    std::fprintf(stderr, "velinet-host: memory still allocated at the end: %s\n", leaks.c_str());
    result = 1;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  OPTIONS options;
  std::string message;
  switch (ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &message)) {
    case PARSED::Help:
      std::fputs(UsageText, stdout);
      return 0;
    case PARSED::Refused:
      std::fprintf(stderr, "%s%s", message.c_str(), message.back() == '\n' ? "" : "\n");
      return 2;
    case PARSED::Run:
      break;
  }
  if (!StateUsable(options)) return 2;
  InstanceClaim claim;
  if (!claim.Claim(options.Netns, options.Interface, options.Mac, &message)) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  gStarted = std::chrono::steady_clock::now();
  try {
    return Run(options);
  } catch (const std::exception& failure) {
    // The host platform's own refusals (its environment settings, a store damaged after the check).
    std::fprintf(stderr, "velinet-host: %s\n", failure.what());
    return 1;
  }
}
