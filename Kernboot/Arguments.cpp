// Kernboot's two argument parsers: the boot manager's load-option text and the shell's argument vector.
#include "Kernboot/Arguments.h"

#include "Kernboot/Messages.h"
#include "ShellArgs/CommandLine.h"
#include "ShellArgs/ShellLibrary.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/Settings.h"
#include "Support/String.h"
#include "Uefi/LoadedImage.h"

namespace {

// The shell's flags, each followed by one value.
constexpr PARAM_DEFINITION mShellParameters[] = {
    {u"-f", KindOneValue},
    {u"-d", KindOneValue},
    {u"-c", KindOneValue},
    {u"-a", KindOneValue},
    {nullptr, KindEnd},
};

// Takes ownership of value and frees what the field held, so a repeated flag keeps its last value
// without a leak. Fields start out null, so PoolFree is regularly handed null here.
void Replace(CHAR16** field, CHAR16* value) {
  PoolFree(*field);
  *field = value;
}

// Overwrites without freeing, because the caller's record may be uninitialised. A record still
// holding strings must go through FreeBootArguments first or they leak.
void Clear(BOOT_ARGUMENTS* arguments) {
  arguments->KernelPath = nullptr;
  arguments->FdtPath = nullptr;
  arguments->InitrdPath = nullptr;
  arguments->CommandLine = nullptr;
  arguments->MachineNumber = NoMachineNumber;
}

// The next token of the load options; an empty token ("") that more text follows is passed over, so what
// comes after it is still parsed. EFI_NOT_FOUND only at the end of the text.
[[nodiscard]] EFI_STATUS NextToken(const CHAR16** cursor, CHAR16** token) {
  for (;;) {
    EFI_STATUS status = NextArgumentToken(cursor, token);
    if (status != EFI_NOT_FOUND || **cursor == 0) return status;
  }
}

// The load-option flags and their values, after the kernel path.
[[nodiscard]] EFI_STATUS ParseLoadOptionFlags(const CHAR16* cursor, BOOT_ARGUMENTS* arguments) {
  bool deviceTreeGiven = false;
  bool atagGiven = false;
  for (;;) {
    CHAR16* flag = nullptr;
    EFI_STATUS status = NextToken(&cursor, &flag);
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    ScopeExit releaseFlag([&] { PoolFree(flag); });
    if (!IsSwitchToken(flag)) {
      PrintMessage(nullptr, MessageInvalidFlag, static_cast<UINTN>(flag[0]), static_cast<UINTN>(flag[1]));
      return EFI_INVALID_PARAMETER;
    }
    const CHAR16 letter = flag[1];
    CHAR16* value = nullptr;
    status = NextToken(&cursor, &value);
    if (status == EFI_NOT_FOUND || (!EFI_ERROR(status) && IsSwitchToken(value))) {
      PoolFree(value);
      PrintMessage(nullptr, MessageMissingValue, static_cast<UINTN>(letter));
      return EFI_INVALID_PARAMETER;
    }
    if (EFI_ERROR(status)) return status;
    switch (letter) {
      case 'a':
        if (deviceTreeGiven) {
          PoolFree(value);
          PrintMessage(nullptr, MessageAtagAndFdt);
          return EFI_INVALID_PARAMETER;
        }
        arguments->MachineNumber = StrDecimalToUintn(value);
        PoolFree(value);
        atagGiven = true;
        break;
      case 'c':
        Replace(&arguments->CommandLine, value);
        break;
      case 'd':
        Replace(&arguments->FdtPath, value);
        if (atagGiven) {
          PrintMessage(nullptr, MessageAtagAndFdt);
          return EFI_INVALID_PARAMETER;
        }
        deviceTreeGiven = true;
        break;
      case 'f':
        Replace(&arguments->InitrdPath, value);
        break;
      default:
        PoolFree(value);
        PrintMessage(nullptr, MessageInvalidFlag, static_cast<UINTN>('-'), static_cast<UINTN>(letter));
        return EFI_INVALID_PARAMETER;
    }
  }
}

}  // namespace

// Exactly two characters: "-a" and "--" qualify, "-" and "-ab" do not. The tests run left to
// right, so nothing past the terminator is read.
bool IsSwitchToken(const CHAR16* token) { return token != nullptr && token[0] == '-' && token[1] != 0 && token[2] == 0; }

// On success the caller owns *token and must free it. On failure *token is untouched; *cursor
// advances except when the allocation fails.
EFI_STATUS NextArgumentToken(const CHAR16** cursor, CHAR16** token) {
  const CHAR16* at = *cursor;
  while (*at == ' ') ++at;
  // Sized for all the remaining text, which suffices because quotes and carets are only ever
  // dropped: a token is never longer than its source.
  auto* copy = static_cast<CHAR16*>(PoolAlloc(StrSize(at)));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN length = 0;
  bool quoted = false;
  bool literal = false;
  // The end test comes first: a '^' before a space outside quotes does not keep the token going.
  for (; *at != 0 && (quoted || *at != ' '); ++at) {
    // The character after a caret is copied as it is, so ^" gives a quote and ^^ a caret. Quotes
    // may also open mid-token: a"b c"d becomes ab cd. An unclosed quote runs to the end of the
    // text.
    if (literal) {
      copy[length++] = *at;
      literal = false;
    } else if (*at == '^') {
      literal = true;
    } else if (*at == '"') {
      quoted = !quoted;
    } else {
      copy[length++] = *at;
    }
  }
  *cursor = at;
  // Covers both the end of the text and an empty token such as ""; the caller tells them apart by
  // the character at the cursor.
  if (length == 0) {
    PoolFree(copy);
    return EFI_NOT_FOUND;
  }
  copy[length] = 0;
  *token = copy;
  return EFI_SUCCESS;
}

// Leaves the fields null, so a second call does no harm. MachineNumber is not touched; the parsers
// reset it themselves on failure.
void FreeBootArguments(BOOT_ARGUMENTS* arguments) {
  Replace(&arguments->KernelPath, nullptr);
  Replace(&arguments->FdtPath, nullptr);
  Replace(&arguments->InitrdPath, nullptr);
  Replace(&arguments->CommandLine, nullptr);
}

EFI_STATUS ParseLoadOptionText(const VOID* loadOptions, UINT32 loadOptionsSize, BOOT_ARGUMENTS* arguments) {
  Clear(arguments);
  // Load options are data: a boot option's optional data need not be terminated, nor of even size. Parse a
  // terminated copy of the whole characters.
  const UINTN characters = loadOptionsSize / sizeof(CHAR16);
  // A size of 1 byte also counts as empty, since it holds no whole character.
  if (loadOptions == nullptr || characters == 0) {
    PrintUsage(nullptr);
    return EFI_INVALID_PARAMETER;
  }
  // The string routines hold strings to MaximumUnicodeStringLength characters (an invariant): longer load
  // options are refused here rather than reach that check.
  if (characters >= MaximumUnicodeStringLength) {
    PrintUsage(nullptr);
    return EFI_INVALID_PARAMETER;
  }
  // The extra zeroed element is the terminator: 7 bytes of options give 3 characters and a buffer
  // of 4.
  auto* text = PoolAllocZeroArray<CHAR16>(characters + 1);
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeExit releaseText([&] { PoolFree(text); });
  MemCopy(text, loadOptions, characters * sizeof(CHAR16));

  const CHAR16* cursor = text;
  CHAR16* kernel = nullptr;
  EFI_STATUS status = NextToken(&cursor, &kernel);
  if (status == EFI_NOT_FOUND) {
    PrintUsage(nullptr);
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(status)) return status;
  // The kernel path has to come first; a switch in its place means that it was left out.
  if (IsSwitchToken(kernel)) {
    PoolFree(kernel);
    PrintMessage(nullptr, MessageNoKernelPath);
    return EFI_NOT_FOUND;
  }
  arguments->KernelPath = kernel;
  status = ParseLoadOptionFlags(cursor, arguments);
  // Flags parsed before the error may already have filled fields, so everything is released, the
  // kernel path included, and the caller gets an empty record.
  if (EFI_ERROR(status)) {
    FreeBootArguments(arguments);
    arguments->MachineNumber = NoMachineNumber;
  }
  return status;
}

EFI_STATUS ParseLoadOptionArguments(BOOT_ARGUMENTS* arguments) {
  // Needed although ParseLoadOptionText clears too: the failure return below never gets that far.
  Clear(arguments);
  EFI_LOADED_IMAGE_PROTOCOL* loadedImage = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(gImageHandle, const_cast<EFI_GUID*>(&gEfiLoadedImageProtocolGuid),
                                          reinterpret_cast<VOID**>(&loadedImage));
  if (EFI_ERROR(status) || loadedImage == nullptr) {
    PrintUsage(nullptr);
    return EFI_INVALID_PARAMETER;
  }
  return ParseLoadOptionText(loadedImage->LoadOptions, loadedImage->LoadOptionsSize, arguments);
}

EFI_STATUS ParseShellArguments(BOOT_ARGUMENTS* arguments) {
  Clear(arguments);
  if (EFI_ERROR(ShellLibraryEnsureStarted())) return EFI_ABORTED;

  LIST_LINK* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS status = ParseCommandLine(mShellParameters, &package, &problem, true, false);
  if (EFI_ERROR(status)) {
    if (problem != nullptr) {
      PrintMessage(nullptr, MessageInvalidParameter, problem);
      PoolFree(problem);
    }
    return status;
  }
  // The values looked up below belong to the package and are freed with it, which is why they are
  // copied into arguments.
  ScopeExit releasePackage([&] { FreeParsedList(package); });
  // Position 0 is the command's own name and position 1 the kernel path, so exactly one path must
  // be given.
  if (GetPositionalCount(package) != 2) {
    PrintUsage(nullptr);
    return EFI_INVALID_PARAMETER;
  }

  // Armed before the first field is filled, so each failure return from here on frees the copies
  // made so far.
  ScopeExit undo([&] {
    FreeBootArguments(arguments);
    arguments->MachineNumber = NoMachineNumber;
  });
  if (const CHAR16* machine = GetParsedValue(package, u"-a"); machine != nullptr) {
    if (GetParsedFlag(package, u"-d")) {
      PrintMessage(nullptr, MessageAtagAndFdt);
      return EFI_OUT_OF_RESOURCES;
    }
    arguments->MachineNumber = StrDecimalToUintn(machine);
  }
  // Each copy of a value that is present must succeed.
  const auto copy = [](const CHAR16* value, CHAR16** field) {
    // An absent option is no failure; its field stays null from Clear. Only a failed duplication
    // returns false, which stops the chain below.
    if (value == nullptr) return true;
    *field = StrDuplicate(value);
    return *field != nullptr;
  };
  if (!copy(GetPositional(package, 1), &arguments->KernelPath) ||
      !copy(GetParsedValue(package, u"-d"), &arguments->FdtPath) ||
      !copy(GetParsedValue(package, u"-f"), &arguments->InitrdPath)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (const CHAR16* commandLine = GetParsedValue(package, u"-c"); commandLine != nullptr) {
    UINTN length = StrLen(commandLine);
    // A value the shell left in its double quotes loses them.
    if (length >= 2 && commandLine[0] == '"' && commandLine[length - 1] == '"') {
      ++commandLine;
      length -= 2;
    }
    arguments->CommandLine = PoolAllocZeroArray<CHAR16>(length + 1);
    if (arguments->CommandLine == nullptr) return EFI_OUT_OF_RESOURCES;
    MemCopy(arguments->CommandLine, commandLine, length * sizeof(CHAR16));
  }
  // Must stay after the last step that can fail; from here the caller owns the strings. The
  // package is still freed on return.
  undo.Dismiss();
  return EFI_SUCCESS;
}
