// The shell library's state: the shell protocols found at start-up and the collation protocol, with the
// image's command line, the page-break switch and the case-insensitive comparison built on them.
#include "ShellArgs/ShellLibrary.h"

#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/String.h"
#include "Uefi/Shell.h"
#include "Uefi/UnicodeCollation.h"

namespace {

// What the older shell's page-break mode starts counting from, and whether it wraps long lines itself.
constexpr INT32 PageBreakStartRow = 1;
constexpr BOOLEAN PageBreakAutoWrap = FALSE;

// The UEFI Shell 2.0 protocols of the image.
constinit EFI_SHELL_PROTOCOL* mEfiShellProtocol = nullptr;
constinit EFI_SHELL_PARAMETERS_PROTOCOL* mEfiShellParametersProtocol = nullptr;
// The older shell's environment and interface.
constinit EFI_SHELL_ENVIRONMENT2* mEfiShellEnvironment2 = nullptr;
constinit EFI_SHELL_INTERFACE* mEfiShellInterface = nullptr;
// Filled by CompareNoCase when first needed, not by ShellLibraryStart. LocateProtocol leaves no
// open to close, so no handle is kept for it.
constinit EFI_UNICODE_COLLATION_PROTOCOL* mUnicodeCollation = nullptr;

// What start opened, so that stop closes exactly that: the agent, and the handle each protocol was
// opened on (nullptr when it was located without an open, or not found).
constinit EFI_HANDLE mAgentHandle = nullptr;
constinit EFI_HANDLE mShellProtocolHandle = nullptr;
constinit EFI_HANDLE mParametersHandle = nullptr;
constinit EFI_HANDLE mEnvironmentHandle = nullptr;
constinit EFI_HANDLE mInterfaceHandle = nullptr;

enum SHELL_BINDING : UINT32 { ShellNone, ShellCurrent, ShellOlder };
constinit SHELL_BINDING mBoundShell = ShellNone;

// Opens protocol on handle for the image (GET_PROTOCOL); nullptr when the handle lacks it.
VOID* GetProtocol(EFI_BOOT_SERVICES* bootServices, EFI_HANDLE handle, const EFI_GUID* protocol,
                  EFI_HANDLE imageHandle) {
  VOID* interface = nullptr;
  // imageHandle is the agent of this open. CloseOpened names mAgentHandle as the agent, so both
  // must be the same handle for the close to match.
  EFI_STATUS status =
      bootServices->OpenProtocol(handle, protocol, &interface, imageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return EFI_ERROR(status) ? nullptr : interface;
}

// The handle is cleared even when there are no boot services to close it with, so a repeated call
// does nothing. mAgentHandle must still hold the agent of the open.
void CloseOpened(EFI_BOOT_SERVICES* bootServices, EFI_HANDLE* handle, const EFI_GUID* protocol) {
  if (*handle != nullptr && bootServices != nullptr) {
    // A GET_PROTOCOL open on a handle that has gone since is nothing to close.
    (void)bootServices->CloseProtocol(*handle, protocol, mAgentHandle, nullptr);
  }
  *handle = nullptr;
}

bool IsExtendedEnvironment(const EFI_SHELL_ENVIRONMENT2* environment) {
  return environment != nullptr && GuidEqual(environment->SESGuid, gEfiShellEnvironment2ExtGuid);
}

// The older shell's environment: the image handle's when it carries the extension, otherwise the first
// handle's whose does.
void FindOlderEnvironment(EFI_BOOT_SERVICES* bootServices, EFI_HANDLE imageHandle) {
  auto* environment = static_cast<EFI_SHELL_ENVIRONMENT2*>(
      GetProtocol(bootServices, imageHandle, &gEfiShellEnvironment2Guid, imageHandle));
  if (environment != nullptr) {
    mEnvironmentHandle = imageHandle;
    if (IsExtendedEnvironment(environment)) {
      mEfiShellEnvironment2 = environment;
      return;
    }
    // A single variable records the environment's handle, so this open is closed before the search
    // below reuses it.
    CloseOpened(bootServices, &mEnvironmentHandle, &gEfiShellEnvironment2Guid);
  }

  UINTN handleCount = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      bootServices->LocateHandleBuffer(ByProtocol, &gEfiShellEnvironment2Guid, nullptr, &handleCount, &handles);
  if (!EFI_ERROR(status)) {
    // Success so far says only that some handles carry the protocol. Starting again from not found
    // sends a search without any extended environment into the error branch below.
    status = EFI_NOT_FOUND;
    for (UINTN index = 0; index < handleCount; ++index) {
      environment = static_cast<EFI_SHELL_ENVIRONMENT2*>(
          GetProtocol(bootServices, handles[index], &gEfiShellEnvironment2Guid, imageHandle));
      if (environment == nullptr) continue;
      // Recorded before the check, so that CloseOpened can close a rejected environment; an
      // accepted one keeps its handle here until Forget.
      mEnvironmentHandle = handles[index];
      if (IsExtendedEnvironment(environment)) {
        mEfiShellEnvironment2 = environment;
        status = EFI_SUCCESS;
        break;
      }
      CloseOpened(bootServices, &mEnvironmentHandle, &gEfiShellEnvironment2Guid);
    }
    // LocateHandleBuffer allocates the buffer from pool and leaves it to the caller to free,
    // whether or not a match was found.
    bootServices->FreePool(handles);
  }
  if (EFI_ERROR(status)) {
    // The failure is logged rather than returned; ShellLibraryStart notices it by the null
    // environment. The cast keeps the low 32 bits, so a 64-bit EFI_NOT_FOUND, whose error bit is
    // the top one, appears as 0x0000000e.
    DebugMessage(DEBUG_ERROR, "Status: 0x%08x\r\n", static_cast<UINT32>(status));
    mEfiShellEnvironment2 = nullptr;
  }
}

// The closes come first, because CloseOpened needs the handles and mAgentHandle, which is cleared
// further down. Before a first start the handles are null and nothing is closed.
void Forget(EFI_BOOT_SERVICES* bootServices) {
  CloseOpened(bootServices, &mShellProtocolHandle, &gEfiShellProtocolGuid);
  CloseOpened(bootServices, &mParametersHandle, &gEfiShellParametersProtocolGuid);
  CloseOpened(bootServices, &mEnvironmentHandle, &gEfiShellEnvironment2Guid);
  CloseOpened(bootServices, &mInterfaceHandle, &gEfiShellInterfaceGuid);
  mEfiShellProtocol = nullptr;
  mEfiShellParametersProtocol = nullptr;
  mEfiShellEnvironment2 = nullptr;
  mEfiShellInterface = nullptr;
  mUnicodeCollation = nullptr;
  mAgentHandle = nullptr;
  mBoundShell = ShellNone;
}

}  // namespace

// The older pair is looked for only when the current one is incomplete, and success needs one
// whole pair. After EFI_NOT_FOUND, whatever was found stays cached and open until ShellLibraryStop
// or another start.
EFI_STATUS ShellLibraryStart(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  if (systemTable == nullptr || systemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* bootServices = systemTable->BootServices;
  // A second start finds everything afresh.
  Forget(bootServices);
  mAgentHandle = imageHandle;

  mEfiShellProtocol =
      static_cast<EFI_SHELL_PROTOCOL*>(GetProtocol(bootServices, imageHandle, &gEfiShellProtocolGuid, imageHandle));
  if (mEfiShellProtocol != nullptr) {
    mShellProtocolHandle = imageHandle;
  } else {
    // The shell protocol may come from any handle. mShellProtocolHandle stays nullptr in this
    // case, so Forget does not close an open that was never made.
    VOID* interface = nullptr;
    if (!EFI_ERROR(bootServices->LocateProtocol(&gEfiShellProtocolGuid, nullptr, &interface))) {
      mEfiShellProtocol = static_cast<EFI_SHELL_PROTOCOL*>(interface);
    }
  }
  // There is no search on other handles here: the arguments belong to one image, and a protocol
  // found elsewhere would carry those of another.
  mEfiShellParametersProtocol = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL*>(
      GetProtocol(bootServices, imageHandle, &gEfiShellParametersProtocolGuid, imageHandle));
  if (mEfiShellParametersProtocol != nullptr) mParametersHandle = imageHandle;

  if (mEfiShellProtocol == nullptr || mEfiShellParametersProtocol == nullptr) {
    FindOlderEnvironment(bootServices, imageHandle);
    mEfiShellInterface = static_cast<EFI_SHELL_INTERFACE*>(
        GetProtocol(bootServices, imageHandle, &gEfiShellInterfaceGuid, imageHandle));
    if (mEfiShellInterface != nullptr) mInterfaceHandle = imageHandle;
  }

  if (mEfiShellProtocol != nullptr && mEfiShellParametersProtocol != nullptr) {
    mBoundShell = ShellCurrent;
  } else if (mEfiShellEnvironment2 != nullptr && mEfiShellInterface != nullptr) {
    mBoundShell = ShellOlder;
  } else {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ShellLibraryStop(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  (void)imageHandle;
  // Without boot services the cached pointers are still dropped; only the closing is left out.
  Forget(systemTable != nullptr ? systemTable->BootServices : nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS ShellLibraryEnsureStarted() { return EFI_SUCCESS; }

EFI_STATUS ParseCommandLine(const PARAM_DEFINITION* checkList, LIST_LINK** checkPackage, CHAR16** problemParam,
                            bool autoPageBreak, bool alwaysAllowNumbers) {
  CHAR16** argv = nullptr;
  UINTN argc = 0;
  if (mEfiShellParametersProtocol != nullptr) {
    // The words stay the shell's property. ParseArgumentVector duplicates what it keeps, so
    // freeing the parsed list does not touch them.
    argv = mEfiShellParametersProtocol->Argv;
    argc = mEfiShellParametersProtocol->Argc;
  } else {
    ASSERT(mEfiShellInterface != nullptr);
    // Taken when the assertion does not stop execution. *checkPackage is not written on this path.
    if (mEfiShellInterface == nullptr) return EFI_NOT_FOUND;
    argv = mEfiShellInterface->Argv;
    argc = mEfiShellInterface->Argc;
  }
  return ParseArgumentVector(checkList, checkPackage, problemParam, autoPageBreak, argv, argc, alwaysAllowNumbers);
}

// The Shell 2.0 protocol is preferred whenever it was found, even if its parameters protocol was
// missing and the older pair made the start succeed.
void SwitchPageBreak(bool on) {
  if (mEfiShellProtocol != nullptr) {
    if (on) {
      mEfiShellProtocol->EnablePageBreak();
    } else {
      mEfiShellProtocol->DisablePageBreak();
    }
    return;
  }
  if (mEfiShellEnvironment2 != nullptr) {
    if (on) {
      mEfiShellEnvironment2->EnablePageBreak(PageBreakStartRow, PageBreakAutoWrap);
    } else {
      mEfiShellEnvironment2->DisablePageBreak();
    }
  }
}

INTN CompareNoCase(const CHAR16* left, const CHAR16* right) {
  // A failed search is not remembered, so the next call tries again. While gBS is null the search
  // is skipped and StriCmp decides.
  if (mUnicodeCollation == nullptr && gBS != nullptr) {
    VOID* interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, &interface))) {
      mUnicodeCollation = static_cast<EFI_UNICODE_COLLATION_PROTOCOL*>(interface);
    }
  }
  if (mUnicodeCollation == nullptr) return StriCmp(left, right);
  // StriColl takes non-const strings although it only compares them, hence the casts.
  return mUnicodeCollation->StriColl(mUnicodeCollation, const_cast<CHAR16*>(left), const_cast<CHAR16*>(right));
}
