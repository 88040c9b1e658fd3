// velinet-host: Velinet on a real Linux network interface. The host platform attaches a simulated network
// controller to the interface through an AF_PACKET socket, starts Velinet's image as the firmware starts a
// driver, connects it to the controller, and configures one IPv4 child with the station address given:
// the station then answers ARP and pings on the wire. With --ping it also sends ICMP echo requests through
// the child and prints the replies, as ping does.
//
//   velinet-host --interface veth0 --address 10.0.0.1/24 [--gateway 10.0.0.254] [--netns NAME]
//                [--mac 02:00:00:00:00:01] [--ping 10.0.0.2 [--count 3] [--size 56]] [--seconds N]
#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Net/Deferred.h"
#include "Platform/Host/Net/Ethernet.h"
#include "Platform/Host/Net/Network.h"
#include "Platform/Host/Platform.h"
#include "Support/Library.h"
#include "Uefi/Ip4.h"
#include "Velinet/Entry.h"
#include "Velinet/HiiServices.h"

namespace {

volatile sig_atomic_t gStop = 0;

void OnSignal(int) { gStop = 1; }

struct OPTIONS {
  std::string Interface;
  std::string Netns;
  std::string Mac = "02:00:00:00:76:01";
  UINT32 Address = 0;  // host order
  UINT32 Mask = 0;
  UINT32 Gateway = 0;
  UINT32 PingTarget = 0;
  int Count = 3;
  int Size = 56;
  double Seconds = 0;  // 0: until a signal (or, with --ping, until the count is done)
};

void Usage() {
  std::fprintf(stderr,
               "usage: velinet-host --interface DEV --address A.B.C.D/LEN [--gateway A.B.C.D] [--netns NAME]\n"
               "                    [--mac XX:XX:XX:XX:XX:XX] [--ping A.B.C.D [--count N] [--size BYTES]]\n"
               "                    [--seconds N]\n");
}

std::optional<UINT32> ParseIp(const std::string& text) {
  in_addr address = {};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::string IpText(UINT32 hostOrder) {
  in_addr address = {htonl(hostOrder)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

bool ParseNumber(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool ParseOptions(int argc, char** argv, OPTIONS* options) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "velinet-host: %s needs a value\n", flag.c_str());
      return false;
    }
    std::string value = argv[++i];
    long number = 0;
    if (flag == "--interface") {
      options->Interface = value;
    } else if (flag == "--netns") {
      options->Netns = value;
    } else if (flag == "--mac") {
      options->Mac = value;
    } else if (flag == "--address") {
      size_t slash = value.find('/');
      std::optional<UINT32> address = ParseIp(value.substr(0, slash));
      if (!address || slash == std::string::npos || !ParseNumber(value.c_str() + slash + 1, 1, 32, &number)) {
        std::fprintf(stderr, "velinet-host: --address wants A.B.C.D/LEN, not %s\n", value.c_str());
        return false;
      }
      options->Address = *address;
      options->Mask = number == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> number);
    } else if (flag == "--gateway" || flag == "--ping") {
      std::optional<UINT32> address = ParseIp(value);
      if (!address) {
        std::fprintf(stderr, "velinet-host: %s wants A.B.C.D, not %s\n", flag.c_str(), value.c_str());
        return false;
      }
      (flag == "--gateway" ? options->Gateway : options->PingTarget) = *address;
    } else if (flag == "--count" && ParseNumber(value.c_str(), 1, 1000000, &number)) {
      options->Count = static_cast<int>(number);
    } else if (flag == "--size" && ParseNumber(value.c_str(), 0, 65507, &number)) {
      options->Size = static_cast<int>(number);
    } else if (flag == "--seconds" && ParseNumber(value.c_str(), 1, 86400, &number)) {
      options->Seconds = static_cast<double>(number);
    } else {
      std::fprintf(stderr, "velinet-host: %s %s is not understood\n", flag.c_str(), value.c_str());
      return false;
    }
  }
  if (options->Interface.empty() || options->Address == 0) {
    Usage();
    return false;
  }
  return true;
}

EFI_IPv4_ADDRESS NetworkOrder(UINT32 hostOrder) {
  EFI_IPv4_ADDRESS address;
  UINT32 value = htonl(hostOrder);
  std::memcpy(&address, &value, sizeof(value));
  return address;
}

UINT16 InternetChecksum(const UINT8* bytes, size_t length) {
  UINT32 sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<UINT32>(bytes[i] << 8 | bytes[i + 1]);
  if (length % 2 != 0) sum += static_cast<UINT32>(bytes[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(~sum);
}

// The pinger: echo requests sent through the child's Transmit, replies read from its Receive tokens.
class Pinger {
 public:
  Pinger(EFI_BOOT_SERVICES* bs, EFI_IP4_PROTOCOL* ip4, const OPTIONS& options)
      : bs_(bs), ip4_(ip4), options_(options), identifier_(static_cast<UINT16>(getpid())) {}

  ~Pinger() {
    if (receive_.Event != nullptr) bs_->CloseEvent(receive_.Event);
    if (transmit_.Event != nullptr) bs_->CloseEvent(transmit_.Event);
  }

  bool Start() {
    if (bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReceived, this, &receive_.Event) != EFI_SUCCESS ||
        bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSent, this, &transmit_.Event) != EFI_SUCCESS) {
      return false;
    }
    std::printf("PING %s: %d data bytes\n", IpText(options_.PingTarget).c_str(), options_.Size);
    return PostReceive();
  }

  // Sends the next request when a second has passed since the last one.
  void Tick() {
    auto now = std::chrono::steady_clock::now();
    if (sent_ >= options_.Count || sending_ || (sent_ > 0 && now - lastSent_ < std::chrono::seconds(1))) return;
    message_.assign(8 + static_cast<size_t>(options_.Size), 0);
    message_[0] = 8;  // echo request
    message_[4] = static_cast<UINT8>(identifier_ >> 8);
    message_[5] = static_cast<UINT8>(identifier_);
    UINT16 sequence = static_cast<UINT16>(sent_ + 1);
    message_[6] = static_cast<UINT8>(sequence >> 8);
    message_[7] = static_cast<UINT8>(sequence);
    for (size_t i = 8; i < message_.size(); ++i) message_[i] = static_cast<UINT8>(i);
    UINT16 checksum = InternetChecksum(message_.data(), message_.size());
    message_[2] = static_cast<UINT8>(checksum >> 8);
    message_[3] = static_cast<UINT8>(checksum);

    txData_ = {};
    txData_.DestinationAddress = NetworkOrder(options_.PingTarget);
    txData_.TotalDataLength = static_cast<UINT32>(message_.size());
    txData_.FragmentCount = 1;
    txData_.FragmentTable[0].FragmentLength = static_cast<UINT32>(message_.size());
    txData_.FragmentTable[0].FragmentBuffer = message_.data();
    transmit_.Packet.TxData = &txData_;
    lastSent_ = now;
    EFI_STATUS status = ip4_->Transmit(ip4_, &transmit_);
    if (status != EFI_SUCCESS) {
      std::printf("velinet-host: transmit of icmp_seq=%u failed: status 0x%llx\n", sequence,
                  static_cast<unsigned long long>(status));
      ++sent_;
      return;
    }
    sending_ = true;
    sendTimes_.push_back(now);
    ++sent_;
  }

  // All requests sent and, for each, a reply or a second of waiting after the last.
  bool Done() const {
    return sent_ >= options_.Count && !sending_ &&
           (received_ >= options_.Count || std::chrono::steady_clock::now() - lastSent_ > std::chrono::seconds(2));
  }
  int Received() const { return received_; }
  int Sent() const { return sent_; }

 private:
  bool PostReceive() {
    EFI_STATUS status = ip4_->Receive(ip4_, &receive_);
    if (status != EFI_SUCCESS) {
      std::fprintf(stderr, "velinet-host: no receive: status 0x%llx\n", static_cast<unsigned long long>(status));
      return false;
    }
    return true;
  }

  static VOID EFIAPI OnSent(EFI_EVENT, VOID* context) {
    auto* self = static_cast<Pinger*>(context);
    self->sending_ = false;
    if (self->transmit_.Status != EFI_SUCCESS) {
      std::printf("velinet-host: echo request not sent: status 0x%llx\n",
                  static_cast<unsigned long long>(self->transmit_.Status));
    }
  }

  static VOID EFIAPI OnReceived(EFI_EVENT, VOID* context) {
    auto* self = static_cast<Pinger*>(context);
    EFI_IP4_RECEIVE_DATA* data = self->receive_.Packet.RxData;
    if (self->receive_.Status == EFI_SUCCESS && data != nullptr) {
      self->Show(data);
      self->bs_->SignalEvent(data->RecycleSignal);
    }
    if (self->receive_.Status != EFI_ABORTED) (void)self->PostReceive();
  }

  void Show(const EFI_IP4_RECEIVE_DATA* data) {
    std::vector<UINT8> bytes;
    for (UINT32 i = 0; i < data->FragmentCount; ++i) {
      auto* piece = static_cast<const UINT8*>(data->FragmentTable[i].FragmentBuffer);
      bytes.insert(bytes.end(), piece, piece + data->FragmentTable[i].FragmentLength);
    }
    if (bytes.size() < 8 || bytes[0] != 0 || (bytes[4] << 8 | bytes[5]) != identifier_) return;
    unsigned sequence = static_cast<unsigned>(bytes[6] << 8 | bytes[7]);
    if (sequence == 0 || sequence > sendTimes_.size()) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          sendTimes_[sequence - 1]).count();
    UINT32 source = 0;
    std::memcpy(&source, &data->Header->SourceAddress, sizeof(source));
    std::printf("%zu bytes from %s: icmp_seq=%u ttl=%u time=%.1f ms%s\n", bytes.size(),
                IpText(ntohl(source)).c_str(), sequence, data->Header->TimeToLive, ms,
                InternetChecksum(bytes.data(), bytes.size()) == 0 ? "" : " (bad checksum)");
    std::fflush(stdout);
    ++received_;
  }

  EFI_BOOT_SERVICES* bs_;
  EFI_IP4_PROTOCOL* ip4_;
  const OPTIONS& options_;
  UINT16 identifier_;
  EFI_IP4_COMPLETION_TOKEN receive_ = {};
  EFI_IP4_COMPLETION_TOKEN transmit_ = {};
  EFI_IP4_TRANSMIT_DATA txData_ = {};
  std::vector<UINT8> message_;
  std::vector<std::chrono::steady_clock::time_point> sendTimes_;
  std::chrono::steady_clock::time_point lastSent_;
  bool sending_ = false;
  int sent_ = 0;
  int received_ = 0;
};

int Run(const OPTIONS& options) {
  std::optional<host::MAC_ADDRESS> mac = host::ParseMac(options.Mac);
  if (!mac) {
    std::fprintf(stderr, "velinet-host: --mac %s is not a MAC address\n", options.Mac.c_str());
    return 2;
  }
  host::PLATFORM_OPTIONS platformOptions;
  platformOptions.RealTime = true;
  host::Platform platform(platformOptions);
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  host::Network& network = host::Network::Of(platform);
  host::Segment& lan = network.AddSegment();
  host::NetworkController& nic = network.AddController(lan, {.Mac = *mac});
  std::string error;
  host::PacketPort* port = network.AttachPort(lan, options.Interface, options.Netns, &error);
  if (port == nullptr) {
    std::fprintf(stderr, "velinet-host: cannot attach to %s: %s\n", options.Interface.c_str(), error.c_str());
    return 1;
  }

  host::IMAGE_OPTIONS image;
  image.Entry = VelinetEntry;
  image.Name = "Velinet";
  image.Driver = true;
  EFI_HANDLE driver = platform.Images().Create(image);
  int result = 1;
  EFI_STATUS status = platform.StartImage(driver);
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  EFI_HANDLE child = nullptr;
  EFI_IP4_PROTOCOL* ip4 = nullptr;
  if (status != EFI_SUCCESS) {
    std::fprintf(stderr, "velinet-host: Velinet did not start: status 0x%llx\n", static_cast<unsigned long long>(status));
    driver = nullptr;
  } else if ((status = bs->ConnectController(nic.Handle(), nullptr, nullptr, TRUE)) != EFI_SUCCESS ||
             (status = bs->HandleProtocol(nic.Handle(), const_cast<EFI_GUID*>(&gEfiIp4ServiceBindingProtocolGuid),
                                          reinterpret_cast<VOID**>(&binding))) != EFI_SUCCESS) {
    std::fprintf(stderr, "velinet-host: Velinet did not bind: status 0x%llx\n", static_cast<unsigned long long>(status));
  } else if ((status = binding->CreateChild(binding, &child)) != EFI_SUCCESS ||
             (status = bs->HandleProtocol(child, const_cast<EFI_GUID*>(&gEfiIp4ProtocolGuid),
                                          reinterpret_cast<VOID**>(&ip4))) != EFI_SUCCESS) {
    std::fprintf(stderr, "velinet-host: no IPv4 child: status 0x%llx\n", static_cast<unsigned long long>(status));
  } else {
    EFI_IP4_CONFIG_DATA config = {};
    config.DefaultProtocol = 1;  // ICMP: the pinger's replies
    config.AcceptIcmpErrors = TRUE;
    config.StationAddress = NetworkOrder(options.Address);
    config.SubnetMask = NetworkOrder(options.Mask);
    config.TimeToLive = 64;
    status = ip4->Configure(ip4, &config);
    EFI_IPv4_ADDRESS any = NetworkOrder(0), gateway = NetworkOrder(options.Gateway);
    if (status == EFI_SUCCESS && options.Gateway != 0) status = ip4->Routes(ip4, FALSE, &any, &any, &gateway);
    if (status != EFI_SUCCESS) {
      std::fprintf(stderr, "velinet-host: the child was not configured: status 0x%llx\n",
                   static_cast<unsigned long long>(status));
    } else {
      std::printf("velinet-host: %s/%s on %s (%s)\n", IpText(options.Address).c_str(), IpText(options.Mask).c_str(),
                  options.Interface.c_str(), options.Mac.c_str());
      std::fflush(stdout);
      Pinger pinger(bs, ip4, options);
      bool pinging = options.PingTarget != 0 && pinger.Start();
      auto start = std::chrono::steady_clock::now();
      while (!gStop) {
        if (pinging) pinger.Tick();
        if (options.Seconds > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= options.Seconds) {
          break;
        }
        if (pinging && options.Seconds == 0 && pinger.Done()) break;
        bs->Stall(1000);
      }
      (void)ip4->Configure(ip4, nullptr);
      result = 0;
      if (options.PingTarget != 0) {
        std::printf("--- %s ping statistics ---\n%d packets transmitted, %d received\n",
                    IpText(options.PingTarget).c_str(), pinger.Sent(), pinger.Received());
        if (pinger.Received() == 0) result = 1;
      }
    }
  }
  std::fflush(stdout);
  if (child != nullptr) (void)binding->DestroyChild(binding, child);
  if (driver != nullptr) (void)bs->UnloadImage(driver);
  HiiServicesForget();
  NetLibraryStop();
  SupportLibraryStop();
  network.DetachPort(port);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  OPTIONS options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  return Run(options);
}
