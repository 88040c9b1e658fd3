// Fuzzes the configuration routing both platforms share (Platform/Hii) with configuration strings built from
// the input: BlockToConfig against a block, ConfigToBlock asked for its size and then decoding, and
// ExtractConfig and RouteConfig routed to a driver on the host platform. Every call must end with a status,
// never read or write outside the block or the string, free what it does not hand out, and keep Progress
// inside the string it was given.
//
// Input: byte 0 chooses the operation (low 2 bits) and, with bit 2, reads the rest as little-endian CHAR16
// pairs instead of one character per byte; the rest is the string (terminated here).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Hii.h"
#include "Platform/Host/Platform.h"
#include "Uefi/HiiConfigAccess.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

constexpr UINTN BlockSize = 64;
UINT8 gBlock[BlockSize];
host::HiiService* gHii = nullptr;

EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const EFI_STRING Request, EFI_STRING* Progress,
                          EFI_STRING* Results) {
  if (Request == nullptr) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = gHii->ConfigRouting();
  return routing->BlockToConfig(routing, Request, gBlock, BlockSize, Results, Progress);
}

EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const EFI_STRING Configuration, EFI_STRING* Progress) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = gHii->ConfigRouting();
  UINTN size = BlockSize;
  return routing->ConfigToBlock(routing, Configuration, gBlock, &size, Progress);
}

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8,
                           EFI_IFR_TYPE_VALUE*, EFI_BROWSER_ACTION_REQUEST*) {
  return EFI_UNSUPPORTED;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL gAccess = {&Extract, &Route, &Callback};

struct RUN {
  host::Platform Platform;
  std::vector<UINT8> Path;
  EFI_HANDLE Driver = nullptr;

  RUN() {
    gHii = &host::InstallHii(Platform);
    // The driver's path is the seeds' PATH=01041400...7fff0400.
    Path = host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, EFI_GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}).Build();
    if (Platform.BootServices()->InstallMultipleProtocolInterfaces(&Driver, &gEfiDevicePathProtocolGuid, Path.data(),
                                                                   &gEfiHiiConfigAccessProtocolGuid, &gAccess,
                                                                   nullptr) != EFI_SUCCESS) {
      Fail("no driver handle");
    }
  }
};

void CheckProgress(const std::vector<CHAR16>& text, EFI_STRING progress) {
  if (progress < text.data() || progress > text.data() + text.size() - 1) Fail("Progress outside the string");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x4000) return 0;
  static RUN* run = new RUN();
  EFI_BOOT_SERVICES* bs = run->Platform.BootServices();
  const size_t poolBefore = run->Platform.Memory().LivePool().size();
  std::vector<CHAR16> text;
  if ((data[0] & 4) != 0) {
    for (size_t at = 1; at + 1 < size; at += 2) text.push_back(static_cast<CHAR16>(data[at] | data[at + 1] << 8));
  } else {
    for (size_t at = 1; at < size; ++at) text.push_back(data[at]);
  }
  text.push_back(0);
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = gHii->ConfigRouting();
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  switch (data[0] & 3) {
    case 0:
      status = routing->BlockToConfig(routing, text.data(), gBlock, BlockSize, &results, &progress);
      break;
    case 1: {
      UINTN needed = 0;
      status = routing->ConfigToBlock(routing, text.data(), gBlock, &needed, &progress);
      if (status == EFI_BUFFER_TOO_SMALL && needed <= 4096) {
        std::vector<UINT8> block(needed, 0);
        status = routing->ConfigToBlock(routing, text.data(), block.data(), &needed, &progress);
        if (status != EFI_SUCCESS) Fail("the size ConfigToBlock asked for was not enough");
      }
      break;
    }
    case 2:
      status = routing->ExtractConfig(routing, text.data(), &progress, &results);
      break;
    default:
      status = routing->RouteConfig(routing, text.data(), &progress);
      break;
  }
  if (progress != nullptr) CheckProgress(text, progress);
  if (results != nullptr) {
    if (EFI_ERROR(status)) Fail("results handed out with a failure");
    bs->FreePool(results);
  }
  if (run->Platform.Memory().LivePool().size() != poolBefore) Fail(run->Platform.Memory().LeakReport().c_str());
  if (!run->Platform.Violations().empty()) Fail(run->Platform.ViolationReport().c_str());
  return 0;
}
