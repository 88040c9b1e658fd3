// The fixture of Velinet's datagram tests: a connected service, children configured as Configure will
// configure them (Tests/Velinet/ChildSetup.h), receive tokens posted as Receive will post them, and crafted
// datagrams injected on the segment as frames from the peer.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "Net/Address.h"
#include "Net/Checksum.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Tpl.h"
#include "Tests/Velinet/Addresses.h"
#include "Tests/Velinet/ChildSetup.h"
#include "Tests/Velinet/VelinetFixture.h"
#include "Uefi/Arp.h"
#include "Velinet/Child.h"
#include "Velinet/Delivery.h"
#include "Velinet/Entry.h"
#include "Velinet/Input.h"
#include "Velinet/Link.h"
#include "Velinet/Reassembly.h"
#include "Velinet/Route.h"
#include "Velinet/Service.h"

namespace velinet_test {

inline constexpr host::MAC_ADDRESS BroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A receive token of a child, posted the way the child's Receive posts it (queued, then delivery runs).
struct RECEIVE {
  EFI_IP4_COMPLETION_TOKEN Token = {};
  int Signalled = 0;
};

inline VOID EFIAPI CountReceiveSignal(EFI_EVENT, VOID* context) { ++static_cast<RECEIVE*>(context)->Signalled; }

inline void PostReceive(IPV4_CHILD* child, RECEIVE* receive) {
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReceiveSignal, receive, &receive->Token.Event),
            EFI_SUCCESS);
  receive->Token.Status = EFI_NOT_READY;
  TplRaise raised(TPL_CALLBACK);
  ASSERT_EQ(TokenMapInsertTail(&child->RxTokenMap, &receive->Token, nullptr), EFI_SUCCESS);
  (void)DeliverToChild(child);
}

// The user is done with a completed receive (its data recycled) or gives up a pending one.
inline void EndReceive(IPV4_CHILD* child, RECEIVE* receive) {
  if (receive->Signalled != 0 && receive->Token.Packet.RxData != nullptr) {
    gBS->SignalEvent(receive->Token.Packet.RxData->RecycleSignal);
    receive->Token.Packet.RxData = nullptr;
  } else if (child != nullptr) {
    TplRaise raised(TPL_CALLBACK);
    TOKEN_MAP_ITEM* item = TokenMapFind(&child->RxTokenMap, &receive->Token);
    if (item != nullptr) TokenMapRemove(&child->RxTokenMap, item, nullptr);
  }
  if (receive->Token.Event != nullptr) gBS->CloseEvent(receive->Token.Event);
  receive->Token.Event = nullptr;
}

// The data bytes of a completed receive.
inline std::vector<UINT8> ReceivedData(const EFI_IP4_RECEIVE_DATA* data) {
  std::vector<UINT8> bytes;
  for (UINT32 i = 0; i < data->FragmentCount; ++i) {
    const auto* start = static_cast<const UINT8*>(data->FragmentTable[i].FragmentBuffer);
    bytes.insert(bytes.end(), start, start + data->FragmentTable[i].FragmentLength);
  }
  return bytes;
}

// The payloads waiting on a child's queue, oldest first.
inline std::vector<std::vector<UINT8>> Queued(IPV4_CHILD* child) {
  std::vector<std::vector<UINT8>> payloads;
  LIST_FOR_EACH(link, &child->PendingRx) {
    PACKET_BUFFER* packet = RecordOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(link);
    std::vector<UINT8> bytes(packet->TotalSize);
    if (!bytes.empty()) PacketCopyOut(packet, 0, packet->TotalSize, bytes.data());
    payloads.push_back(bytes);
  }
  return payloads;
}

// Releases what waits on a child's queue, as if it had timed out (at the TPL of the tick that would).
inline void DropQueued(IPV4_CHILD* child) {
  TplRaise raised(TPL_CALLBACK);
  while (LIST_LINK* link = ListRemoveHead(&child->PendingRx)) {
    PacketRelease(RecordOf<PACKET_BUFFER, &PACKET_BUFFER::ListEntry>(link));
  }
}

// Drops every datagram being reassembled, at the TPL of the receive path that owns the table.
inline void FlushReassembly(IPV4_SERVICE_CONTEXT* service) {
  TplRaise raised(TPL_CALLBACK);
  FlushReassemblyTable(&service->ReassemblyTable);
}

// The fixture of the datagram tests: the controller connected, its service at hand.
class VelinetDatagramTest : public VelinetTest {
 protected:
  static constexpr const char* StationText = "10.0.0.1";

  void SetUp() override {
    VelinetTest::SetUp();
    if (HasFatalFailure()) return;
    service_ = ConnectedService();
  }

  IPV4_SERVICE_CONTEXT* Service() { return service_; }

  // A child made through CreateChild and configured as given.
  IPV4_CHILD* NewChild(const EFI_IP4_CONFIG_DATA& config, EFI_STATUS expected = EFI_SUCCESS) {
    EFI_HANDLE handle = CreateChild(service_);
    IPV4_CHILD* child = ChildRecord(handle);
    EXPECT_NE(child, nullptr);
    if (child == nullptr) return nullptr;
    EXPECT_EQ(ConfigureChild(child, config), expected);
    return child;
  }

  void DestroyChild(IPV4_CHILD* child) {
    EXPECT_EQ(service_->ServiceBindingProtocol.DestroyChild(&service_->ServiceBindingProtocol, child->ChildHandle),
              EFI_SUCCESS);
  }

  // The frame of a datagram from the peer, to the controller's MAC (or the given one).
  void Inject(const DATAGRAM& datagram, const host::MAC_ADDRESS& to = NicMac) {
    std::vector<UINT8> bytes = BuildDatagram(datagram);
    Lan().Inject(host::BuildFrame(to, PeerMac, host::ETHERTYPE_IPV4, bytes.data(), bytes.size()));
  }
  void InjectBytes(const std::vector<UINT8>& bytes, const host::MAC_ADDRESS& to = NicMac) {
    Lan().Inject(host::BuildFrame(to, PeerMac, host::ETHERTYPE_IPV4, bytes.data(), bytes.size()));
  }

 private:
  IPV4_SERVICE_CONTEXT* service_ = nullptr;
};

// The receive side's station: the datagram fixture with 10.0.0.1/24 in force on the primary link, and the
// datagrams the peer (10.0.0.2) sends it.
class VelinetStationTest : public VelinetDatagramTest {
 public:
  static constexpr UINT32 Station = 0x0a000001;  // 10.0.0.1
  static constexpr UINT32 Mask = 0xffffff00;
  static constexpr UINT32 PeerIp = 0x0a000002;

 protected:
  void SetUp() override {
    VelinetDatagramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SetStationAddress(Service(), Station, Mask), EFI_SUCCESS);
  }

  // A datagram of the protocol from the peer to the station.
  static DATAGRAM ToStation(UINT8 protocol, std::vector<UINT8> payload = PatternPayload(40)) {
    DATAGRAM datagram;
    datagram.Source = PeerIp;
    datagram.Destination = Station;
    datagram.Protocol = protocol;
    datagram.Payload = payload;
    return datagram;
  }
  static DATAGRAM ToStation(std::vector<UINT8> payload = PatternPayload(40)) { return ToStation(17, payload); }
};

}  // namespace velinet_test
