// The shells of the host platform, as the applications they start see them: the UEFI Shell 2.0 (the
// shell protocol on the shell's own handle, and the shell parameters protocol on each application's image
// handle) and the older shell (its environment on the shell's handle, and its interface on each
// application's image handle). Each keeps a page-break mode that applications switch.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Host/Platform.h"
#include "Uefi/Shell.h"

namespace host {

// The words of one command line, kept alive with the argument vector that points into them.
struct SHELL_ARGUMENTS {
  std::vector<std::u16string> Words;
  std::vector<CHAR16*> Argv;  // Words.size() pointers
};

class Shell : public Component {
 public:
  // Installs EFI_SHELL_PROTOCOL on the shell's own handle. One at a time per process (the protocol's
  // functions take no This).
  explicit Shell(Platform& platform);
  ~Shell() override;

  EFI_SHELL_PROTOCOL* Protocol() { return &protocol_; }
  EFI_HANDLE Handle() const { return handle_; }

  // What the shell does when it starts an application: puts EFI_SHELL_PARAMETERS_PROTOCOL with these words
  // (the command first) on the image handle. Replaces the image's earlier parameters.
  EFI_SHELL_PARAMETERS_PROTOCOL* GiveParameters(EFI_HANDLE image, std::vector<std::u16string> words);
  // Takes them off again (as the shell does when the application returns).
  void TakeParameters(EFI_HANDLE image);

  bool PageBreak() const { return pageBreak_; }
  // Calls of EnablePageBreak and DisablePageBreak so far.
  UINTN PageBreakSwitches() const { return switches_; }

 private:
  static VOID EFIAPI EnablePageBreak();
  static VOID EFIAPI DisablePageBreak();
  static BOOLEAN EFIAPI GetPageBreak();

  struct PARAMETERS {
    SHELL_ARGUMENTS Arguments;
    EFI_SHELL_PARAMETERS_PROTOCOL Protocol = {};
  };

  Platform& platform_;
  EFI_SHELL_PROTOCOL protocol_ = {};
  EFI_HANDLE handle_ = nullptr;
  bool pageBreak_ = false;
  UINTN switches_ = 0;
  std::map<EFI_HANDLE, std::unique_ptr<PARAMETERS>> parameters_;
};

class OlderShell : public Component {
 public:
  // Installs the older shell's environment (with the extension GUID) on the shell's own handle, unless
  // installEnvironment is false (a shell whose only environments are those given to images).
  explicit OlderShell(Platform& platform, bool installEnvironment = true);
  ~OlderShell() override;

  EFI_SHELL_ENVIRONMENT2* Environment() { return &environment_; }
  EFI_HANDLE Handle() const { return handle_; }

  // Puts the older shell's interface with these words on the image handle.
  EFI_SHELL_INTERFACE* GiveInterface(EFI_HANDLE image, std::vector<std::u16string> words);
  void TakeInterface(EFI_HANDLE image);
  // Also installs an environment on the image handle itself, with the extension GUID or, when
  // extended is false, with another GUID in its place (an environment that must not be taken).
  EFI_SHELL_ENVIRONMENT2* GiveEnvironment(EFI_HANDLE image, bool extended);
  void TakeEnvironment(EFI_HANDLE image);

  bool PageBreak() const { return pageBreak_; }
  INT32 PageBreakStartRow() const { return startRow_; }
  bool PageBreakAutoWrap() const { return autoWrap_; }

 private:
  static VOID EFIAPI EnablePageBreak(INT32 startRow, BOOLEAN autoWrap);
  static VOID EFIAPI DisablePageBreak();
  static BOOLEAN EFIAPI GetPageBreak();
  void FillEnvironment(EFI_SHELL_ENVIRONMENT2* environment, bool extended);

  struct INTERFACE {
    SHELL_ARGUMENTS Arguments;
    EFI_SHELL_INTERFACE Protocol = {};
  };

  Platform& platform_;
  EFI_SHELL_ENVIRONMENT2 environment_ = {};
  EFI_HANDLE handle_ = nullptr;
  bool pageBreak_ = false;
  INT32 startRow_ = 0;
  bool autoWrap_ = false;
  std::map<EFI_HANDLE, std::unique_ptr<INTERFACE>> interfaces_;
  std::map<EFI_HANDLE, std::unique_ptr<EFI_SHELL_ENVIRONMENT2>> imageEnvironments_;
};

}  // namespace host
