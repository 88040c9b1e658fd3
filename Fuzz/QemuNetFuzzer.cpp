// Fuzzes what our U-Boot platform image's network driver reads from the card: each input is a run of frames
// (two bytes of length, then the frame) that arrive on a card with a configured managed-network child, an
// ARP child waiting for a resolution and a DHCP4 child in the middle of its DISCOVER, so Ethernet headers,
// ARP packets and DHCP replies all reach their parsers. Nothing may crash, hang or leak, and the driver must
// stop cleanly with every receive buffer back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include "Platform/Host/Platform.h"
#include "Tests/Qemu/QemuNetHarness.h"

namespace {

VOID EFIAPI Nothing(EFI_EVENT, VOID*) {}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// One platform for the run (the platform image carries no support library, so nothing else starts on it).
struct FUZZ_PLATFORM {
  host::Platform Host;
  EFI_HANDLE Image = nullptr;
  FUZZ_PLATFORM() {
    host::IMAGE_OPTIONS image;
    image.Name = "fuzzer";
    Image = Host.Images().Create(image);
  }
};

FUZZ_PLATFORM& Platform() {
  static FUZZ_PLATFORM* platform = new FUZZ_PLATFORM();
  return *platform;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > 16384) return 0;
  FUZZ_PLATFORM& fuzz = Platform();
  host::Platform& host = fuzz.Host;
  EFI_BOOT_SERVICES* bs = host.BootServices();
  size_t poolBefore = host.Memory().LivePool().size();
  {
    qemu_net::Card card(host, fuzz.Image, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56});
    if (!card.Bound()) Fail("the driver did not bind");
    EFI_HANDLE mnpHandle = nullptr, arpHandle = nullptr, dhcpHandle = nullptr;
    auto* mnp = card.Child<EFI_MANAGED_NETWORK_PROTOCOL>(card.Mnp(), gEfiManagedNetworkProtocolGuid, &mnpHandle);
    auto* arp = card.Child<EFI_ARP_PROTOCOL>(card.Arp(), gEfiArpProtocolGuid, &arpHandle);
    auto* dhcp = card.Child<EFI_DHCP4_PROTOCOL>(card.Dhcp4(), gEfiDhcp4ProtocolGuid, &dhcpHandle);
    if (mnp == nullptr || arp == nullptr || dhcp == nullptr) Fail("no child");
    EFI_MANAGED_NETWORK_CONFIG_DATA config = {};
    config.EnableUnicastReceive = config.EnableBroadcastReceive = config.EnableMulticastReceive = TRUE;
    config.EnablePromiscuousReceive = size > 0 && (bytes[0] & 1);
    (void)mnp->Configure(mnp, &config);
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN token = {};
    (void)bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, Nothing, nullptr, &token.Event);
    (void)mnp->Receive(mnp, &token);
    EFI_IPv4_ADDRESS station = {{10, 0, 0, 2}}, target = {{10, 0, 0, 1}};
    EFI_ARP_CONFIG_DATA arpConfig = {0x0800, 4, &station, 0, 0, 0};
    (void)arp->Configure(arp, &arpConfig);
    EFI_EVENT resolved = nullptr;
    (void)bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, Nothing, nullptr, &resolved);
    EFI_MAC_ADDRESS mac = {};
    (void)arp->Request(arp, &target, resolved, &mac);
    EFI_DHCP4_CONFIG_DATA dhcpConfig = {};
    (void)dhcp->Configure(dhcp, &dhcpConfig);
    EFI_EVENT done = nullptr;
    (void)bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, Nothing, nullptr, &done);
    (void)dhcp->Start(dhcp, done);

    for (size_t at = 0; at + 2 <= size;) {
      size_t length = static_cast<size_t>(bytes[at]) << 8 | bytes[at + 1];
      at += 2;
      if (length > size - at) length = size - at;
      card.Wire().Inject(host::FRAME(bytes + at, bytes + at + length));
      at += length;
      host.Advance100ns(10000);
      // A delivered frame goes back at once, as a user recycles it, and the token is posted again.
      if (token.Status == EFI_SUCCESS && token.Packet.RxData != nullptr) {
        bs->SignalEvent(token.Packet.RxData->RecycleEvent);
        token.Packet.RxData = nullptr;
        token.Status = EFI_NOT_READY;
        (void)mnp->Receive(mnp, &token);
      }
    }
    // Whatever a reply put in force is read back whole.
    EFI_DHCP4_MODE_DATA mode = {};
    if (dhcp->GetModeData(dhcp, &mode) == EFI_SUCCESS && mode.ReplyPacket != nullptr) {
      UINT32 count = 0;
      (void)dhcp->Parse(dhcp, mode.ReplyPacket, &count, nullptr);
    }
    if (token.Status == EFI_SUCCESS && token.Packet.RxData != nullptr) bs->SignalEvent(token.Packet.RxData->RecycleEvent);
    (void)card.Dhcp4()->DestroyChild(card.Dhcp4(), dhcpHandle);
    (void)card.Arp()->DestroyChild(card.Arp(), arpHandle);
    (void)card.Mnp()->DestroyChild(card.Mnp(), mnpHandle);
    bs->CloseEvent(token.Event);
    bs->CloseEvent(resolved);
    bs->CloseEvent(done);
    if (card.Stop() != EFI_SUCCESS || QnetLastStop().Lent != 0) Fail("the driver did not stop cleanly");
  }
  if (host.Memory().LivePool().size() != poolBefore) {
    std::fprintf(stderr, "%s\n", host.Memory().LeakReport().c_str());
    Fail("the input left pool blocks behind");
  }
  if (!host.Violations().empty()) Fail(host.ViolationReport().c_str());
  return 0;
}
