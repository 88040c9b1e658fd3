// The HII services located at start, package lists, and strings and languages by id.
#include "Support/Hii.h"

#include "Support/Debug.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/String.h"
#include "Uefi/SystemTable.h"

namespace {

// Registers package lists and reads and writes their strings through protocol pointers that
// HiiServicesLocate fills and HiiServicesForget clears. Locating has to come first, as the other
// functions work from these shared pointers. A string read goes from the list's languages, through
// BestLanguagePick, to the firmware's text in the chosen language. Variable-sized data is fetched
// in two calls, one for the size and one into a zeroed buffer with room for a terminator. Returned
// text is pool memory that the caller frees.
constinit EFI_HII_STRING_PROTOCOL* mHiiString = nullptr;
constinit EFI_HII_DATABASE_PROTOCOL* mHiiDatabase = nullptr;
constinit EFI_HII_CONFIG_ROUTING_PROTOCOL* mHiiConfigRouting = nullptr;
constinit EFI_HII_FONT_PROTOCOL* mHiiFont = nullptr;
constinit EFI_HII_IMAGE_PROTOCOL* mHiiImage = nullptr;

// The service writes through a VOID**, so a local takes the result and is cast afterwards. Failure
// stores nullptr, replacing any pointer from an earlier call.
template <typename PROTOCOL>
EFI_STATUS Locate(const EFI_GUID& guid, PROTOCOL** protocol) {
  VOID* interface = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&guid, nullptr, &interface);
  *protocol = EFI_ERROR(status) ? nullptr : static_cast<PROTOCOL*>(interface);
  return status;
}

// The package list header and the end package around the packages.
constexpr UINTN PackageListHeaderSize = 20;
constexpr UINTN EndPackageSize = 4;

// The length of one ';'-separated entry starting at text.
UINTN EntryLength(const CHAR8* text) {
  UINTN length = 0;
  while (text[length] != '\0' && text[length] != ';') ++length;
  return length;
}

// The supported entry that begins with the first length characters of candidate, or nullptr.
const CHAR8* FindSupported(const CHAR8* supported, const CHAR8* candidate, UINTN length, UINTN* entryLength) {
  // Entries are tried in list order and the first match wins: in "en-US;en-GB" the candidate "en"
  // picks "en-US". *entryLength is written only on a match.
  for (const CHAR8* entry = supported; *entry != '\0';) {
    const UINTN size = EntryLength(entry);
    if (size >= length && size != 0 && AsciiStrniCmp(entry, candidate, length) == 0) {
      *entryLength = size;
      return entry;
    }
    entry += size;
    if (*entry == ';') ++entry;
  }
  return nullptr;
}

// A zero-filled pool buffer of size bytes plus room for a CHAR16 terminator the firmware may not write.
VOID* AllocateWithTerminator(UINTN size) {
  UINTN total = 0;
  if (__builtin_add_overflow(size, sizeof(CHAR16), &total)) return nullptr;
  return PoolAllocZero(total);
}

// A global variable read into new memory that always ends in a terminator, or nullptr when it is absent.
CHAR8* GlobalVariableGet(const CHAR16* name) {
  // A size of 0 asks for the needed size. Only EFI_BUFFER_TOO_SMALL says there is data to read; an
  // absent variable gives another status and so nullptr.
  UINTN size = 0;
  EFI_STATUS status = gRT->GetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
                                       nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto* value = static_cast<CHAR8*>(AllocateWithTerminator(size));
  if (value == nullptr) return nullptr;
  // size is still the variable's own size, so the firmware is not offered the two extra zero bytes
  // and the text stays terminated. The variable can change between the calls, so this one can fail
  // too.
  status = gRT->GetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid), nullptr,
                            &size, value);
  if (EFI_ERROR(status)) {
    PoolFree(value);
    return nullptr;
  }
  return value;
}

}  // namespace

void HiiServicesLocate() {
  // Where assertions are compiled out, a missing protocol just leaves its pointer null, and the
  // string lookups below then return nullptr or 0.
  EFI_STATUS status = Locate(gEfiHiiStringProtocolGuid, &mHiiString);
  ASSERT_EFI_ERROR(status);
  status = Locate(gEfiHiiDatabaseProtocolGuid, &mHiiDatabase);
  ASSERT_EFI_ERROR(status);
  status = Locate(gEfiHiiConfigRoutingProtocolGuid, &mHiiConfigRouting);
  ASSERT_EFI_ERROR(status);
  (void)Locate(gEfiHiiFontProtocolGuid, &mHiiFont);
  (void)Locate(gEfiHiiImageProtocolGuid, &mHiiImage);
}

void HiiServicesForget() {
  // Nothing is unregistered here. Package lists must be removed first, since HiiPackageListRemove
  // needs the database pointer.
  mHiiString = nullptr;
  mHiiDatabase = nullptr;
  mHiiConfigRouting = nullptr;
  mHiiFont = nullptr;
  mHiiImage = nullptr;
  HiiBrowserForget();
}

EFI_HII_STRING_PROTOCOL* HiiStringProtocol() { return mHiiString; }
EFI_HII_DATABASE_PROTOCOL* HiiDatabaseProtocol() { return mHiiDatabase; }
EFI_HII_CONFIG_ROUTING_PROTOCOL* HiiConfigRoutingProtocol() { return mHiiConfigRouting; }
EFI_HII_FONT_PROTOCOL* HiiFontProtocol() { return mHiiFont; }
EFI_HII_IMAGE_PROTOCOL* HiiImageProtocol() { return mHiiImage; }

EFI_HII_HANDLE HiiPackageListAdd(const EFI_GUID* packageListGuid, EFI_HANDLE deviceHandle, ...) {
  ASSERT(packageListGuid != nullptr);
  if (mHiiDatabase == nullptr) return nullptr;
  // First pass: the packages' total size. An array shorter than its own length word holds nothing.
  UINTN total = 0;
  VA_LIST arguments;
  VA_START(arguments, deviceHandle);
  for (const UINT8* array = VA_ARG(arguments, const UINT8*); array != nullptr; array = VA_ARG(arguments, const UINT8*)) {
    UINT32 length = 0;
    // Copied out because the array need not be aligned for a UINT32.
    MemCopy(&length, array, sizeof(length));
    if (length > sizeof(UINT32)) total += length - sizeof(UINT32);
  }
  VA_END(arguments);
  // The list length is stored in 32 bits, so the 24 bytes of header and end package must still
  // fit. Arrays with length words 104 and 54 give total 150 and listSize 174.
  if (total == 0 || total > 0xFFFFFFFF - PackageListHeaderSize - EndPackageSize) return nullptr;

  const UINTN listSize = total + PackageListHeaderSize + EndPackageSize;
  auto* list = static_cast<UINT8*>(PoolAllocZero(listSize));
  if (list == nullptr) return nullptr;
  EFI_HII_PACKAGE_LIST_HEADER header = {*packageListGuid, static_cast<UINT32>(listSize)};
  MemCopy(list, &header, PackageListHeaderSize);
  UINT8* at = list + PackageListHeaderSize;
  VA_START(arguments, deviceHandle);
  for (const UINT8* array = VA_ARG(arguments, const UINT8*); array != nullptr; array = VA_ARG(arguments, const UINT8*)) {
    UINT32 length = 0;
    MemCopy(&length, array, sizeof(length));
    // Must skip the same arrays as the first pass. Otherwise length - 4 would wrap for a short one
    // and the copy would run past the list.
    if (length <= sizeof(UINT32)) continue;
    MemCopy(at, array + sizeof(UINT32), length - sizeof(UINT32));
    at += length - sizeof(UINT32);
  }
  VA_END(arguments);
  const EFI_HII_PACKAGE_HEADER end = {static_cast<UINT32>(EndPackageSize), EFI_HII_PACKAGE_END};
  MemCopy(at, &end, sizeof(end));

  EFI_HII_HANDLE handle = nullptr;
  EFI_STATUS status = mHiiDatabase->NewPackageList(
      mHiiDatabase, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list), deviceHandle, &handle);
  PoolFree(list);
  return EFI_ERROR(status) ? nullptr : handle;
}

void HiiPackageListRemove(EFI_HII_HANDLE handle) {
  ASSERT(mHiiDatabase != nullptr);
  EFI_STATUS status = mHiiDatabase->RemovePackageList(mHiiDatabase, handle);
  ASSERT_EFI_ERROR(status);
}

CHAR8* HiiLanguagesGet(EFI_HII_HANDLE handle) {
  if (mHiiString == nullptr || handle == nullptr) return nullptr;
  UINTN size = 0;
  EFI_STATUS status = mHiiString->GetLanguages(mHiiString, handle, nullptr, &size);
  if (status != EFI_BUFFER_TOO_SMALL) return nullptr;
  // Some firmware leaves the size alone on success and relies on the terminator: always leave room for one.
  auto* languages = static_cast<CHAR8*>(AllocateWithTerminator(size));
  if (languages == nullptr) return nullptr;
  status = mHiiString->GetLanguages(mHiiString, handle, languages, &size);
  if (EFI_ERROR(status)) {
    PoolFree(languages);
    return nullptr;
  }
  return languages;
}

CHAR8* BestLanguagePick(const CHAR8* supportedLanguages, ...) {
  if (supportedLanguages == nullptr) return nullptr;
  VA_LIST arguments;
  VA_START(arguments, supportedLanguages);
  CHAR8* best = nullptr;
  for (const CHAR8* candidate = VA_ARG(arguments, const CHAR8*); candidate != nullptr && best == nullptr;
       candidate = VA_ARG(arguments, const CHAR8*)) {
    // Each candidate is taken up to its first ';' and cut back at its last '-' until a supported entry
    // begins with it.
    for (UINTN length = EntryLength(candidate); length > 0;) {
      UINTN entryLength = 0;
      // For supported "en-US;fr-FR" and candidate "fr-CA", length 5 finds nothing, the cut leaves
      // "fr", and "fr-FR" is returned.
      const CHAR8* entry = FindSupported(supportedLanguages, candidate, length, &entryLength);
      if (entry != nullptr) {
        best = static_cast<CHAR8*>(PoolAllocZero(entryLength + 1));
        if (best != nullptr) MemCopy(best, entry, entryLength);
        break;
      }
      // Steps back at least once, so the loop always progresses. It stops with length at the '-',
      // which leaves the hyphen out; without one it reaches 0 and the next candidate is tried.
      do {
        --length;
      } while (length > 0 && candidate[length] != '-');
    }
  }
  VA_END(arguments);
  return best;
}

CHAR16* HiiStringGet(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language) {
  ASSERT(handle != nullptr);
  ASSERT(id != 0);
  if (mHiiString == nullptr) return nullptr;
  CHAR8* supported = HiiLanguagesGet(handle);
  if (supported == nullptr) return nullptr;
  CHAR8* platformLanguage = GlobalVariableGet(u"PlatformLang");
  ScopeExit release([&] {
    PoolFree(supported);
    PoolFree(platformLanguage);
  });
  // The order is the preference: the caller's language, the platform's, then the list itself,
  // whose first entry matches itself. An absent language is not passed as nullptr, because that
  // would end the candidates before supported is reached.
  CHAR8* best = BestLanguagePick(supported, language != nullptr ? language : "",
                                 platformLanguage != nullptr ? platformLanguage : "", supported,
                                 static_cast<const CHAR8*>(nullptr));
  if (best == nullptr) return nullptr;
  ScopeExit releaseBest([&] { PoolFree(best); });

  UINTN size = 0;
  EFI_STATUS status = mHiiString->GetString(mHiiString, best, handle, id, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto* text = static_cast<CHAR16*>(AllocateWithTerminator(size));
  if (text == nullptr) return nullptr;
  status = mHiiString->GetString(mHiiString, best, handle, id, text, &size, nullptr);
  if (EFI_ERROR(status)) {
    PoolFree(text);
    return nullptr;
  }
  return text;
}

EFI_STRING_ID HiiStringSet(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR16* text, const CHAR8* languages) {
  ASSERT(handle != nullptr);
  ASSERT(text != nullptr);
  if (mHiiString == nullptr) return 0;
  // A private copy is needed because the loop overwrites each ';' with a terminator.
  CHAR8* list = languages != nullptr ? AsciiStrDuplicate(languages) : HiiLanguagesGet(handle);
  if (list == nullptr) return 0;
  ScopeExit release([&] { PoolFree(list); });

  // Stays an error when no language is processed, so an empty or fully skipped list returns 0.
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  for (CHAR8* language = list; *language != '\0';) {
    const UINTN length = EntryLength(language);
    CHAR8* next = language + length;
    // For "en-US;fr-FR" the terminator goes to index 5 and next to 6. At the last entry next stays
    // on the final terminator and the loop ends.
    if (*next == ';') *next++ = '\0';
    // The firmware's own x-UEFI languages are set only when the caller names them.
    if (length == 0 || (languages == nullptr && AsciiStrnCmp(language, "x-UEFI", 6) == 0)) {
      language = next;
      continue;
    }
    if (id != 0) {
      status = mHiiString->SetString(mHiiString, handle, id, language, const_cast<CHAR16*>(text), nullptr);
    } else {
      // The first language stores the new id in id, so the following ones take the SetString
      // branch and all share that id.
      status = mHiiString->NewString(mHiiString, handle, &id, language, nullptr, const_cast<CHAR16*>(text), nullptr);
    }
    if (EFI_ERROR(status)) break;
    language = next;
  }
  return EFI_ERROR(status) ? 0 : id;
}
