// The application's image entry: what the boot manager or the shell calls when it starts Kernboot.efi.
#include <libfdt.h>

#include "Support/Debug.h"
#include "Support/Serial.h"
#include "Uefi/Uefi.h"

namespace {

// The smallest valid flattened tree (an empty root node), kept so the libfdt link is exercised.
struct alignas(8) EMPTY_TREE {
  UINT8 Bytes[72];
};

constexpr EMPTY_TREE mEmptyTree = {{
    0xd0, 0x0d, 0xfe, 0xed,  // magic
    0x00, 0x00, 0x00, 0x48,  // totalsize 72
    0x00, 0x00, 0x00, 0x38,  // off_dt_struct 56
    0x00, 0x00, 0x00, 0x48,  // off_dt_strings 72
    0x00, 0x00, 0x00, 0x28,  // off_mem_rsvmap 40
    0x00, 0x00, 0x00, 0x11,  // version 17
    0x00, 0x00, 0x00, 0x10,  // last_comp_version 16
    0x00, 0x00, 0x00, 0x00,  // boot_cpuid_phys
    0x00, 0x00, 0x00, 0x00,  // size_dt_strings
    0x00, 0x00, 0x00, 0x10,  // size_dt_struct 16
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // memory reservation map: the terminator
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // FDT_BEGIN_NODE "" (padded)
    0x00, 0x00, 0x00, 0x02,                          // FDT_END_NODE
    0x00, 0x00, 0x00, 0x09,                          // FDT_END
}};

constexpr UINTN MaximumShownOptionCharacters = 200;

void Show(EFI_SYSTEM_TABLE* systemTable, const CHAR16* text) {
  systemTable->ConOut->OutputString(systemTable->ConOut, const_cast<CHAR16*>(text));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KernbootEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  // The port is set up whether or not assertions are built in; only the check of its status goes with them.
  EFI_STATUS serial = SerialInit();
  ASSERT_EFI_ERROR(serial);
  DebugMessage(DEBUG_ERROR, "Kernboot: debug output ready\n");
  // The load options are UCS-2 of LoadOptionsSize bytes, not always terminated: show a bounded copy.
  CHAR16 options[MaximumShownOptionCharacters + 1] = {};
  EFI_LOADED_IMAGE_PROTOCOL* loadedImage = nullptr;
  EFI_STATUS status = systemTable->BootServices->HandleProtocol(
      imageHandle, const_cast<EFI_GUID*>(&gEfiLoadedImageProtocolGuid), reinterpret_cast<VOID**>(&loadedImage));
  if (!EFI_ERROR(status) && loadedImage->LoadOptions != nullptr) {
    const auto* source = static_cast<const CHAR16*>(loadedImage->LoadOptions);
    UINTN count = loadedImage->LoadOptionsSize / sizeof(CHAR16);
    for (UINTN index = 0; index < count && index < MaximumShownOptionCharacters && source[index] != 0; ++index) {
      options[index] = source[index];
    }
  }
  Show(systemTable, u"Kernboot: load options: [");
  Show(systemTable, options);
  Show(systemTable, u"]\r\n");
  Show(systemTable, fdt_check_header(mEmptyTree.Bytes) == 0 ? u"Kernboot: built-in device tree is valid\r\n"
                                                            : u"Kernboot: built-in device tree is invalid\r\n");
  return EFI_SUCCESS;
}
