// Fuzzes Velinet's receive path from the wire: each input is a sequence of steps run against a started
// service (station 10.0.0.1/24) with two configured children (one of them raw-data) and a joined group, over
// the host platform's managed network: frames from a peer, seconds passing (the service tick: reassembly and
// queue ageing, IGMP timers), receives posted by the children and data they recycle. After every step the
// reassembly table stays under its bounds; after the input every received datagram handed out is recycled,
// the service is stopped, and nothing it allocated may be left.
//
// Input: steps, each an opcode and its bytes.
//   0x00-0x7F frame: a flags byte, a 16-bit little-endian length (at most 1500), then the datagram's bytes.
//             Flags bits 0-1 choose the destination (station, subnet broadcast, 224.0.0.1, 239.1.2.3) for the
//             MAC and, with bit 5, for the header's addresses (source 10.0.0.2); bit 2 sets TotalLength to the
//             length, bit 3 the version to 4, bit 4 the right header checksum.
//   0x80-0x9F (opcode & 0x1F) * 4 + 1 service ticks run (the seconds of the service's own clock), then a
//             poll.
//   0xA0-0xBF a receive is posted on child (opcode & 1).
//   0xC0-0xDF the oldest data handed to child (opcode & 1) is recycled.
//   0xE0-0xEF (opcode & 7) + 1 polls of the managed network.
//   0xF0-0xF7 the host platform's IPsec service (installed after the driver) passes datagrams through,
//             rebuilds them, rebuilds them whole, hands back an empty table or fails (opcode & 7 from 0 to
//             5, 5 passing through again), is disabled (6) or enabled (7).
//   0xF8-0xFF the ((opcode & 7) + 1)-th request for a resource from now (an allocation, an event, a deferred
//             call, a managed-network or ARP operation) is refused.
// Each input starts with the IPsec service passing datagrams through and no request refused.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Fuzz/FuzzPlatform.h"
#include "Net/Checksum.h"
#include "Platform/Host/Net/Ipsec.h"
#include "Platform/Host/Net/Network.h"
#include "Tests/Velinet/ChildSetup.h"
#include "Velinet/Delivery.h"
#include "Velinet/Entry.h"
#include "Velinet/Igmp.h"
#include "Velinet/Reassembly.h"
#include "Velinet/ServiceBinding.h"
#include "Velinet/Tick.h"

namespace {

using velinet_test::ChildConfig;
using velinet_test::ChildRecord;
using velinet_test::ConfigureChild;
using velinet_test::SetStationAddress;

constexpr UINT32 Station = 0x0a000001;
constexpr UINT32 Mask = 0xffffff00;
constexpr UINT32 PeerIp = 0x0a000002;
constexpr UINT32 Group = 0xef010203;  // 239.1.2.3
constexpr host::MAC_ADDRESS NicMac = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
constexpr host::MAC_ADDRESS PeerMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr size_t MaximumSteps = 512;
constexpr size_t MaximumReceives = 64;

struct WIRE {
  host::Network* Network = nullptr;
  host::Segment* Lan = nullptr;
  host::NetworkController* Nic = nullptr;
  host::IpsecService* Ipsec = nullptr;
  EFI_HANDLE Driver = nullptr;
};

WIRE& Wire() {
  static WIRE* wire = [] {
    auto* made = new WIRE();
    fuzz::FuzzPlatform& platform = fuzz::Platform();
    made->Network = &host::Network::Of(platform.Host());
    made->Lan = &made->Network->AddSegment();
    made->Nic = &made->Network->AddController(*made->Lan, {.Mac = NicMac});
    host::IMAGE_OPTIONS options;
    options.Entry = VelinetEntry;
    options.Name = "Velinet";
    options.Driver = true;
    made->Driver = platform.Host().Images().Create(options);
    if (platform.Host().StartImage(made->Driver) != EFI_SUCCESS) fuzz::FuzzPlatform::Fail("Velinet did not start");
    made->Ipsec = &platform.Host().AddComponent<host::IpsecService>(platform.Host());
    return made;
  }();
  return *wire;
}

// One receive a child posted: its token, and whether it completed.
struct RECEIVE {
  EFI_IP4_COMPLETION_TOKEN Token = {};
  bool Done = false;
};

VOID EFIAPI OnReceiveDone(EFI_EVENT, VOID* context) { static_cast<RECEIVE*>(context)->Done = true; }

void Check(bool condition, const char* what) {
  if (!condition) fuzz::FuzzPlatform::Fail(what);
}

void Poll(host::Platform& platform, int periods) {
  for (int i = 0; i < periods; ++i) platform.Advance100ns(host::ManagedNetworkService::PollPeriod);
}

void CheckBounds(IPV4_SERVICE_CONTEXT* service) {
  const REASSEMBLY_TABLE& table = service->ReassemblyTable;
  Check(table.EntryCount <= ReassemblyMaxEntries, "more datagrams reassembled than the bound");
  Check(table.HeldBytes <= ReassemblyMaxHeldBytes, "more fragment bytes held than the bound");
}

void InjectFrame(WIRE& wire, UINT8 flags, const uint8_t* bytes, size_t length) {
  static const host::MAC_ADDRESS macs[] = {NicMac,
                                           {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                           {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01},
                                           {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}};
  static const UINT32 destinations[] = {Station, 0x0a0000ff, IgmpAllSystemsGroup, Group};
  std::vector<UINT8> datagram(bytes, bytes + length);
  if (datagram.size() >= 20) {
    if ((flags & 0x04) != 0) WriteUnaligned16(&datagram[2], SwapBytes16(static_cast<UINT16>(datagram.size())));
    if ((flags & 0x08) != 0) datagram[0] = static_cast<UINT8>(0x40 | (datagram[0] & 0x0F));
    if ((flags & 0x20) != 0) {
      WriteUnaligned32(&datagram[12], SwapBytes32(PeerIp));
      WriteUnaligned32(&datagram[16], SwapBytes32(destinations[flags & 3]));
    }
    if ((flags & 0x10) != 0) {
      UINT32 headerLength = (datagram[0] & 0x0F) * 4u;
      if (headerLength >= 20 && headerLength <= datagram.size()) {
        WriteUnaligned16(&datagram[10], 0);
        WriteUnaligned16(&datagram[10], static_cast<UINT16>(~BlockChecksum(datagram.data(), headerLength)));
      }
    }
  }
  wire.Lan->Inject(host::BuildFrame(macs[flags & 3], PeerMac, host::ETHERTYPE_IPV4, datagram.data(), datagram.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzPlatform& platform = fuzz::Platform();
  WIRE& wire = Wire();
  host::Platform& host = platform.Host();
  const size_t poolBefore = platform.LivePool();
  wire.Ipsec->SetMode(host::IPSEC_MODE::PassThrough);
  wire.Ipsec->SetDisabled(false);
  wire.Ipsec->SetKey(0x3C);

  Check(gBS->ConnectController(wire.Nic->Handle(), nullptr, nullptr, TRUE) == EFI_SUCCESS, "no service");
  auto* binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(
      host.Protocols().Interface(wire.Nic->Handle(), gEfiIp4ServiceBindingProtocolGuid));
  Check(binding != nullptr, "no service binding");
  IPV4_SERVICE_CONTEXT* service = ServiceFromBinding(binding);
  Check(SetStationAddress(service, Station, Mask) == EFI_SUCCESS, "no station address");

  // A UDP child that joined 239.1.2.3, and a raw-data child of every protocol that takes ICMP errors and
  // times its queue out.
  IPV4_CHILD* children[2] = {};
  for (int index = 0; index < 2; ++index) {
    EFI_HANDLE handle = nullptr;
    Check(binding->CreateChild(binding, &handle) == EFI_SUCCESS, "no child");
    children[index] = ChildRecord(handle);
    EFI_IP4_CONFIG_DATA config = ChildConfig(17);
    if (index == 1) {
      config.AcceptAnyProtocol = TRUE;
      config.AcceptIcmpErrors = TRUE;
      config.RawData = TRUE;
      config.ReceiveTimeout = 2500000;
    }
    Check(ConfigureChild(children[index], config) == EFI_SUCCESS, "child not configured");
  }
  Check(velinet_test::JoinGroup(children[0], Group) == EFI_SUCCESS, "group not joined");

  std::deque<RECEIVE> receives;
  std::deque<RECEIVE*> handedOut[2];
  std::deque<RECEIVE*> pending[2];
  auto collect = [&] {
    for (int index = 0; index < 2; ++index) {
      while (!pending[index].empty() && pending[index].front()->Done) {
        handedOut[index].push_back(pending[index].front());
        pending[index].pop_front();
      }
    }
  };

  size_t position = 0;
  for (size_t step = 0; step < MaximumSteps && position < size; ++step) {
    const UINT8 opcode = data[position++];
    if (opcode < 0x80) {
      if (size - position < 3) break;
      const UINT8 flags = data[position];
      size_t length = (data[position + 1] | static_cast<size_t>(data[position + 2]) << 8) % 1501;
      position += 3;
      if (length > size - position) length = size - position;
      InjectFrame(wire, flags, data + position, length);
      position += length;
      Poll(host, 1);
    } else if (opcode < 0xA0) {
      // The tick's own work, without idling the whole platform through the seconds between.
      for (int tick = (opcode & 0x1F) * 4 + 1; tick > 0; --tick) {
        TplRaise raised(TPL_CALLBACK);
        ServiceTick(service->TickTimer, service);
      }
      Poll(host, 1);
    } else if (opcode < 0xC0) {
      const int index = opcode & 1;
      if (receives.size() >= MaximumReceives) continue;
      RECEIVE& receive = receives.emplace_back();
      // The user's own event may be refused too: then it posts nothing.
      if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReceiveDone, &receive, &receive.Token.Event))) {
        receives.pop_back();
        continue;
      }
      TplRaise raised(TPL_CALLBACK);
      if (EFI_ERROR(TokenMapInsertTail(&children[index]->RxTokenMap, &receive.Token, nullptr))) continue;
      pending[index].push_back(&receive);
      (void)DeliverToChild(children[index]);
    } else if (opcode < 0xE0) {
      collect();
      const int index = opcode & 1;
      if (handedOut[index].empty()) continue;
      RECEIVE* receive = handedOut[index].front();
      handedOut[index].pop_front();
      gBS->SignalEvent(receive->Token.Packet.RxData->RecycleSignal);
    } else if (opcode < 0xF0) {
      Poll(host, (opcode & 7) + 1);
    } else if (opcode < 0xF8) {
      static const host::IPSEC_MODE modes[] = {host::IPSEC_MODE::PassThrough,  host::IPSEC_MODE::Rebuild,
                                               host::IPSEC_MODE::RebuildWhole, host::IPSEC_MODE::RebuildEmpty,
                                               host::IPSEC_MODE::Fail,         host::IPSEC_MODE::PassThrough};
      const UINT8 choice = opcode & 7;
      if (choice < 6) wire.Ipsec->SetMode(modes[choice]);
      wire.Ipsec->SetDisabled(choice == 6);
    } else {
      host.FailAllocation((opcode & 7) + 1, host::RESOURCE_ANY);
    }
    CheckBounds(service);
  }
  Poll(host, 2);
  host.ClearAllocationFailures();
  collect();

  // The user gives back what it holds, then the service is stopped with its children.
  for (auto& list : handedOut) {
    for (RECEIVE* receive : list) gBS->SignalEvent(receive->Token.Packet.RxData->RecycleSignal);
  }
  Check(gBS->DisconnectController(service->MnpChild, wire.Driver, nullptr) == EFI_SUCCESS, "service did not stop");
  Check(host.Protocols().Interface(wire.Nic->Handle(), gEfiIp4ServiceBindingProtocolGuid) == nullptr,
        "service left after its stop");
  for (RECEIVE& receive : receives) {
    if (receive.Token.Event != nullptr) gBS->CloseEvent(receive.Token.Event);
  }
  Poll(host, 2);
  platform.CheckClean(poolBefore);
  return 0;
}
