// The HII protocols' tables: package lists kept whole, listed and exported, their strings served, the
// configuration routing of Platform/Hii; notifications and keyboard layouts answer EFI_UNSUPPORTED.
#include "Platform/Host/Hii.h"

#include "Platform/Hii/Browser.h"
#include "Platform/Hii/ConfigRouting.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace host {

namespace {

// Each slot gets a function of exactly its own type (a cast function pointer would trip UBSan's check). A
// call is a preemption point like every other protocol call.
template <class SLOT>
struct UNSUPPORTED;

// The specialisation takes the argument list out of the slot's pointer type. The primary template
// is only declared, so a slot of any other shape fails to compile instead of getting a wrong stub.
template <class... ARGUMENTS>
struct UNSUPPORTED<EFI_STATUS(EFIAPI*)(ARGUMENTS...)> {
  static EFI_STATUS EFIAPI Call(ARGUMENTS...) {
    ProtocolCallPoint();
    return EFI_UNSUPPORTED;
  }
};

// SLOT is deduced from the table member passed in, so the constructor names only the member and
// the matching stub follows from its type.
template <class SLOT>
void Fill(SLOT& slot) {
  slot = &UNSUPPORTED<SLOT>::Call;
}

// The protocol functions have no state of their own: each call looks the service up through the
// current platform. The result is nullptr when there is no platform or it has no HII component,
// and every caller has to test for that.
HiiService* Service() {
  Platform* platform = Platform::CurrentOrNull();
  return platform == nullptr ? nullptr : platform->FindComponent<HiiService>();
}

// String block types of a string package.
constexpr UINT8 SibtEnd = 0x00;
// A UCS2 block holds one NUL-terminated string and takes one string id; the plural form holds a
// 16-bit count and then that many strings.
constexpr UINT8 SibtStringUcs2 = 0x14;
constexpr UINT8 SibtStringsUcs2 = 0x15;
// Skip blocks carry no text, only a count of ids to pass over, in 8 or 16 bits.
constexpr UINT8 SibtSkip1 = 0x21;
constexpr UINT8 SibtSkip2 = 0x22;
// The extension blocks differ in the width of their length field: 1, 2 or 4 bytes.
constexpr UINT8 SibtExt1 = 0x30;
constexpr UINT8 SibtExt2 = 0x31;
constexpr UINT8 SibtExt4 = 0x32;
// The fixed part of a string package header: package header, HdrSize, StringInfoOffset, LanguageWindow
// and LanguageName; the language tag follows.
constexpr size_t StringHeaderFixedSize = 4 + 4 + 4 + 32 + 2;

// Copies the value out because fields in package data can lie at any byte offset, where reading
// through a cast pointer could be misaligned.
template <class T>
T Read(const UINT8* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// A NUL-terminated UCS-2 string at at, within end; false when it runs past end.
bool ReadUcs2(const UINT8*& at, const UINT8* end, std::u16string* text) {
  text->clear();
  // On success at is left just behind the terminator, where the next string or block begins. A
  // single odd byte before end is not read and counts as running past it.
  while (at + 2 <= end) {
    CHAR16 character = Read<CHAR16>(at);
    at += 2;
    if (character == 0) return true;
    text->push_back(character);
  }
  return false;
}

// Turns one string package into a list where the string with id n sits at Strings[n - 1]. Every
// offset is checked against length before it is used. On false, out may be partly filled, so the
// caller has to discard it, as Add does together with the whole list.
bool ParseStringPackage(const UINT8* package, size_t length, HiiService::STRING_PACKAGE* out) {
  // The extra byte is the least a language tag can take: its terminating NUL.
  if (length < StringHeaderFixedSize + 1) return false;
  const UINT32 headerSize = Read<UINT32>(package + 4);
  const UINT32 infoOffset = Read<UINT32>(package + 8);
  // Both values count from the start of the package. The header has to lie inside the package and
  // the string blocks may not begin before the header ends; a gap between the two is accepted.
  if (headerSize < StringHeaderFixedSize + 1 || headerSize > length || infoOffset < headerSize || infoOffset > length) {
    return false;
  }
  const char* language = reinterpret_cast<const char*>(package + StringHeaderFixedSize);
  const size_t languageLength = strnlen(language, headerSize - StringHeaderFixedSize);
  // strnlen reaching its limit means the tag has no NUL inside the header, so it would run on into
  // the string blocks.
  if (languageLength == headerSize - StringHeaderFixedSize) return false;
  out->Language.assign(language, languageLength);
  out->Header.assign(package, package + headerSize);
  const UINT8* at = package + infoOffset;
  const UINT8* end = package + length;
  std::u16string text;
  // Blocks are read until the end block, which is the only successful way out. at already stands
  // behind the type byte when a case begins, so the bounds checks there cover only what follows
  // it.
  while (at < end) {
    const UINT8 type = *at++;
    switch (type) {
      case SibtEnd:
        return true;
      case SibtStringUcs2:
        if (!ReadUcs2(at, end, &text)) return false;
        out->Strings.push_back(text);
        break;
      case SibtStringsUcs2: {
        if (at + 2 > end) return false;
        UINT16 count = Read<UINT16>(at);
        at += 2;
        for (UINT16 index = 0; index < count; ++index) {
          if (!ReadUcs2(at, end, &text)) return false;
          out->Strings.push_back(text);
        }
        break;
      }
      case SibtSkip1:
        if (at + 1 > end) return false;
        // Skipped ids become empty strings, which keeps position and id in step. With one string,
        // a skip of 3 and another string, the texts have ids 1 and 5, and ids 2 to 4 are empty.
        out->Strings.resize(out->Strings.size() + *at++);
        break;
      case SibtSkip2:
        if (at + 2 > end) return false;
        out->Strings.resize(out->Strings.size() + Read<UINT16>(at));
        at += 2;
        break;
      case SibtExt1:
      case SibtExt2:
      case SibtExt4: {
        // BlockType2, then the whole block's length (block type included).
        const size_t lengthSize = type == SibtExt1 ? 1 : type == SibtExt2 ? 2 : 4;
        if (at + 1 + lengthSize > end) return false;
        // at points at BlockType2 here, so the length field starts one byte further on.
        size_t blockLength = lengthSize == 1 ? at[1] : lengthSize == 2 ? Read<UINT16>(at + 1) : Read<UINT32>(at + 1);
        // The block must at least hold its two type bytes and its length field. One is subtracted
        // because the type byte is already consumed: an SibtExt1 block of length 10 needs 9 more
        // bytes, and at then moves by 9. The lower bound also keeps the subtraction from wrapping.
        if (blockLength < 2 + lengthSize || blockLength - 1 > static_cast<size_t>(end - at)) return false;
        at += blockLength - 1;
        break;
      }
      default:
        return false;  // SCSU and font blocks are not served here
    }
  }
  return false;  // no end block
}

// Matches the whole tag without regard to case: "en-us" finds "en-US", but "en" does not. The
// first match wins if a language occurs twice. The pointer goes into StringPackages, so adding a
// package can invalidate it.
HiiService::STRING_PACKAGE* PackageOf(HiiService::PACKAGE_LIST* list, const CHAR8* language) {
  for (auto& package : list->StringPackages) {
    if (strcasecmp(package.Language.c_str(), language) == 0) return &package;
  }
  return nullptr;
}

// Checks only the pointers; the contents of the list are checked by Add, which sets the handle
// only when the whole list is accepted.
EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL*, const EFI_HII_PACKAGE_LIST_HEADER* list,
                                 EFI_HANDLE driverHandle, EFI_HII_HANDLE* handle) {
  HiiService* service = Service();
  if (service == nullptr || list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  return service->Add(list, driverHandle, handle);
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE handle) {
  HiiService* service = Service();
  // A missing service answers the same as an unknown handle.
  return service == nullptr ? EFI_NOT_FOUND : service->Remove(handle);
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE handle, CHAR8* languages,
                               UINTN* languagesSize) {
  HiiService* service = Service();
  if (service == nullptr || handle == nullptr || languagesSize == nullptr) return EFI_INVALID_PARAMETER;
  // A null buffer is allowed with a size of 0, which is how a caller asks for the size needed.
  if (*languagesSize != 0 && languages == nullptr) return EFI_INVALID_PARAMETER;
  HiiService::PACKAGE_LIST* list = service->Find(handle);
  if (list == nullptr || list->StringPackages.empty()) return EFI_NOT_FOUND;
  std::string joined;
  for (const auto& package : list->StringPackages) {
    if (!joined.empty()) joined += ';';
    joined += package.Language;
  }
  // The tags are joined with semicolons and closed by one NUL: "en-US" and "fr-FR" give 11
  // characters and need 12 bytes.
  const UINTN needed = joined.size() + 1;
  if (*languagesSize < needed) {
    *languagesSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(languages, joined.c_str(), needed);
  *languagesSize = needed;
  return EFI_SUCCESS;
}

// Ids start at 1, so id 0 is refused before it can be used as an index. A buffer that is too small
// is left untouched and the size needed is returned; sizes are in bytes and include the
// terminator, so "Hi" needs 6.
EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL*, const CHAR8* language, EFI_HII_HANDLE handle,
                            EFI_STRING_ID id, EFI_STRING string, UINTN* stringSize, EFI_FONT_INFO** fontInfo) {
  HiiService* service = Service();
  if (service == nullptr || language == nullptr || stringSize == nullptr || id == 0) return EFI_INVALID_PARAMETER;
  if (*stringSize != 0 && string == nullptr) return EFI_INVALID_PARAMETER;
  HiiService::PACKAGE_LIST* list = service->Find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  HiiService::STRING_PACKAGE* package = PackageOf(list, language);
  if (package == nullptr) {
    // Tells a missing translation from a missing string: when the id lies within the range of some
    // other language the answer is EFI_INVALID_LANGUAGE, otherwise EFI_NOT_FOUND.
    for (const auto& other : list->StringPackages) {
      if (id <= other.Strings.size()) return EFI_INVALID_LANGUAGE;
    }
    return EFI_NOT_FOUND;
  }
  // An id in range that was only skipped or padded passes this test and is served as an empty
  // string.
  if (id > package->Strings.size()) return EFI_NOT_FOUND;
  const std::u16string& text = package->Strings[id - 1];
  const UINTN needed = (text.size() + 1) * sizeof(CHAR16);
  if (*stringSize < needed) {
    *stringSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(string, text.c_str(), needed);
  *stringSize = needed;
  // No font information is kept for strings, so the caller gets a null pointer along with the
  // text.
  if (fontInfo != nullptr) *fontInfo = nullptr;
  return EFI_SUCCESS;
}

// Replaces the text of an id that the language already has, including one that was skipped; it
// never extends the table, which is left to NewString. The text is copied up to its NUL, and the
// font argument is ignored.
EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE handle, EFI_STRING_ID id,
                            const CHAR8* language, const EFI_STRING string, const EFI_FONT_INFO*) {
  HiiService* service = Service();
  if (service == nullptr || language == nullptr || string == nullptr || id == 0) return EFI_INVALID_PARAMETER;
  HiiService::PACKAGE_LIST* list = service->Find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  HiiService::STRING_PACKAGE* package = PackageOf(list, language);
  if (package == nullptr || id > package->Strings.size()) return EFI_NOT_FOUND;
  package->Strings[id - 1] = string;
  return EFI_SUCCESS;
}

// Adds the text to the one language named; the others do not get the id until a later call extends
// them. The language's display name and the font are ignored.
EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE handle, EFI_STRING_ID* id,
                            const CHAR8* language, const CHAR16*, const EFI_STRING string, const EFI_FONT_INFO*) {
  HiiService* service = Service();
  if (service == nullptr || id == nullptr || language == nullptr || string == nullptr) return EFI_INVALID_PARAMETER;
  HiiService::PACKAGE_LIST* list = service->Find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  // A new id is one past the highest of every language, so it is free in all of them.
  size_t highest = 0;
  // With 5 strings in one language and 3 in another, the new id is 6. If the text is for the
  // second, its table is first padded with empty strings to 5 and the text becomes the sixth.
  for (const auto& package : list->StringPackages) highest = std::max(highest, package.Strings.size());
  // Ids are 16 bits wide. At 0xFFFE strings the last id, 0xFFFF, can still be given out; at 0xFFFF
  // none is left.
  if (highest >= 0xFFFF) return EFI_OUT_OF_RESOURCES;
  HiiService::STRING_PACKAGE* package = PackageOf(list, language);
  if (package == nullptr) {
    // A language not seen before starts without header bytes, which tells ExportStrings to build a
    // header. The package pointer is taken only after push_back, as that can move the elements.
    list->StringPackages.push_back({language, {}, {}});
    package = &list->StringPackages.back();
  }
  package->Strings.resize(highest);
  package->Strings.push_back(string);
  *id = static_cast<EFI_STRING_ID>(highest + 1);
  return EFI_SUCCESS;
}

// Collects the handles of the lists holding a package of the wanted type. The type for all
// packages matches every list, even one without packages. No match answers EFI_NOT_FOUND before
// the buffer size is looked at.
EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL*, UINT8 packageType, const EFI_GUID* packageGuid,
                                   UINTN* handleBufferLength, EFI_HII_HANDLE* handle) {
  ProtocolCallPoint();
  HiiService* service = Service();
  if (service == nullptr || handleBufferLength == nullptr) return EFI_INVALID_PARAMETER;
  if (*handleBufferLength != 0 && handle == nullptr) return EFI_INVALID_PARAMETER;
  // A GUID has to be given for the GUID package type and must be null for every other type.
  if ((packageType == EFI_HII_PACKAGE_TYPE_GUID) != (packageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> found;
  for (EFI_HII_HANDLE candidate : service->Handles()) {
    const HiiService::PACKAGE_LIST* list = service->Find(candidate);
    bool match = packageType == EFI_HII_PACKAGE_TYPE_ALL;
    for (const auto& package : list->Packages) {
      if (package.Type != packageType) continue;
      // The GUID follows the 4-byte package header, so a package shorter than 20 bytes cannot
      // match and is passed over before the compare reads it.
      if (packageType == EFI_HII_PACKAGE_TYPE_GUID &&
          (package.Bytes.size() < 4 + sizeof(EFI_GUID) || std::memcmp(package.Bytes.data() + 4, packageGuid, sizeof(EFI_GUID)) != 0)) {
        continue;
      }
      match = true;
    }
    if (match) found.push_back(candidate);
  }
  if (found.empty()) return EFI_NOT_FOUND;
  const UINTN needed = found.size() * sizeof(EFI_HII_HANDLE);
  if (*handleBufferLength < needed) {
    *handleBufferLength = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(handle, found.data(), needed);
  *handleBufferLength = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE handle, UINTN* bufferSize,
                                     EFI_HII_PACKAGE_LIST_HEADER* buffer) {
  ProtocolCallPoint();
  HiiService* service = Service();
  if (service == nullptr || bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*bufferSize != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  // One list, or (no handle) every list back to back.
  std::vector<UINT8> bytes;
  if (handle != nullptr) {
    const HiiService::PACKAGE_LIST* list = service->Find(handle);
    if (list == nullptr) return EFI_NOT_FOUND;
    bytes = service->Export(*list);
  } else {
    // Each exported list has its own header, total length and end package, so a reader can step
    // from one to the next by the length. With no lists registered the result is empty and the
    // call succeeds with a size of 0.
    for (EFI_HII_HANDLE each : service->Handles()) {
      std::vector<UINT8> one = service->Export(*service->Find(each));
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
  }
  // The lists are built in full even when only the size is asked for, because string packages are
  // rebuilt from their present contents and their size is known only afterwards.
  if (*bufferSize < bytes.size()) {
    *bufferSize = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *bufferSize = bytes.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE packageListHandle,
                                       EFI_HANDLE* driverHandle) {
  ProtocolCallPoint();
  HiiService* service = Service();
  if (service == nullptr || driverHandle == nullptr) return EFI_INVALID_PARAMETER;
  const HiiService::PACKAGE_LIST* list = service->Find(packageListHandle);
  // An unknown or null handle is answered as a bad parameter here, not with the EFI_NOT_FOUND of
  // the other calls.
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  *driverHandle = list->DriverHandle;
  return EFI_SUCCESS;
}

// The routing is Platform/Hii's; each entry is a preemption point like every protocol call of the platform.
EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const EFI_STRING Request,
                                EFI_STRING* Progress, EFI_STRING* Results) {
  ProtocolCallPoint();
  return RoutingExtractConfig(This, Request, Progress, Results);
}

EFI_STATUS EFIAPI ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, EFI_STRING* Results) {
  ProtocolCallPoint();
  return RoutingExportConfig(This, Results);
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const EFI_STRING Configuration,
                              EFI_STRING* Progress) {
  ProtocolCallPoint();
  return RoutingRouteConfig(This, Configuration, Progress);
}

EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const EFI_STRING ConfigRequest,
                                const UINT8* Block, const UINTN BlockSize, EFI_STRING* Config, EFI_STRING* Progress) {
  ProtocolCallPoint();
  return RoutingBlockToConfig(This, ConfigRequest, Block, BlockSize, Config, Progress);
}

EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const EFI_STRING ConfigResp, UINT8* Block,
                                UINTN* BlockSize, EFI_STRING* Progress) {
  ProtocolCallPoint();
  return RoutingConfigToBlock(This, ConfigResp, Block, BlockSize, Progress);
}

EFI_STATUS EFIAPI GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const EFI_STRING ConfigResp,
                               const EFI_GUID* Guid, const EFI_STRING Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                               const UINT16* AltCfgId, EFI_STRING* AltCfgResp) {
  ProtocolCallPoint();
  return RoutingGetAltConfig(This, ConfigResp, Guid, Name, DevicePath, AltCfgId, AltCfgResp);
}

// The form browser is Platform/Hii's too, drawing on this platform's console.
EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL* This, EFI_HII_HANDLE* Handle, UINTN HandleCount,
                           EFI_GUID* FormSetGuid, EFI_FORM_ID FormId, const EFI_SCREEN_DESCRIPTOR* ScreenDimensions,
                           EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  ProtocolCallPoint();
  return BrowserSendForm(This, Handle, HandleCount, FormSetGuid, FormId, ScreenDimensions, ActionRequest);
}

EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL* This, UINTN* ResultsDataSize,
                                  EFI_STRING ResultsData, BOOLEAN RetrieveData, const EFI_GUID* VariableGuid,
                                  const CHAR16* VariableName) {
  ProtocolCallPoint();
  return BrowserBrowserCallback(This, ResultsDataSize, ResultsData, RetrieveData, VariableGuid, VariableName);
}

// Appends the object's bytes exactly as they lie in memory, so T has to be a plain type whose
// memory layout is the package format.
template <class T>
void Append(std::vector<UINT8>* bytes, const T& value) {
  const auto* at = reinterpret_cast<const UINT8*>(&value);
  bytes->insert(bytes->end(), at, at + sizeof(T));
}

// Fills in the package header once the size is known: the length in the low 24 bits, the type in
// the top 8. A package of 52 bytes with type 4 gives 0x04000034. The four bytes at start must
// already be in the vector, and the package must be the last thing in it.
void SetLength(std::vector<UINT8>* bytes, size_t start, UINT8 type) {
  const UINT32 word = static_cast<UINT32>(bytes->size() - start) | static_cast<UINT32>(type) << 24;
  std::memcpy(bytes->data() + start, &word, sizeof(word));
}

// A strings package as it is now: its registered header (or a fresh one for a language NewString added),
// one UCS-2 block per string, the end block.
void ExportStrings(const HiiService::STRING_PACKAGE& package, std::vector<UINT8>* bytes) {
  const size_t start = bytes->size();
  if (package.Header.size() >= StringHeaderFixedSize) {
    bytes->insert(bytes->end(), package.Header.begin(), package.Header.end());
  } else {
    // The fixed part is left zeroed, and the language tag with its NUL goes behind it. For "fr-FR"
    // the header is 46 + 5 + 1 = 52 bytes.
    bytes->resize(start + StringHeaderFixedSize);
    bytes->insert(bytes->end(), package.Language.begin(), package.Language.end());
    bytes->push_back(0);
  }
  const UINT32 headerSize = static_cast<UINT32>(bytes->size() - start);
  // The header size and the string offset get the same value because the blocks are written
  // directly behind the header. A registered header may have named a later offset, and a gap it
  // allowed for is not kept.
  std::memcpy(bytes->data() + start + 4, &headerSize, 4);
  std::memcpy(bytes->data() + start + 8, &headerSize, 4);
  // Empty strings are written too. Leaving them out would shift the ids of all strings behind
  // them, since an id is only a position in this sequence.
  for (const auto& text : package.Strings) {
    bytes->push_back(SibtStringUcs2);
    for (CHAR16 character : text) Append(bytes, character);
    Append(bytes, CHAR16{0});
  }
  bytes->push_back(SibtEnd);
  SetLength(bytes, start, EFI_HII_PACKAGE_STRINGS);
}

}  // namespace

std::vector<EFI_HII_HANDLE> HiiService::Handles() const {
  std::vector<EFI_HII_HANDLE> handles;
  for (const auto& list : lists_) handles.push_back(list.get());
  return handles;
}

// Rebuilds a list in the format Add reads: GUID, total length, packages, end package. String
// packages come from their current strings, so changes by SetString and NewString show up; other
// packages are copied byte for byte.
std::vector<UINT8> HiiService::Export(const PACKAGE_LIST& list) const {
  std::vector<UINT8> bytes;
  Append(&bytes, list.Guid);
  // Holds the place of the total length, which is written at offset 16, behind the GUID, once
  // everything else is in.
  Append(&bytes, UINT32{0});
  std::vector<bool> exported(list.StringPackages.size(), false);
  for (const auto& package : list.Packages) {
    // StringIndex links a kept package to its parsed strings; a negative one marks a package
    // without any. Writing the strings at this point keeps the registered order. The index stays
    // valid because StringPackages only ever grows at its end.
    if (package.StringIndex >= 0) {
      ExportStrings(list.StringPackages[static_cast<size_t>(package.StringIndex)], &bytes);
      exported[static_cast<size_t>(package.StringIndex)] = true;
    } else {
      bytes.insert(bytes.end(), package.Bytes.begin(), package.Bytes.end());
    }
  }
  // Languages added by NewString have no entry in Packages, so they are written last, before the
  // end package.
  for (size_t index = 0; index < list.StringPackages.size(); ++index) {
    if (!exported[index]) ExportStrings(list.StringPackages[index], &bytes);
  }
  const EFI_HII_PACKAGE_HEADER end = {4, EFI_HII_PACKAGE_END};
  Append(&bytes, end);
  const UINT32 total = static_cast<UINT32>(bytes.size());
  std::memcpy(bytes.data() + 16, &total, sizeof(total));
  return bytes;
}

// A handle is the address of its PACKAGE_LIST. It is compared with the lists held and never
// dereferenced, so an unknown or null handle just gives nullptr.
HiiService::PACKAGE_LIST* HiiService::Find(EFI_HII_HANDLE handle) {
  for (auto& list : lists_) {
    if (list.get() == handle) return list.get();
  }
  return nullptr;
}

// Copies a caller's package list into a new PACKAGE_LIST. Nothing is registered until the whole
// list has been parsed: any early return frees the partial copy and leaves *handle and lists_ as
// they were. The caller's buffer has to be as long as its header says.
EFI_STATUS HiiService::Add(const EFI_HII_PACKAGE_LIST_HEADER* header, EFI_HANDLE driverHandle, EFI_HII_HANDLE* handle) {
  const auto* bytes = reinterpret_cast<const UINT8*>(header);
  const UINT32 total = Read<UINT32>(bytes + 16);
  // The least that can be valid is the 20-byte list header and a 4-byte end package, 24 bytes in
  // all, which registers a list without packages.
  if (total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4) return EFI_INVALID_PARAMETER;
  auto list = std::make_unique<PACKAGE_LIST>();
  list->Guid = Read<EFI_GUID>(bytes);
  list->DriverHandle = driverHandle;
  size_t offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  bool ended = false;
  while (offset + 4 <= total && !ended) {
    const UINT32 word = Read<UINT32>(bytes + offset);
    const UINT32 length = word & 0xFFFFFF;
    const UINT8 type = static_cast<UINT8>(word >> 24);
    // A length under 4 could not cover the package's own header, and 0 would keep the loop at the
    // same offset forever. The upper bound is what remains of the list, so the copy below stays
    // inside it.
    if (length < 4 || length > total - offset) return EFI_INVALID_PARAMETER;
    if (type == EFI_HII_PACKAGE_END) {
      ended = true;
    } else {
      PACKAGE kept = {type, std::vector<UINT8>(bytes + offset, bytes + offset + length)};
      if (type == EFI_HII_PACKAGE_STRINGS) {
        STRING_PACKAGE package;
        if (!ParseStringPackage(bytes + offset, length, &package)) return EFI_INVALID_PARAMETER;
        // The index is taken before the push, so it is the position the parsed package is about to
        // get.
        kept.StringIndex = static_cast<int>(list->StringPackages.size());
        list->StringPackages.push_back(std::move(package));
      }
      list->Packages.push_back(std::move(kept));
    }
    offset += length;
  }
  if (!ended) return EFI_INVALID_PARAMETER;
  *handle = list.get();
  // Ownership moves to lists_, but the object itself stays where it is, so the handle just given
  // out remains valid until Remove.
  lists_.push_back(std::move(list));
  return EFI_SUCCESS;
}

EFI_STATUS HiiService::Remove(EFI_HII_HANDLE handle) {
  auto found = std::find_if(lists_.begin(), lists_.end(), [&](const auto& list) { return list.get() == handle; });
  if (found == lists_.end()) return EFI_NOT_FOUND;
  // Frees the list with its strings and packages; pointers obtained from Find for this handle are
  // dangling afterwards.
  lists_.erase(found);
  return EFI_SUCCESS;
}

// Fills the protocol tables first and installs them last, so that nobody can find a table with
// empty slots. The three protocols share one handle; the form browser's table is prepared too, but
// FormBrowser installs it.
HiiService::HiiService(Platform& platform) : platform_(platform) {
  string_.NewString = &NewString;
  string_.GetString = &GetString;
  string_.SetString = &SetString;
  string_.GetLanguages = &GetLanguages;
  Fill(string_.GetSecondaryLanguages);

  database_.NewPackageList = &NewPackageList;
  database_.RemovePackageList = &RemovePackageList;
  Fill(database_.UpdatePackageList);
  database_.ListPackageLists = &ListPackageLists;
  database_.ExportPackageLists = &ExportPackageLists;
  Fill(database_.RegisterPackageNotify);
  Fill(database_.UnregisterPackageNotify);
  Fill(database_.FindKeyboardLayouts);
  Fill(database_.GetKeyboardLayout);
  Fill(database_.SetKeyboardLayout);
  database_.GetPackageListHandle = &GetPackageListHandle;

  // Filled by position, so the functions have to stand in the order of the protocol's members.
  routing_ = {&ExtractConfig, &ExportConfig, &RouteConfig, &BlockToConfig, &ConfigToBlock, &GetAltConfig};
  RoutingStart(platform_.BootServices());
  browser_ = {&SendForm, &BrowserCallback};
  BrowserStart(platform_.SystemTable());

  platform_.Protocols().InstallMultipleProtocolInterfaces(
      &handle_, {{&gEfiHiiStringProtocolGuid, &string_},
                 {&gEfiHiiDatabaseProtocolGuid, &database_},
                 {&gEfiHiiConfigRoutingProtocolGuid, &routing_}});
}

// Installs the browser protocol on first use, on the same handle as the others. browserInstalled_
// keeps later calls from installing it again and tells the destructor whether there is one to
// remove.
EFI_FORM_BROWSER2_PROTOCOL* HiiService::FormBrowser() {
  if (!browserInstalled_) {
    platform_.Protocols().InstallProtocolInterface(&handle_, &gEfiFormBrowser2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   &browser_);
    browserInstalled_ = true;
  }
  return &browser_;
}

// The installed tables are members of this object, so they have to be taken off the handle before
// it goes away. The routing and browser code is first given nullptr in place of the platform's
// tables.
HiiService::~HiiService() {
  RoutingStart(nullptr);
  BrowserStart(nullptr);
  // A null handle means that the constructor's installation gave none, so there is nothing to
  // uninstall.
  if (handle_ == nullptr) return;
  platform_.Protocols().UninstallMultipleProtocolInterfaces(
      handle_, {{&gEfiHiiStringProtocolGuid, &string_},
                {&gEfiHiiDatabaseProtocolGuid, &database_},
                {&gEfiHiiConfigRoutingProtocolGuid, &routing_}});
  if (browserInstalled_) {
    platform_.Protocols().UninstallMultipleProtocolInterfaces(handle_, {{&gEfiFormBrowser2ProtocolGuid, &browser_}});
  }
}

// Can be called repeatedly: a platform gets one service, and later calls return that one with the
// lists registered so far.
HiiService& InstallHii(Platform& platform) {
  if (HiiService* existing = platform.FindComponent<HiiService>()) return *existing;
  return platform.AddComponent<HiiService>(platform);
}

}  // namespace host
