// The pieces an application of the IPv4 service is made of, as velinet-host and the soak use them: a
// child's receive token that is posted again after each datagram, datagrams sent through a child's Transmit
// with storage that lives until the completion, and the UDP echo service on port 7 (UDP is the
// application's: Velinet carries IP).
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Support/Print.h"
#include "Uefi/Ip4.h"
#include "Uefi/SystemTable.h"

namespace apps {

inline std::string IpText(UINT32 hostOrder) {
  in_addr address = {htonl(hostOrder)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

inline EFI_IPv4_ADDRESS NetworkOrder(UINT32 hostOrder) {
  EFI_IPv4_ADDRESS address;
  UINT32 value = htonl(hostOrder);
  std::memcpy(&address, &value, sizeof(value));
  return address;
}

inline UINT16 InternetChecksum(const UINT8* bytes, size_t length) {
  UINT32 sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<UINT32>(bytes[i] << 8 | bytes[i + 1]);
  if (length % 2 != 0) sum += static_cast<UINT32>(bytes[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(~sum);
}

// A status in words, as the firmware's own messages print it ("Not Found"); its value in hexadecimal when
// it has no text.
inline std::string StatusWords(EFI_STATUS status) {
  if (const CHAR8* words = ::StatusText(status)) return reinterpret_cast<const char*>(words);
  char text[32];
  std::snprintf(text, sizeof(text), "status 0x%llx", static_cast<unsigned long long>(status));
  return text;
}

// The bytes of a received datagram's fragments, in order.
inline std::vector<UINT8> DataOf(const EFI_IP4_RECEIVE_DATA* data) {
  std::vector<UINT8> bytes;
  for (UINT32 i = 0; i < data->FragmentCount; ++i) {
    auto* piece = static_cast<const UINT8*>(data->FragmentTable[i].FragmentBuffer);
    bytes.insert(bytes.end(), piece, piece + data->FragmentTable[i].FragmentLength);
  }
  return bytes;
}

inline UINT32 AddressOf(const EFI_IPv4_ADDRESS& address) {
  UINT32 value = 0;
  std::memcpy(&value, &address, sizeof(value));
  return ntohl(value);
}

// One child's receive token, posted again after each datagram, which goes to the handler before it is
// recycled.
class Receiver {
 public:
  using HANDLER = std::function<void(const EFI_IP4_RECEIVE_DATA* data, EFI_STATUS status)>;

  Receiver(EFI_BOOT_SERVICES* bs, EFI_IP4_PROTOCOL* ip4, HANDLER handler)
      : bs_(bs), ip4_(ip4), handler_(std::move(handler)) {}
  ~Receiver() {
    if (token_.Event != nullptr) bs_->CloseEvent(token_.Event);
  }

  bool Start(const char* what) {
    what_ = what;
    if (bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReceived, this, &token_.Event) != EFI_SUCCESS) return false;
    return Post();
  }

 private:
  bool Post() {
    EFI_STATUS status = ip4_->Receive(ip4_, &token_);
    if (status != EFI_SUCCESS) {
      std::fprintf(stderr, "velinet-host: the %s child cannot receive: %s\n", what_, StatusWords(status).c_str());
      return false;
    }
    return true;
  }

  static VOID EFIAPI OnReceived(EFI_EVENT, VOID* context) {
    auto* self = static_cast<Receiver*>(context);
    EFI_IP4_RECEIVE_DATA* data = self->token_.Packet.RxData;
    EFI_STATUS status = self->token_.Status;
    if (status == EFI_ABORTED) return;  // the child is being reset
    if (data != nullptr) {
      self->handler_(data, status);
      self->bs_->SignalEvent(data->RecycleSignal);
    }
    (void)self->Post();
  }

  EFI_BOOT_SERVICES* bs_;
  EFI_IP4_PROTOCOL* ip4_;
  HANDLER handler_;
  const char* what_ = "";
  EFI_IP4_COMPLETION_TOKEN token_ = {};
};

// One datagram sent through a child's Transmit: its token, data and storage live until the completion,
// which frees them.
struct OUTGOING {
  EFI_BOOT_SERVICES* Bs;
  EFI_IP4_COMPLETION_TOKEN Token = {};
  EFI_IP4_TRANSMIT_DATA TxData = {};
  std::vector<UINT8> Bytes;
  std::function<void(EFI_STATUS)> Done;
};

inline VOID EFIAPI OnOutgoingSent(EFI_EVENT event, VOID* context) {
  auto* outgoing = static_cast<OUTGOING*>(context);
  if (outgoing->Done) outgoing->Done(outgoing->Token.Status);
  outgoing->Bs->CloseEvent(event);
  delete outgoing;
}

// Sends bytes to destination through the child; done (optional) gets the token's final status.
inline EFI_STATUS SendThrough(EFI_BOOT_SERVICES* bs, EFI_IP4_PROTOCOL* ip4, UINT32 destination,
                              std::vector<UINT8> bytes,
                       std::function<void(EFI_STATUS)> done = {}) {
  auto* outgoing = new OUTGOING{bs};
  outgoing->Bytes = std::move(bytes);
  outgoing->Done = std::move(done);
  outgoing->TxData.DestinationAddress = NetworkOrder(destination);
  outgoing->TxData.TotalDataLength = static_cast<UINT32>(outgoing->Bytes.size());
  outgoing->TxData.FragmentCount = 1;
  outgoing->TxData.FragmentTable[0].FragmentLength = static_cast<UINT32>(outgoing->Bytes.size());
  outgoing->TxData.FragmentTable[0].FragmentBuffer = outgoing->Bytes.data();
  outgoing->Token.Packet.TxData = &outgoing->TxData;
  EFI_STATUS status =
      bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnOutgoingSent, outgoing, &outgoing->Token.Event);
  if (status == EFI_SUCCESS) status = ip4->Transmit(ip4, &outgoing->Token);
  if (status != EFI_SUCCESS) {
    if (outgoing->Token.Event != nullptr) bs->CloseEvent(outgoing->Token.Event);
    delete outgoing;
  }
  return status;
}

// The UDP checksum of a datagram between source and destination (host order), pseudo-header included.
inline UINT16 UdpChecksum(UINT32 source, UINT32 destination, const std::vector<UINT8>& udp) {
  std::vector<UINT8> pseudo = {static_cast<UINT8>(source >> 24),      static_cast<UINT8>(source >> 16),
                               static_cast<UINT8>(source >> 8),       static_cast<UINT8>(source),
                               static_cast<UINT8>(destination >> 24), static_cast<UINT8>(destination >> 16),
                               static_cast<UINT8>(destination >> 8),  static_cast<UINT8>(destination),
                               0,                                     17,
                               static_cast<UINT8>(udp.size() >> 8),   static_cast<UINT8>(udp.size())};
  pseudo.insert(pseudo.end(), udp.begin(), udp.end());
  UINT16 sum = InternetChecksum(pseudo.data(), pseudo.size());
  return sum == 0 ? 0xFFFF : sum;  // 0 on the wire means "no checksum"
}

// The UDP echo service on port 7: a datagram with a sound UDP header goes back to its sender's address and
// port, its data unchanged, from the station address (also when it came to a group or a broadcast).
// done (optional) gets the echo's final status, when one was sent.
inline void EchoUdp(EFI_BOOT_SERVICES* bs, EFI_IP4_PROTOCOL* ip4, UINT32 station, const EFI_IP4_RECEIVE_DATA* data,
                    std::function<void(EFI_STATUS)> done = {}) {
  std::vector<UINT8> udp = DataOf(data);
  if (udp.size() < 8) return;
  size_t length = static_cast<size_t>(udp[4] << 8 | udp[5]);
  if (length < 8 || length > udp.size()) return;
  udp.resize(length);
  UINT32 source = AddressOf(data->Header->SourceAddress);
  UINT32 destination = AddressOf(data->Header->DestinationAddress);
  UINT16 received = static_cast<UINT16>(udp[6] << 8 | udp[7]);
  if (received != 0) {
    udp[6] = udp[7] = 0;
    if (UdpChecksum(source, destination, udp) != received) return;  // damaged: dropped, as UDP does
  }
  if ((udp[2] << 8 | udp[3]) != 7) return;
  std::swap(udp[0], udp[2]);
  std::swap(udp[1], udp[3]);
  udp[6] = udp[7] = 0;
  UINT16 checksum = UdpChecksum(station, source, udp);
  udp[6] = static_cast<UINT8>(checksum >> 8);
  udp[7] = static_cast<UINT8>(checksum);
  EFI_STATUS status = SendThrough(bs, ip4, source, std::move(udp), done);
  if (status != EFI_SUCCESS) {
    if (done) done(status);
    std::fprintf(stderr, "velinet-host: echo to %s not sent: %s\n", IpText(source).c_str(), StatusWords(status).c_str());
  }
}

}  // namespace apps
