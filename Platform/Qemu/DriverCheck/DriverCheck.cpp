// The driver check: an application that lists every driver binding in the handle database with the image
// that installed it (its file path, as the firmware loaded it), so a serial log shows which drivers started,
// and that runs three deferred procedure calls through the firmware's queue to show it dispatches by TPL:
//   DriverCheck: deferred calls ran at 0x10 0x08 0x04
//
// One line per binding, saying also whether the binding's Supported, Start and Stop lie inside the image that
// installed it (they do only when the firmware applied the image's base relocations):
//   DriverCheck: binding version 0x0000000A entries inside image Velinet.efi
#include "Platform/Qemu/ConsoleText.h"
#include "Uefi/Dpc.h"
#include "Uefi/Uefi.h"

namespace {

constexpr UINTN MaximumPathNodes = 64;

// Writes the text of every file-path node of path, or "(no file path)".
void ShowFilePath(QemuText& text, const EFI_DEVICE_PATH_PROTOCOL* path) {
  bool shown = false;
  for (UINTN count = 0; path != nullptr && count < MaximumPathNodes; ++count) {
    UINTN length = static_cast<UINTN>(path->Length[0]) | (static_cast<UINTN>(path->Length[1]) << 8);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || path->Type == END_DEVICE_PATH_TYPE) break;
    if (path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_FILEPATH_DP) {
      // The name is 16-bit text after the header, possibly unaligned: copy it out character by character.
      const auto* bytes = reinterpret_cast<const UINT8*>(path) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
      CHAR16 name[2] = {0, 0};
      for (UINTN at = 0; at + 1 < length - sizeof(EFI_DEVICE_PATH_PROTOCOL); at += 2) {
        name[0] = static_cast<CHAR16>(bytes[at] | (bytes[at + 1] << 8));
        if (name[0] == 0) break;
        text.Text(name);
      }
      shown = true;
    }
    path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(path) + length);
  }
  if (!shown) text.Text(u"(no file path)");
}

// Whether every entry of binding lies in the loaded image.
bool EntriesInside(const EFI_DRIVER_BINDING_PROTOCOL* binding, const EFI_LOADED_IMAGE_PROTOCOL* loaded) {
  const UINTN base = reinterpret_cast<UINTN>(loaded->ImageBase);
  const UINTN end = base + static_cast<UINTN>(loaded->ImageSize);
  const UINTN entries[] = {reinterpret_cast<UINTN>(binding->Supported), reinterpret_cast<UINTN>(binding->Start),
                           reinterpret_cast<UINTN>(binding->Stop)};
  for (UINTN entry : entries) {
    if (entry < base || entry >= end) return false;
  }
  return true;
}

// What the deferred calls saw: the TPL each ran at, in the order they ran.
struct DPC_TRACE {
  EFI_BOOT_SERVICES* BootServices;
  EFI_TPL Ran[3];
  UINTN Count;
};

VOID EFIAPI TraceDpc(VOID* context) {
  auto* trace = static_cast<DPC_TRACE*>(context);
  EFI_TPL current = trace->BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  trace->BootServices->RestoreTPL(current);
  if (trace->Count < 3) trace->Ran[trace->Count] = current;
  ++trace->Count;
}

// Queues at TPL_APPLICATION, TPL_CALLBACK and TPL_NOTIFY (in that order) and dispatches: a queue that
// dispatches by TPL runs them at 0x10, 0x08, 0x04.
void CheckDeferredCalls(EFI_SYSTEM_TABLE* systemTable) {
  EFI_BOOT_SERVICES* bootServices = systemTable->BootServices;
  EFI_DPC_PROTOCOL* dpc = nullptr;
  if (EFI_ERROR(bootServices->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID**>(&dpc)))) {
    QemuText(systemTable).Text(u"DriverCheck: no deferred-procedure-call protocol\r\n");
    return;
  }
  DPC_TRACE trace = {bootServices, {}, 0};
  constexpr EFI_TPL queued[] = {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY};
  for (EFI_TPL tpl : queued) {
    EFI_STATUS status = dpc->QueueDpc(dpc, tpl, TraceDpc, &trace);
    if (EFI_ERROR(status)) {
      QemuText(systemTable).Text(u"DriverCheck: QueueDpc failed, status 0x").Hex(status, 16).Text(u"\r\n");
      return;
    }
  }
  EFI_STATUS status = dpc->DispatchDpc(dpc);
  QemuText text(systemTable);
  text.Text(u"DriverCheck: deferred calls ran at");
  for (UINTN index = 0; index < trace.Count && index < 3; ++index) text.Text(u" 0x").Hex(trace.Ran[index], 2);
  if (trace.Count != 3) text.Text(u" (").Decimal(trace.Count).Text(u" calls)");
  if (EFI_ERROR(status)) text.Text(u", dispatch status 0x").Hex(status, 16);
  text.Text(u"\r\n");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverCheckEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  (void)imageHandle;
  EFI_BOOT_SERVICES* bootServices = systemTable->BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = bootServices->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &count,
                                                       &handles);
  if (EFI_ERROR(status)) {
    QemuText(systemTable).Text(u"DriverCheck: no driver binding, status 0x").Hex(status, 16).Text(u"\r\n");
    return EFI_SUCCESS;
  }
  QemuText(systemTable).Text(u"DriverCheck: ").Decimal(count).Text(u" driver bindings\r\n");
  for (UINTN index = 0; index < count; ++index) {
    EFI_DRIVER_BINDING_PROTOCOL* binding = nullptr;
    status = bootServices->HandleProtocol(handles[index], &gEfiDriverBindingProtocolGuid,
                                          reinterpret_cast<VOID**>(&binding));
    if (EFI_ERROR(status)) continue;
    QemuText text(systemTable);
    text.Text(u"DriverCheck: binding version 0x").Hex(binding->Version, 8);
    EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
    status = bootServices->HandleProtocol(binding->ImageHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID**>(&loaded));
    if (EFI_ERROR(status)) {
      text.Text(u" image (not a loaded image)");
    } else {
      text.Text(EntriesInside(binding, loaded) ? u" entries inside image " : u" entries outside image ");
      ShowFilePath(text, loaded->FilePath);
    }
    text.Text(u"\r\n");
  }
  bootServices->FreePool(handles);
  CheckDeferredCalls(systemTable);
  QemuText(systemTable).Text(u"DriverCheck: done\r\n");
  return EFI_SUCCESS;
}
