// The application's image entry and LoaderEntry: the start path, the arguments as device paths, the memory
// base and the dispatch to the boot. Everything after the dispatch is the failure path.
#include "Arch/Cpu.h"
#include "Kernboot/Arguments.h"
#include "Kernboot/Boot.h"
#include "Kernboot/MemoryResource.h"
#include "Kernboot/Messages.h"
#include "ShellArgs/ShellLibrary.h"
#include "Support/Debug.h"
#include "Support/Hii.h"
#include "Support/Hob.h"
#include "Support/Library.h"
#include "Support/List.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/String.h"
#include "Support/Unaligned.h"
#include "Uefi/DevicePathFromText.h"
#include "Uefi/LoadedImage.h"
#include "Uefi/Shell.h"

namespace {

// The lowest UEFI revision the image runs on: any.
constexpr UINT32 MinimumUefiRevision = 0;

// The load options shown on the debug output at start: what the boot manager or the shell handed over,
// cut at this many characters.
constexpr UINTN MaximumShownOptionCharacters = 200;

// The load options are LoadOptionsSize bytes of UCS-2, not always terminated: a bounded copy is shown.
void ShowLoadOptions(EFI_HANDLE imageHandle) {
  CHAR16 options[MaximumShownOptionCharacters + 1] = {};
  EFI_LOADED_IMAGE_PROTOCOL* loadedImage = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(imageHandle, const_cast<EFI_GUID*>(&gEfiLoadedImageProtocolGuid),
                                          reinterpret_cast<VOID**>(&loadedImage));
  if (!EFI_ERROR(status) && loadedImage != nullptr && loadedImage->LoadOptions != nullptr) {
    // The firmware may hand the options at any byte address: each character is read unaligned.
    const auto* source = static_cast<const UINT8*>(loadedImage->LoadOptions);
    const UINTN count = loadedImage->LoadOptionsSize / sizeof(CHAR16);
    for (UINTN index = 0; index < count && index < MaximumShownOptionCharacters; ++index) {
      const CHAR16 character = static_cast<CHAR16>(ReadUnaligned16(source + index * sizeof(CHAR16)));
      if (character == 0) break;
      options[index] = character;
    }
  }
  DebugMessage(DEBUG_ERROR, "Kernboot: load options: [%s]\n", options);
}

// The arguments' paths, each either still text or a device path.
struct BOOT_PATHS {
  EFI_DEVICE_PATH_PROTOCOL* Kernel;
  EFI_DEVICE_PATH_PROTOCOL* Fdt;
  EFI_DEVICE_PATH_PROTOCOL* Initrd;
};

// In the shell, a path that names a shell file becomes its device path; the others stay text.
void ResolveShellPaths(BOOT_ARGUMENTS* arguments, BOOT_PATHS* paths) {
  EFI_SHELL_PROTOCOL* shell = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, reinterpret_cast<VOID**>(&shell))) ||
      shell == nullptr) {
    return;
  }
  CHAR16** texts[] = {&arguments->KernelPath, &arguments->FdtPath, &arguments->InitrdPath};
  EFI_DEVICE_PATH_PROTOCOL** resolved[] = {&paths->Kernel, &paths->Fdt, &paths->Initrd};
  for (UINTN index = 0; index < 3; ++index) {
    if (*texts[index] == nullptr) continue;
    EFI_DEVICE_PATH_PROTOCOL* path = shell->GetDevicePathFromFilePath(*texts[index]);
    if (path == nullptr) continue;
    *resolved[index] = path;
    PoolFree(*texts[index]);
    *texts[index] = nullptr;
  }
}

// The paths still in text form, kernel first, through the firmware's text conversion.
[[nodiscard]] EFI_STATUS ConvertTextPaths(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* fromText, const BOOT_ARGUMENTS* arguments,
                                          BOOT_PATHS* paths) {
  const CHAR16* texts[] = {arguments->KernelPath, arguments->FdtPath, arguments->InitrdPath};
  EFI_DEVICE_PATH_PROTOCOL** resolved[] = {&paths->Kernel, &paths->Fdt, &paths->Initrd};
  for (UINTN index = 0; index < 3; ++index) {
    if (texts[index] == nullptr || *resolved[index] != nullptr) continue;
    *resolved[index] = fromText->ConvertTextToDevicePath(texts[index]);
    if (*resolved[index] == nullptr) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// One byte per character (characters above 0xFF become '?').
CHAR8* NarrowCommandLine(const CHAR16* commandLine) {
  const UINTN length = StrLen(commandLine);
  auto* narrow = static_cast<CHAR8*>(PoolAllocZero(length + 1));
  if (narrow == nullptr) return nullptr;
  for (UINTN index = 0; index < length; ++index) {
    narrow[index] = commandLine[index] <= 0xFF ? static_cast<CHAR8>(commandLine[index]) : '?';
  }
  return narrow;
}

// The lowest start of system memory. Without any system-memory range there is no base to place the kernel
// at (all ones would wrap when the kernel offset is added): EFI_NOT_FOUND.
[[nodiscard]] EFI_STATUS ComputeRamBase(EFI_PHYSICAL_ADDRESS* ramBase) {
  LIST_LINK resources;
  EFI_STATUS status = CollectMemoryResources(&resources);
  EFI_PHYSICAL_ADDRESS lowest = ~static_cast<EFI_PHYSICAL_ADDRESS>(0);
  if (!EFI_ERROR(status)) {
    LIST_FOR_EACH(link, &resources) {
      const MEMORY_RESOURCE* resource = ContainerOf<MEMORY_RESOURCE, &MEMORY_RESOURCE::Link>(link);
      if (resource->PhysicalStart < lowest) lowest = resource->PhysicalStart;
    }
    FreeMemoryResources(&resources);
  }
  if (EFI_ERROR(status)) return status;
  if (lowest == ~static_cast<EFI_PHYSICAL_ADDRESS>(0)) return EFI_NOT_FOUND;
  *ramBase = lowest;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LoaderEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE*) {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* fromText = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr,
                                    reinterpret_cast<VOID**>(&fromText))) ||
      fromText == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(MessagesRegister(imageHandle))) return EFI_NOT_FOUND;

  BOOT_ARGUMENTS arguments = {};
  BOOT_PATHS paths = {};
  CHAR8* commandLine = nullptr;
  ScopeExit release([&] {
    FreeBootArguments(&arguments);
    PoolFree(paths.Kernel);
    PoolFree(paths.Fdt);
    PoolFree(paths.Initrd);
    PoolFree(commandLine);
  });

  // A shell start leaves its parameters on the image handle; the boot manager leaves load options.
  VOID* shellParameters = nullptr;
  const bool shellStart = !EFI_ERROR(gBS->HandleProtocol(
      imageHandle, const_cast<EFI_GUID*>(&gEfiShellParametersProtocolGuid), &shellParameters));
  EFI_STATUS status = shellStart ? ParseShellArguments(&arguments) : ParseLoadOptionArguments(&arguments);
  if (!EFI_ERROR(status)) {
    if (shellStart) ResolveShellPaths(&arguments, &paths);
    status = ConvertTextPaths(fromText, &arguments, &paths);
  }
  if (!EFI_ERROR(status) && arguments.CommandLine != nullptr) {
    commandLine = NarrowCommandLine(arguments.CommandLine);
    if (commandLine == nullptr) status = EFI_OUT_OF_RESOURCES;
  }
  EFI_PHYSICAL_ADDRESS ramBase = 0;
  if (!EFI_ERROR(status)) status = ComputeRamBase(&ramBase);
  if (!EFI_ERROR(status)) {
    if (arguments.MachineNumber != NoMachineNumber) {
      status = BootWithAtags(ramBase, paths.Kernel, paths.Initrd, commandLine, arguments.MachineNumber);
    } else {
      status = BootWithDeviceTree(ramBase, paths.Kernel, paths.Initrd, paths.Fdt, commandLine);
    }
  }
  if (EFI_ERROR(status)) PrintMessage(nullptr, MessageLoaderError, status);
  MessagesRemove();
  return status;
}

namespace {

// The interrupt controller's system-register interface (GICv3 and later) when the processor has one; else
// the distributor is reached through memory alone.
bool InterruptControllerHasSystemRegisters() {
  const UINT64 gic = (ArchReadSystemRegister(ArchRegisterIdAa64pfr0) >> 24) & 0xF;
  return gic != 0;
}

// The generic timer, which the boot's time report counts with: the architectural timer and a frequency the
// firmware has set are required.
void GenericTimerStart() {
  const UINT64 frequency = ArchReadSystemRegister(ArchRegisterCntfrq);
  ASSERT(frequency != 0);
  DebugMessage(DEBUG_VERBOSE, "Kernboot: generic timer at %lu Hz\n", frequency);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI KernbootEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  if (systemTable == nullptr) return EFI_INVALID_PARAMETER;
  if constexpr (MinimumUefiRevision > 0) {
    if (systemTable->Hdr.Revision < MinimumUefiRevision) return EFI_INCOMPATIBLE_VERSION;
  }
  // The support library programs the serial port first, so everything after it can report.
  EFI_STATUS status = SupportLibraryStart(imageHandle, systemTable);
  if (EFI_ERROR(status)) return status;
  DebugMessage(DEBUG_ERROR, "Kernboot: debug output ready\n");
  ShowLoadOptions(imageHandle);
  DebugMessage(DEBUG_VERBOSE, "Kernboot: interrupt controller system registers: %a\n",
               InterruptControllerHasSystemRegisters() ? "yes" : "no");
  HiiServicesLocate();
  (void)HobListGet();
  // Without a shell the boot manager started the image: that is no error.
  (void)ShellLibraryStart(imageHandle, systemTable);
  GenericTimerStart();

  status = LoaderEntry(imageHandle, systemTable);

  (void)ShellLibraryStop(imageHandle, systemTable);
  HiiServicesForget();
  SupportLibraryStop();
  return status;
}
