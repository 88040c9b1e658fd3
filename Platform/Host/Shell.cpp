// The UEFI Shell 2.0 and the older shell of the host platform: their protocols, the arguments they hand to
// the applications they start, and their page-break modes.
#include "Platform/Host/Shell.h"

#include <cstdio>
#include <type_traits>

namespace host {

namespace {

// Builds the function tables of two shell generations, publishes them in the protocol database and
// attaches argument records to the images being started. The Give methods build a record, install
// its address on the image and keep it in a map keyed by image; the Take methods uninstall it and
// then free it. Slots without an implementation get a typed stub. Page-break callbacks receive no
// object, so they reach their state through the two globals here, which name the shell constructed
// last.
Shell* gShell = nullptr;
// Kept apart from gShell, so each shell generation has its own page-break mode.
OlderShell* gOlderShell = nullptr;

// The answer of a slot the host shells do not implement, with exactly the slot's function type.
template <typename FUNCTION>
struct UNSUPPORTED;
// Splits a function-pointer type into result and parameters, so the stub matches the slot exactly,
// calling convention included. The primary template has no definition, so a slot of another kind
// fails to compile. Parameters are unnamed and ignored: a caller's output arguments stay
// untouched.
template <typename RESULT, typename... ARGUMENTS>
struct UNSUPPORTED<RESULT(EFIAPI*)(ARGUMENTS...)> {
  static RESULT EFIAPI Call(ARGUMENTS...) {
    ProtocolCallPoint();
    // The test compares types, not names. A slot returning EFI_STATUS answers EFI_UNSUPPORTED, one
    // returning a pointer answers null, one returning BOOLEAN answers FALSE, and a void slot
    // simply returns.
    if constexpr (std::is_same_v<RESULT, EFI_STATUS>) {
      return EFI_UNSUPPORTED;
    } else if constexpr (!std::is_void_v<RESULT>) {
      return RESULT{};
    }
  }
};

// Deduces the type from the slot itself, so the long lists below need no signatures and follow any
// change to the table's declaration.
template <typename FUNCTION>
void Unsupported(FUNCTION& slot) {
  slot = UNSUPPORTED<FUNCTION>::Call;
}

// Words must be in their final place before pointers are taken, because a short string keeps its
// characters inside the string object. Later changes to Words would leave Argv dangling. For two
// words, "app" and "-r", Argv gets two pointers, each to null-terminated text, with no null
// pointer after them.
void FillArguments(SHELL_ARGUMENTS& arguments, std::vector<std::u16string> words) {
  arguments.Words = std::move(words);
  arguments.Argv.clear();
  for (std::u16string& word : arguments.Words) arguments.Argv.push_back(word.data());
}

// Only prints: callers decide for themselves whether to go on. EFI_ERROR tests the top bit, so
// success and UEFI warning codes produce no output.
void Report(const char* what, EFI_STATUS status) {
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "host platform: %s failed (%llx)\n", what, static_cast<unsigned long long>(status));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// UEFI Shell 2.0.

Shell::Shell(Platform& platform) : platform_(platform) {
  // Set before the install below, since whoever finds the protocol may call the static callbacks
  // at once.
  gShell = this;
  // Each unimplemented slot gets a stub, so a call through it returns an answer instead of jumping
  // through a null pointer.
  Unsupported(protocol_.Execute);
  Unsupported(protocol_.GetEnv);
  Unsupported(protocol_.SetEnv);
  Unsupported(protocol_.GetAlias);
  Unsupported(protocol_.SetAlias);
  Unsupported(protocol_.GetHelpText);
  Unsupported(protocol_.GetDevicePathFromMap);
  Unsupported(protocol_.GetMapFromDevicePath);
  Unsupported(protocol_.GetDevicePathFromFilePath);
  Unsupported(protocol_.GetFilePathFromDevicePath);
  Unsupported(protocol_.SetMap);
  Unsupported(protocol_.GetCurDir);
  Unsupported(protocol_.SetCurDir);
  Unsupported(protocol_.OpenFileList);
  Unsupported(protocol_.FreeFileList);
  Unsupported(protocol_.RemoveDupInFileList);
  Unsupported(protocol_.BatchIsActive);
  Unsupported(protocol_.IsRootShell);
  // The three page-break slots are the ones with real behavior in this table.
  protocol_.EnablePageBreak = EnablePageBreak;
  protocol_.DisablePageBreak = DisablePageBreak;
  protocol_.GetPageBreak = GetPageBreak;
  Unsupported(protocol_.GetDeviceName);
  Unsupported(protocol_.GetFileInfo);
  Unsupported(protocol_.SetFileInfo);
  Unsupported(protocol_.OpenFileByName);
  Unsupported(protocol_.CloseFile);
  Unsupported(protocol_.CreateFile);
  Unsupported(protocol_.ReadFile);
  Unsupported(protocol_.WriteFile);
  Unsupported(protocol_.DeleteFile);
  Unsupported(protocol_.DeleteFileByName);
  Unsupported(protocol_.GetFilePosition);
  Unsupported(protocol_.SetFilePosition);
  Unsupported(protocol_.FlushFile);
  Unsupported(protocol_.FindFiles);
  Unsupported(protocol_.FindFilesInDir);
  Unsupported(protocol_.GetFileSize);
  Unsupported(protocol_.OpenRoot);
  Unsupported(protocol_.OpenRootByHandle);
  // A data member rather than a function slot, so it takes a plain null instead of a stub.
  protocol_.ExecutionBreak = nullptr;
  protocol_.MajorVersion = EFI_SHELL_MAJOR_VERSION;
  protocol_.MinorVersion = EFI_SHELL_MINOR_VERSION;
  Unsupported(protocol_.RegisterGuidName);
  Unsupported(protocol_.GetGuidName);
  Unsupported(protocol_.GetGuidFromName);
  Unsupported(protocol_.GetEnvEx);
  // The database receives the address of protocol_ itself, so the table must be complete by now
  // and this object must not move while installed. A constructor has no status to return, hence
  // the report.
  Report("installing the shell protocol", platform_.Protocols().InstallProtocolInterface(
                                              &handle_, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_));
}

// Each pass erases the first map entry, so the loop ends when the map is empty. The key is passed
// by value and stays usable after its entry is erased.
Shell::~Shell() {
  while (!parameters_.empty()) TakeParameters(parameters_.begin()->first);
  // Uninstalled here, while protocol_ still exists, because the database holds a pointer to it.
  if (handle_ != nullptr) {
    (void)platform_.Protocols().UninstallProtocolInterface(handle_, &gEfiShellProtocolGuid, &protocol_);
  }
  // If a newer Shell has taken over the global, destroying this one must not disconnect it.
  if (gShell == this) gShell = nullptr;
}

// Returns a pointer owned by parameters_, valid until TakeParameters for that image, another
// GiveParameters for it, or the shell's destruction. A failed install returns null.
EFI_SHELL_PARAMETERS_PROTOCOL* Shell::GiveParameters(EFI_HANDLE image, std::vector<std::u16string> words) {
  // An earlier record must go first: UEFI refuses the same protocol twice on one handle, and
  // overwriting the map entry would free a record still installed. If the new install then fails,
  // the image is left with no parameters.
  TakeParameters(image);
  auto parameters = std::make_unique<PARAMETERS>();
  FillArguments(parameters->Arguments, std::move(words));
  // Taken after FillArguments, when Argv has stopped growing; a reallocation would invalidate this
  // pointer.
  parameters->Protocol.Argv = parameters->Arguments.Argv.data();
  parameters->Protocol.Argc = parameters->Arguments.Argv.size();
  // Passes the address of the local copy, so a handle written back by the install becomes the map
  // key below but does not reach the caller.
  EFI_STATUS status = platform_.Protocols().InstallProtocolInterface(&image, &gEfiShellParametersProtocolGuid,
                                                                     EFI_NATIVE_INTERFACE, &parameters->Protocol);
  Report("installing the shell parameters protocol", status);
  if (EFI_ERROR(status)) return nullptr;
  EFI_SHELL_PARAMETERS_PROTOCOL* protocol = &parameters->Protocol;
  // Moves only the owning pointer. The record stays where it is on the heap, so the installed
  // address remains valid.
  parameters_[image] = std::move(parameters);
  return protocol;
}

// Does nothing for an image without parameters, which lets GiveParameters call it unconditionally.
// The uninstall comes before the erase because the erase frees the memory the database points to.
void Shell::TakeParameters(EFI_HANDLE image) {
  auto found = parameters_.find(image);
  if (found == parameters_.end()) return;
  (void)platform_.Protocols().UninstallProtocolInterface(image, &gEfiShellParametersProtocolGuid,
                                                         &found->second->Protocol);
  parameters_.erase(found);
}

VOID EFIAPI Shell::EnablePageBreak() {
  ProtocolCallPoint();
  if (gShell == nullptr) return;
  gShell->pageBreak_ = true;
  // Counts calls, not changes of mode: enabling twice in a row adds two.
  ++gShell->switches_;
}

VOID EFIAPI Shell::DisablePageBreak() {
  ProtocolCallPoint();
  if (gShell == nullptr) return;
  gShell->pageBreak_ = false;
  ++gShell->switches_;
}

BOOLEAN EFIAPI Shell::GetPageBreak() {
  ProtocolCallPoint();
  // The && binds tighter than the ?:, so a missing shell gives FALSE without reading pageBreak_.
  return gShell != nullptr && gShell->pageBreak_ ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------------------------
// The older shell.

OlderShell::OlderShell(Platform& platform, bool installEnvironment) : platform_(platform) {
  gOlderShell = this;
  // Filled even when it will not be installed.
  FillEnvironment(&environment_, true);
  // Stopping here leaves handle_ as it was, and the destructor skips the uninstall when it is
  // null. The page-break callbacks still work through environments given to single images, since
  // gOlderShell is already set.
  if (!installEnvironment) return;
  Report("installing the older shell's environment",
         platform_.Protocols().InstallProtocolInterface(&handle_, &gEfiShellEnvironment2Guid, EFI_NATIVE_INTERFACE,
                                                        &environment_));
}

// Removes what was put on images first, then the shell's own environment; the Take calls shrink
// their maps until both loops end.
OlderShell::~OlderShell() {
  while (!interfaces_.empty()) TakeInterface(interfaces_.begin()->first);
  while (!imageEnvironments_.empty()) TakeEnvironment(imageEnvironments_.begin()->first);
  if (handle_ != nullptr) {
    (void)platform_.Protocols().UninstallProtocolInterface(handle_, &gEfiShellEnvironment2Guid, &environment_);
  }
  if (gOlderShell == this) gOlderShell = nullptr;
}

// Shared by the shell's own environment and those of single images. Clearing the whole structure
// first gives members not assigned below a zero value, so it must precede the slot assignments.
void OlderShell::FillEnvironment(EFI_SHELL_ENVIRONMENT2* environment, bool extended) {
  *environment = {};
  Unsupported(environment->Execute);
  Unsupported(environment->GetEnv);
  Unsupported(environment->GetMap);
  Unsupported(environment->AddCmd);
  Unsupported(environment->AddProt);
  Unsupported(environment->GetProt);
  Unsupported(environment->CurDir);
  Unsupported(environment->FileMetaArg);
  Unsupported(environment->FreeFileList);
  Unsupported(environment->NewShell);
  Unsupported(environment->BatchIsActive);
  Unsupported(environment->FreeResources);
  // Another GUID in the extension's place marks an environment without the extension.
  environment->SESGuid = extended ? gEfiShellEnvironment2ExtGuid : gEfiShellEnvironment2Guid;
  // From here on the slots are filled whatever the value of extended; the two kinds of environment
  // differ only in SESGuid.
  environment->MajorVersion = EFI_NSHELL_MAJOR_VERSION;
  environment->MinorVersion = EFI_NSHELL_MINOR_VERSION;
  // Every environment points to the same static functions, so a page-break change made through one
  // image's environment shows in all of them.
  environment->EnablePageBreak = EnablePageBreak;
  environment->DisablePageBreak = DisablePageBreak;
  environment->GetPageBreak = GetPageBreak;
  Unsupported(environment->SetKeyFilter);
  Unsupported(environment->GetKeyFilter);
  Unsupported(environment->GetExecutionBreak);
  Unsupported(environment->IncrementShellNestingLevel);
  Unsupported(environment->DecrementShellNestingLevel);
  Unsupported(environment->IsRootShell);
  Unsupported(environment->CloseConsoleProxy);
  // The enumerators are nested tables of function pointers, so their slots need stubs one by one
  // too.
  Unsupported(environment->HandleEnumerator.Init);
  Unsupported(environment->HandleEnumerator.Next);
  Unsupported(environment->HandleEnumerator.Skip);
  Unsupported(environment->HandleEnumerator.Reset);
  Unsupported(environment->HandleEnumerator.Close);
  Unsupported(environment->HandleEnumerator.GetNum);
  Unsupported(environment->ProtocolInfoEnumerator.Init);
  Unsupported(environment->ProtocolInfoEnumerator.Next);
  Unsupported(environment->ProtocolInfoEnumerator.Skip);
  Unsupported(environment->ProtocolInfoEnumerator.Reset);
  Unsupported(environment->GetDeviceName);
  Unsupported(environment->GetShellMode);
  Unsupported(environment->NameToPath);
  Unsupported(environment->GetFsName);
  Unsupported(environment->FileMetaArgNoWildCard);
  Unsupported(environment->DelDupFileArg);
  Unsupported(environment->GetFsDevicePath);
}

// Works like GiveParameters, with the older protocol and its own map, so an image can hold both
// kinds of arguments at once. The result belongs to interfaces_ and is null if the install fails.
EFI_SHELL_INTERFACE* OlderShell::GiveInterface(EFI_HANDLE image, std::vector<std::u16string> words) {
  TakeInterface(image);
  auto interface = std::make_unique<INTERFACE>();
  FillArguments(interface->Arguments, std::move(words));
  interface->Protocol.ImageHandle = image;
  // The handle need not be a loaded image; for any other handle Info is null.
  interface->Protocol.Info = platform_.Images().IsImage(image) ? platform_.Images().LoadedImage(image) : nullptr;
  interface->Protocol.Argv = interface->Arguments.Argv.data();
  interface->Protocol.Argc = interface->Arguments.Argv.size();
  interface->Protocol.EchoOn = TRUE;
  EFI_STATUS status = platform_.Protocols().InstallProtocolInterface(&image, &gEfiShellInterfaceGuid,
                                                                     EFI_NATIVE_INTERFACE, &interface->Protocol);
  Report("installing the older shell's interface", status);
  if (EFI_ERROR(status)) return nullptr;
  EFI_SHELL_INTERFACE* protocol = &interface->Protocol;
  interfaces_[image] = std::move(interface);
  return protocol;
}

// Safe to repeat: once the entry is erased, a second call finds nothing and returns.
void OlderShell::TakeInterface(EFI_HANDLE image) {
  auto found = interfaces_.find(image);
  if (found == interfaces_.end()) return;
  (void)platform_.Protocols().UninstallProtocolInterface(image, &gEfiShellInterfaceGuid, &found->second->Protocol);
  interfaces_.erase(found);
}

// Puts an environment on the image's own handle, separate from the one the constructor may
// install. Passing false for extended gives the image an environment that does not announce the
// extension.
EFI_SHELL_ENVIRONMENT2* OlderShell::GiveEnvironment(EFI_HANDLE image, bool extended) {
  TakeEnvironment(image);
  auto environment = std::make_unique<EFI_SHELL_ENVIRONMENT2>();
  FillEnvironment(environment.get(), extended);
  EFI_STATUS status = platform_.Protocols().InstallProtocolInterface(&image, &gEfiShellEnvironment2Guid,
                                                                     EFI_NATIVE_INTERFACE, environment.get());
  Report("installing an environment on an image", status);
  if (EFI_ERROR(status)) return nullptr;
  // Read before the move on the next line, which leaves environment empty.
  EFI_SHELL_ENVIRONMENT2* protocol = environment.get();
  imageEnvironments_[image] = std::move(environment);
  return protocol;
}

// Looks up by image, so the shell's own environment_, which is not in this map, is never removed
// here.
void OlderShell::TakeEnvironment(EFI_HANDLE image) {
  auto found = imageEnvironments_.find(image);
  if (found == imageEnvironments_.end()) return;
  (void)platform_.Protocols().UninstallProtocolInterface(image, &gEfiShellEnvironment2Guid, found->second.get());
  imageEnvironments_.erase(found);
}

VOID EFIAPI OlderShell::EnablePageBreak(INT32 startRow, BOOLEAN autoWrap) {
  ProtocolCallPoint();
  if (gOlderShell == nullptr) return;
  gOlderShell->pageBreak_ = true;
  gOlderShell->startRow_ = startRow;
  // Any nonzero BOOLEAN counts as true: 2 is stored as true, like 1.
  gOlderShell->autoWrap_ = autoWrap != FALSE;
}

VOID EFIAPI OlderShell::DisablePageBreak() {
  ProtocolCallPoint();
  // Leaves startRow_ and autoWrap_ as the last enable set them.
  if (gOlderShell != nullptr) gOlderShell->pageBreak_ = false;
}

// Reports only on or off; the row and wrap settings are not visible through this call.
BOOLEAN EFIAPI OlderShell::GetPageBreak() {
  ProtocolCallPoint();
  return gOlderShell != nullptr && gOlderShell->pageBreak_ ? TRUE : FALSE;
}

}  // namespace host
