// The HII protocols' tables: package lists and their strings are served; the rest answers EFI_UNSUPPORTED.
#include "Platform/Host/Hii.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace host {

namespace {

// Each slot gets a function of exactly its own type (a cast function pointer would trip UBSan's check). A
// call is a preemption point like every other protocol call.
template <class SLOT>
struct UNSUPPORTED;

template <class... ARGUMENTS>
struct UNSUPPORTED<EFI_STATUS(EFIAPI*)(ARGUMENTS...)> {
  static EFI_STATUS EFIAPI Call(ARGUMENTS...) {
    ProtocolCallPoint();
    return EFI_UNSUPPORTED;
  }
};

template <class SLOT>
void Fill(SLOT& slot) {
  slot = &UNSUPPORTED<SLOT>::Call;
}

HiiService* Service() {
  Platform* platform = Platform::CurrentOrNull();
  return platform == nullptr ? nullptr : platform->FindComponent<HiiService>();
}

// String block types of a string package.
constexpr UINT8 SibtEnd = 0x00;
constexpr UINT8 SibtStringUcs2 = 0x14;
constexpr UINT8 SibtStringsUcs2 = 0x15;
constexpr UINT8 SibtSkip1 = 0x21;
constexpr UINT8 SibtSkip2 = 0x22;
constexpr UINT8 SibtExt1 = 0x30;
constexpr UINT8 SibtExt2 = 0x31;
constexpr UINT8 SibtExt4 = 0x32;
// The fixed part of a string package header: package header, HdrSize, StringInfoOffset, LanguageWindow
// and LanguageName; the language tag follows.
constexpr size_t StringHeaderFixedSize = 4 + 4 + 4 + 32 + 2;

template <class T>
T Read(const UINT8* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// A NUL-terminated UCS-2 string at at, within end; false when it runs past end.
bool ReadUcs2(const UINT8*& at, const UINT8* end, std::u16string* text) {
  text->clear();
  while (at + 2 <= end) {
    CHAR16 character = Read<CHAR16>(at);
    at += 2;
    if (character == 0) return true;
    text->push_back(character);
  }
  return false;
}

bool ParseStringPackage(const UINT8* package, size_t length, HiiService::STRING_PACKAGE* out) {
  if (length < StringHeaderFixedSize + 1) return false;
  const UINT32 headerSize = Read<UINT32>(package + 4);
  const UINT32 infoOffset = Read<UINT32>(package + 8);
  if (headerSize < StringHeaderFixedSize + 1 || headerSize > length || infoOffset < headerSize || infoOffset > length) {
    return false;
  }
  const char* language = reinterpret_cast<const char*>(package + StringHeaderFixedSize);
  const size_t languageLength = strnlen(language, headerSize - StringHeaderFixedSize);
  if (languageLength == headerSize - StringHeaderFixedSize) return false;
  out->Language.assign(language, languageLength);
  const UINT8* at = package + infoOffset;
  const UINT8* end = package + length;
  std::u16string text;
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
        size_t blockLength = lengthSize == 1 ? at[1] : lengthSize == 2 ? Read<UINT16>(at + 1) : Read<UINT32>(at + 1);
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

HiiService::STRING_PACKAGE* PackageOf(HiiService::PACKAGE_LIST* list, const CHAR8* language) {
  for (auto& package : list->StringPackages) {
    if (strcasecmp(package.Language.c_str(), language) == 0) return &package;
  }
  return nullptr;
}

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL*, const EFI_HII_PACKAGE_LIST_HEADER* list,
                                 EFI_HANDLE driverHandle, EFI_HII_HANDLE* handle) {
  HiiService* service = Service();
  if (service == nullptr || list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  return service->Add(list, driverHandle, handle);
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE handle) {
  HiiService* service = Service();
  return service == nullptr ? EFI_NOT_FOUND : service->Remove(handle);
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE handle, CHAR8* languages,
                               UINTN* languagesSize) {
  HiiService* service = Service();
  if (service == nullptr || handle == nullptr || languagesSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*languagesSize != 0 && languages == nullptr) return EFI_INVALID_PARAMETER;
  HiiService::PACKAGE_LIST* list = service->Find(handle);
  if (list == nullptr || list->StringPackages.empty()) return EFI_NOT_FOUND;
  std::string joined;
  for (const auto& package : list->StringPackages) {
    if (!joined.empty()) joined += ';';
    joined += package.Language;
  }
  const UINTN needed = joined.size() + 1;
  if (*languagesSize < needed) {
    *languagesSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(languages, joined.c_str(), needed);
  *languagesSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL*, const CHAR8* language, EFI_HII_HANDLE handle,
                            EFI_STRING_ID id, EFI_STRING string, UINTN* stringSize, EFI_FONT_INFO** fontInfo) {
  HiiService* service = Service();
  if (service == nullptr || language == nullptr || stringSize == nullptr || id == 0) return EFI_INVALID_PARAMETER;
  if (*stringSize != 0 && string == nullptr) return EFI_INVALID_PARAMETER;
  HiiService::PACKAGE_LIST* list = service->Find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  HiiService::STRING_PACKAGE* package = PackageOf(list, language);
  if (package == nullptr) {
    for (const auto& other : list->StringPackages) {
      if (id <= other.Strings.size()) return EFI_INVALID_LANGUAGE;
    }
    return EFI_NOT_FOUND;
  }
  if (id > package->Strings.size()) return EFI_NOT_FOUND;
  const std::u16string& text = package->Strings[id - 1];
  const UINTN needed = (text.size() + 1) * sizeof(CHAR16);
  if (*stringSize < needed) {
    *stringSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(string, text.c_str(), needed);
  *stringSize = needed;
  if (fontInfo != nullptr) *fontInfo = nullptr;
  return EFI_SUCCESS;
}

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

EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE handle, EFI_STRING_ID* id,
                            const CHAR8* language, const CHAR16*, const EFI_STRING string, const EFI_FONT_INFO*) {
  HiiService* service = Service();
  if (service == nullptr || id == nullptr || language == nullptr || string == nullptr) return EFI_INVALID_PARAMETER;
  HiiService::PACKAGE_LIST* list = service->Find(handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  // A new id is one past the highest of every language, so it is free in all of them.
  size_t highest = 0;
  for (const auto& package : list->StringPackages) highest = std::max(highest, package.Strings.size());
  if (highest >= 0xFFFF) return EFI_OUT_OF_RESOURCES;
  HiiService::STRING_PACKAGE* package = PackageOf(list, language);
  if (package == nullptr) {
    list->StringPackages.push_back({language, {}});
    package = &list->StringPackages.back();
  }
  package->Strings.resize(highest);
  package->Strings.push_back(string);
  *id = static_cast<EFI_STRING_ID>(highest + 1);
  return EFI_SUCCESS;
}

}  // namespace

HiiService::PACKAGE_LIST* HiiService::Find(EFI_HII_HANDLE handle) {
  for (auto& list : lists_) {
    if (list.get() == handle) return list.get();
  }
  return nullptr;
}

EFI_STATUS HiiService::Add(const EFI_HII_PACKAGE_LIST_HEADER* header, EFI_HANDLE driverHandle, EFI_HII_HANDLE* handle) {
  const auto* bytes = reinterpret_cast<const UINT8*>(header);
  const UINT32 total = Read<UINT32>(bytes + 16);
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
    if (length < 4 || length > total - offset) return EFI_INVALID_PARAMETER;
    if (type == EFI_HII_PACKAGE_END) {
      ended = true;
    } else if (type == EFI_HII_PACKAGE_STRINGS) {
      STRING_PACKAGE package;
      if (!ParseStringPackage(bytes + offset, length, &package)) return EFI_INVALID_PARAMETER;
      list->StringPackages.push_back(std::move(package));
    }
    offset += length;
  }
  if (!ended) return EFI_INVALID_PARAMETER;
  *handle = list.get();
  lists_.push_back(std::move(list));
  return EFI_SUCCESS;
}

EFI_STATUS HiiService::Remove(EFI_HII_HANDLE handle) {
  auto found = std::find_if(lists_.begin(), lists_.end(), [&](const auto& list) { return list.get() == handle; });
  if (found == lists_.end()) return EFI_NOT_FOUND;
  lists_.erase(found);
  return EFI_SUCCESS;
}

HiiService::HiiService(Platform& platform) : platform_(platform) {
  string_.NewString = &NewString;
  string_.GetString = &GetString;
  string_.SetString = &SetString;
  string_.GetLanguages = &GetLanguages;
  Fill(string_.GetSecondaryLanguages);

  database_.NewPackageList = &NewPackageList;
  database_.RemovePackageList = &RemovePackageList;
  Fill(database_.UpdatePackageList);
  Fill(database_.ListPackageLists);
  Fill(database_.ExportPackageLists);
  Fill(database_.RegisterPackageNotify);
  Fill(database_.UnregisterPackageNotify);
  Fill(database_.FindKeyboardLayouts);
  Fill(database_.GetKeyboardLayout);
  Fill(database_.SetKeyboardLayout);
  Fill(database_.GetPackageListHandle);

  Fill(routing_.ExtractConfig);
  Fill(routing_.ExportConfig);
  Fill(routing_.RouteConfig);
  Fill(routing_.BlockToConfig);
  Fill(routing_.ConfigToBlock);
  Fill(routing_.GetAltConfig);

  platform_.Protocols().InstallMultipleProtocolInterfaces(
      &handle_, {{&gEfiHiiStringProtocolGuid, &string_},
                 {&gEfiHiiDatabaseProtocolGuid, &database_},
                 {&gEfiHiiConfigRoutingProtocolGuid, &routing_}});
}

HiiService::~HiiService() {
  if (handle_ == nullptr) return;
  platform_.Protocols().UninstallMultipleProtocolInterfaces(
      handle_, {{&gEfiHiiStringProtocolGuid, &string_},
                {&gEfiHiiDatabaseProtocolGuid, &database_},
                {&gEfiHiiConfigRoutingProtocolGuid, &routing_}});
}

HiiService& InstallHii(Platform& platform) {
  if (HiiService* existing = platform.FindComponent<HiiService>()) return *existing;
  return platform.AddComponent<HiiService>(platform);
}

}  // namespace host
