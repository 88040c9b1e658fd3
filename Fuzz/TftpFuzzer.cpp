// Fuzzes what a TFTP server answers a download: Kernboot's TFTP row loads a file over the host platform's
// MTFTP4 service (a static IPv4 node, so no DHCP) from a server on the segment whose every packet is
// replaced by one built from the input: the answer to the size query (an option acknowledgement, or
// anything else) and then each packet of the read (DATA, OACK, ERROR or noise), in order; when the input's
// packets run out the server sends an ERROR. Nothing may crash, hang or leak; a load that succeeds holds at
// most 16 MiB in exactly the pages it reports, and a failed one leaves no page behind.
//
// Input: packets, each a 16-bit big-endian length and that many bytes (the TFTP packet from its opcode on).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "BootLoad/Loader.h"
#include "Fuzz/FuzzPlatform.h"
#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Net/Mtftp4.h"
#include "Tests/HostNet/ScriptedTftpServer.h"

namespace {

constexpr UINT32 ServerIp = 0x0a000001;

struct NETWORK {
  host::Segment* Lan = nullptr;
  host::NetworkController* Nic = nullptr;
  std::vector<UINT8> Path;
};

NETWORK& Network() {
  static NETWORK* network = [] {
    auto* made = new NETWORK();
    host::Network& network = host::Network::Of(fuzz::Platform().Host());
    made->Lan = &network.AddSegment();
    made->Nic = &network.AddController(*made->Lan, {.Mac = {0x02, 0, 0, 0, 0, 0x42}});
    UINT8 ipv4[23] = {10, 0, 0, 9, 10, 0, 0, 1, 0, 0, 0, 0, 17, 0, 1, 0, 0, 0, 0, 255, 255, 255, 0};
    made->Path = host::DevicePathBuilder()
                     .Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(made->Nic->DevicePath().data()))
                     .Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, ipv4, sizeof(ipv4))
                     .FilePath(u"file")
                     .Build();
    return made;
  }();
  return *network;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > 8192) return 0;
  std::vector<std::vector<UINT8>> packets;
  for (size_t at = 0; at + 1 < size;) {
    size_t length = static_cast<size_t>(bytes[at]) << 8 | bytes[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    packets.emplace_back(bytes + at, bytes + at + length);
    at += length;
  }
  NETWORK& network = Network();
  host::Platform& host = fuzz::Platform().Host();
  size_t poolBefore = fuzz::Platform().LivePool();
  UINT64 pagesBefore = host.Memory().PagesOfType(EfiBootServicesCode);
  {
    host::Mtftp4Service mtftp(host, *network.Nic);
    if (mtftp.Install() != EFI_SUCCESS) fuzz::FuzzPlatform::Fail("no MTFTP4 service");
    hostnet_test::ScriptedTftpServer server(host, *network.Lan, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, ServerIp);
    server.Files["file"] = std::vector<UINT8>(2000, 0x5a);
    size_t next = 0;
    server.Edit = [&](std::vector<UINT8>& packet) {
      if (next < packets.size()) {
        packet = packets[next++];
      } else {
        packet = {0, 5, 0, 0, 'e', 'n', 'd', 0};
      }
    };
    EFI_PHYSICAL_ADDRESS address = 0;
    UINTN loaded = 0;
    EFI_STATUS status = LoadFileByDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(network.Path.data()),
                                             AllocateAnyPages, &address, &loaded);
    if (!EFI_ERROR(status)) {
      if (loaded == 0 || loaded > 0x1000000) fuzz::FuzzPlatform::Fail("a load of an impossible size");
      if (host.Memory().PagesOfType(EfiBootServicesCode) != pagesBefore + LoaderPageCount(loaded)) {
        fuzz::FuzzPlatform::Fail("the pages do not match the size");
      }
      host.BootServices()->FreePages(address, LoaderPageCount(loaded));
    } else if (address != 0) {
      fuzz::FuzzPlatform::Fail("a failed load kept an address");
    }
    if (mtftp.Children() != 0) fuzz::FuzzPlatform::Fail("an MTFTP4 child left behind");
    if (mtftp.Uninstall() != EFI_SUCCESS) fuzz::FuzzPlatform::Fail("the service did not go");
  }
  if (host.Memory().PagesOfType(EfiBootServicesCode) != pagesBefore) fuzz::FuzzPlatform::Fail("pages left behind");
  (void)host.Console().TakeOutput();
  fuzz::Platform().CheckClean(poolBefore);
  return 0;
}
