// Configuration strings and their routing: blocks to strings and back, and requests and responses handed to
// the driver whose device path their header names.
#include "Platform/Hii/ConfigRouting.h"

#include "Uefi/DevicePath.h"
#include "Uefi/HiiConfigAccess.h"

namespace {

constinit EFI_BOOT_SERVICES* mBootServices = nullptr;

UINTN Length(const CHAR16* text) {
  UINTN length = 0;
  while (text[length] != 0) ++length;
  return length;
}

bool StartsWith(const CHAR16* text, const CHAR16* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

int HexDigit(CHAR16 character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return -1;
}

UINTN HexRun(const CHAR16* text) {
  UINTN length = 0;
  while (HexDigit(text[length]) >= 0) ++length;
  return length;
}

CHAR16 LowerHex(UINTN value) { return static_cast<CHAR16>(value < 10 ? '0' + value : 'a' + value - 10); }

CHAR16 Lower(CHAR16 character) {
  return character >= 'A' && character <= 'F' ? static_cast<CHAR16>(character - 'A' + 'a') : character;
}

void CopyBytes(VOID* to, const VOID* from, UINTN size) {
  auto* out = static_cast<UINT8*>(to);
  const auto* in = static_cast<const UINT8*>(from);
  for (UINTN index = 0; index < size; ++index) out[index] = in[index];
}

// "<name>=<hex number>" at text: the number, at most 64 bits; *end after its digits.
bool ReadNumber(const CHAR16* text, const CHAR16* name, UINT64* value, const CHAR16** end) {
  if (!StartsWith(text, name)) return false;
  text += Length(name);
  const UINTN digits = HexRun(text);
  if (digits == 0) return false;
  UINT64 number = 0;
  for (UINTN index = 0; index < digits; ++index) {
    if (number >> 60 != 0) return false;
    number = number << 4 | static_cast<UINT64>(HexDigit(text[index]));
  }
  *value = number;
  *end = text + digits;
  return true;
}

// One block element of a request or a response, read at its leading '&'.
struct ELEMENT {
  const CHAR16* Start;  // the '&' before OFFSET
  const CHAR16* End;    // after the WIDTH digits, or after the VALUE digits when there is a value
  UINT64 Offset;
  UINT64 Width;
  const CHAR16* Value;  // the VALUE digits, or nullptr
  UINTN ValueDigits;
};

// "&OFFSET=<n>&WIDTH=<n>" and, when withValue, "&VALUE=<hex>"; the element ends at '\0' or '&'. A width of
// 0 and a value longer than the width are refused; so is a range that overflows.
bool ReadElement(const CHAR16* at, bool withValue, ELEMENT* element) {
  element->Start = at;
  element->Value = nullptr;
  element->ValueDigits = 0;
  const CHAR16* next = nullptr;
  if (!ReadNumber(at, u"&OFFSET=", &element->Offset, &next)) return false;
  if (!ReadNumber(next, u"&WIDTH=", &element->Width, &next)) return false;
  if (element->Width == 0 || element->Offset + element->Width < element->Offset) return false;
  if (withValue) {
    if (!StartsWith(next, u"&VALUE=")) return false;
    next += 7;
    element->Value = next;
    element->ValueDigits = HexRun(next);
    if (element->ValueDigits == 0 || element->ValueDigits > 2 * element->Width) return false;
    next += element->ValueDigits;
  }
  element->End = next;
  return *next == 0 || *next == '&';
}

// No configuration string the routing builds is longer: a request for more is refused, not allocated.
constexpr UINTN MaximumResultCharacters = UINTN{1} << 28;

CHAR16* AllocateString(UINTN characters) {
  if (characters > MaximumResultCharacters) return nullptr;
  return static_cast<CHAR16*>(RoutingAllocate(characters * sizeof(CHAR16)));
}

// The device path a header's PATH digits spell, checked node by node to end exactly with its end node: a
// pool copy, or nullptr (*status says why).
EFI_DEVICE_PATH_PROTOCOL* PathOf(const CONFIG_HEADER& header, EFI_STATUS* status) {
  const UINTN size = header.PathDigits / 2;
  *status = EFI_INVALID_PARAMETER;
  if (size < END_DEVICE_PATH_LENGTH) return nullptr;
  auto* bytes = static_cast<UINT8*>(RoutingAllocate(size));
  if (bytes == nullptr) {
    *status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  for (UINTN index = 0; index < size; ++index) bytes[index] = static_cast<UINT8>(HexByte(header.Path + 2 * index));
  for (UINTN at = 0;;) {
    if (size - at < END_DEVICE_PATH_LENGTH) break;
    const UINTN nodeLength = bytes[at + 2] | static_cast<UINTN>(bytes[at + 3]) << 8;
    if (nodeLength < END_DEVICE_PATH_LENGTH || nodeLength > size - at) break;
    if (bytes[at] == END_DEVICE_PATH_TYPE && bytes[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      if (at + nodeLength != size) break;
      *status = EFI_SUCCESS;
      return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes);
    }
    at += nodeLength;
  }
  RoutingFree(bytes);
  return nullptr;
}

// The size of a firmware device path up to and including its end node, at most limit; 0 when it is longer.
UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN limit) {
  const auto* bytes = reinterpret_cast<const UINT8*>(path);
  for (UINTN at = 0; at + END_DEVICE_PATH_LENGTH <= limit;) {
    const UINTN nodeLength = bytes[at + 2] | static_cast<UINTN>(bytes[at + 3]) << 8;
    if (nodeLength < END_DEVICE_PATH_LENGTH) return 0;
    if (bytes[at] == END_DEVICE_PATH_TYPE && bytes[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return at + nodeLength <= limit ? at + nodeLength : 0;
    }
    at += nodeLength;
  }
  return 0;
}

bool SameBytes(const VOID* left, const VOID* right, UINTN size) {
  const auto* a = static_cast<const UINT8*>(left);
  const auto* b = static_cast<const UINT8*>(right);
  for (UINTN index = 0; index < size; ++index) {
    if (a[index] != b[index]) return false;
  }
  return true;
}

// The configuration-access protocol of the handle whose device path is the header's: EFI_NOT_FOUND when no
// handle has it.
EFI_STATUS AccessOf(const CONFIG_HEADER& header, EFI_HII_CONFIG_ACCESS_PROTOCOL** access) {
  EFI_STATUS status = EFI_SUCCESS;
  EFI_DEVICE_PATH_PROTOCOL* wanted = PathOf(header, &status);
  if (wanted == nullptr) return status;
  const UINTN wantedSize = header.PathDigits / 2;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  status = mBootServices->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    RoutingFree(wanted);
    return status == EFI_OUT_OF_RESOURCES ? status : EFI_NOT_FOUND;
  }
  status = EFI_NOT_FOUND;
  for (UINTN index = 0; index < count; ++index) {
    VOID* path = nullptr;
    if (EFI_ERROR(mBootServices->HandleProtocol(handles[index], &gEfiDevicePathProtocolGuid, &path))) continue;
    if (PathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path), wantedSize) != wantedSize ||
        !SameBytes(path, wanted, wantedSize)) {
      continue;
    }
    VOID* interface = nullptr;
    if (EFI_ERROR(mBootServices->HandleProtocol(handles[index], &gEfiHiiConfigAccessProtocolGuid, &interface))) {
      continue;
    }
    *access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(interface);
    status = EFI_SUCCESS;
    break;
  }
  RoutingFree(handles);
  RoutingFree(wanted);
  return status;
}

// The end of the configuration string that starts at text: the next "&GUID=" or the terminator.
const CHAR16* PieceEnd(const CHAR16* text) {
  for (const CHAR16* at = text + 1; *at != 0; ++at) {
    if (*at == '&' && StartsWith(at, u"&GUID=")) return at;
  }
  return text + Length(text);
}

// A pool copy of [begin, end), terminated.
CHAR16* CopyOf(const CHAR16* begin, const CHAR16* end) {
  const UINTN length = static_cast<UINTN>(end - begin);
  CHAR16* copy = AllocateString(length + 1);
  if (copy != nullptr) CopyBytes(copy, begin, length * sizeof(CHAR16));
  return copy;
}

// Appends "&" (unless *results is empty) and more to *results, freeing the old string; false without memory.
bool AppendResults(CHAR16** results, const CHAR16* more) {
  const UINTN have = *results == nullptr ? 0 : Length(*results);
  const UINTN add = Length(more);
  CHAR16* joined = AllocateString(have + 1 + add + 1);
  if (joined == nullptr) return false;
  UINTN at = 0;
  if (have != 0) {
    CopyBytes(joined, *results, have * sizeof(CHAR16));
    at = have;
    joined[at++] = '&';
  }
  CopyBytes(joined + at, more, add * sizeof(CHAR16));
  RoutingFree(*results);
  *results = joined;
  return true;
}

enum class ROUTE { Extract, Apply };

// Hands each configuration string of a multi-string to its driver: ExtractConfig (results joined by '&') or
// RouteConfig. *Progress: the terminator on success; otherwise the driver's progress within the failing
// piece, or the start of the piece that has no driver or no valid header.
EFI_STATUS Route(ROUTE kind, const CHAR16* multi, EFI_STRING* progress, EFI_STRING* results) {
  CHAR16* joined = nullptr;
  const CHAR16* piece = multi;
  for (;;) {
    *progress = const_cast<CHAR16*>(piece);
    if (!StartsWith(piece, u"GUID=")) {
      RoutingFree(joined);
      return EFI_INVALID_PARAMETER;
    }
    const CHAR16* end = PieceEnd(piece);
    CHAR16* copy = CopyOf(piece, end);
    if (copy == nullptr) {
      RoutingFree(joined);
      return EFI_OUT_OF_RESOURCES;
    }
    CONFIG_HEADER header = {};
    EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
    EFI_STATUS status = ConfigHeaderParse(copy, &header) ? AccessOf(header, &access) : EFI_INVALID_PARAMETER;
    if (!EFI_ERROR(status)) {
      EFI_STRING driverProgress = copy;
      if (kind == ROUTE::Extract) {
        EFI_STRING driverResults = nullptr;
        status = access->ExtractConfig(access, copy, &driverProgress, &driverResults);
        if (!EFI_ERROR(status) && driverResults != nullptr) {
          if (!AppendResults(&joined, driverResults)) status = EFI_OUT_OF_RESOURCES;
          RoutingFree(driverResults);
        }
      } else {
        status = access->RouteConfig(access, copy, &driverProgress);
      }
      // The driver's progress points into the copy: the same place in the caller's string.
      if (EFI_ERROR(status) && driverProgress != nullptr && driverProgress >= copy && driverProgress <= copy + (end - piece)) {
        *progress = const_cast<CHAR16*>(piece + (driverProgress - copy));
      }
    }
    RoutingFree(copy);
    if (EFI_ERROR(status)) {
      RoutingFree(joined);
      return status;
    }
    if (*end == 0) {
      *progress = const_cast<CHAR16*>(end);
      break;
    }
    piece = end + 1;
  }
  if (results != nullptr) *results = joined;
  return EFI_SUCCESS;
}

}  // namespace

void RoutingStart(EFI_BOOT_SERVICES* bootServices) { mBootServices = bootServices; }

VOID* RoutingAllocate(UINTN size) {
  if (mBootServices == nullptr) return nullptr;
  VOID* buffer = nullptr;
  if (EFI_ERROR(mBootServices->AllocatePool(EfiBootServicesData, size == 0 ? 1 : size, &buffer))) return nullptr;
  auto* bytes = static_cast<UINT8*>(buffer);
  for (UINTN index = 0; index < size; ++index) bytes[index] = 0;
  return buffer;
}

void RoutingFree(VOID* buffer) {
  if (buffer != nullptr && mBootServices != nullptr) (void)mBootServices->FreePool(buffer);
}

int HexByte(const CHAR16* text) {
  const int high = HexDigit(text[0]);
  if (high < 0) return -1;
  const int low = HexDigit(text[1]);
  return low < 0 ? -1 : high << 4 | low;
}

bool ConfigHeaderParse(const CHAR16* text, CONFIG_HEADER* header) {
  if (!StartsWith(text, u"GUID=")) return false;
  header->Guid = text + 5;
  header->GuidDigits = HexRun(header->Guid);
  if (header->GuidDigits != 0 && header->GuidDigits != 32) return false;
  const CHAR16* at = header->Guid + header->GuidDigits;
  if (!StartsWith(at, u"&NAME=")) return false;
  header->Name = at + 6;
  header->NameDigits = HexRun(header->Name);
  if (header->NameDigits % 4 != 0) return false;
  at = header->Name + header->NameDigits;
  if (!StartsWith(at, u"&PATH=")) return false;
  header->Path = at + 6;
  header->PathDigits = HexRun(header->Path);
  if (header->PathDigits % 2 != 0) return false;
  header->End = header->Path + header->PathDigits;
  return *header->End == 0 || *header->End == '&';
}

EFI_STATUS EFIAPI RoutingBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING ConfigRequest,
                                       const UINT8* Block, const UINTN BlockSize, EFI_STRING* Config,
                                       EFI_STRING* Progress) {
  if (Progress != nullptr) *Progress = ConfigRequest;
  if (Config != nullptr) *Config = nullptr;
  if (ConfigRequest == nullptr || Block == nullptr || Config == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mBootServices == nullptr) return EFI_NOT_READY;
  CONFIG_HEADER header = {};
  if (!ConfigHeaderParse(ConfigRequest, &header)) return EFI_INVALID_PARAMETER;

  // First the whole request is checked and the result's length counted, then the result is written.
  UINTN characters = static_cast<UINTN>(header.End - ConfigRequest) + 1;
  for (const CHAR16* at = header.End; *at != 0;) {
    ELEMENT element = {};
    if (!ReadElement(at, false, &element)) {
      *Progress = const_cast<CHAR16*>(at);
      return EFI_INVALID_PARAMETER;
    }
    // A well-formed element the block is too small for: the firmware's answer for that case.
    if (element.Offset > BlockSize || element.Width > BlockSize - element.Offset) {
      *Progress = const_cast<CHAR16*>(at);
      return EFI_DEVICE_ERROR;
    }
    // The element as given, "&VALUE=" and two digits per byte; a result too long to allocate is refused.
    UINTN digits = 0;
    if (__builtin_mul_overflow(static_cast<UINTN>(element.Width), UINTN{2}, &digits) ||
        __builtin_add_overflow(characters, static_cast<UINTN>(element.End - at) + 7, &characters) ||
        __builtin_add_overflow(characters, digits, &characters) || characters > MaximumResultCharacters) {
      return EFI_OUT_OF_RESOURCES;
    }
    at = element.End;
  }
  CHAR16* result = AllocateString(characters);
  if (result == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16* out = result;
  for (const CHAR16* at = ConfigRequest; at != header.End; ++at) *out++ = *at;
  for (const CHAR16* at = header.End; *at != 0;) {
    ELEMENT element = {};
    (void)ReadElement(at, false, &element);
    // The numbers as given, their digits in lower case.
    for (bool inValue = false; at != element.End; ++at) {
      if (*at == '=' || *at == '&') inValue = *at == '=';
      *out++ = inValue ? Lower(*at) : *at;
    }
    for (const CHAR16* name = u"&VALUE="; *name != 0; ++name) *out++ = *name;
    // The value is the little-endian field written as one number: its last byte first.
    for (UINT64 index = element.Width; index > 0; --index) {
      const UINT8 byte = Block[element.Offset + index - 1];
      *out++ = LowerHex(byte >> 4);
      *out++ = LowerHex(byte & 0xF);
    }
  }
  *out = 0;
  *Config = result;
  *Progress = ConfigRequest + Length(ConfigRequest);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RoutingConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING ConfigResp,
                                       UINT8* Block, UINTN* BlockSize, EFI_STRING* Progress) {
  if (Progress != nullptr) *Progress = ConfigResp;
  if (ConfigResp == nullptr || BlockSize == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  if (Block == nullptr && *BlockSize != 0) return EFI_INVALID_PARAMETER;
  CONFIG_HEADER header = {};
  if (!ConfigHeaderParse(ConfigResp, &header)) return EFI_INVALID_PARAMETER;

  UINT64 needed = 0;
  for (const CHAR16* at = header.End; *at != 0;) {
    ELEMENT element = {};
    if (!ReadElement(at, true, &element)) {
      *Progress = const_cast<CHAR16*>(at);
      return EFI_INVALID_PARAMETER;
    }
    if (element.Offset + element.Width > needed) needed = element.Offset + element.Width;
    at = element.End;
  }
  if (needed > *BlockSize) {
    if (needed > static_cast<UINTN>(-1)) return EFI_INVALID_PARAMETER;
    *BlockSize = static_cast<UINTN>(needed);
    return EFI_BUFFER_TOO_SMALL;
  }
  for (const CHAR16* at = header.End; *at != 0;) {
    ELEMENT element = {};
    (void)ReadElement(at, true, &element);
    // The digits are one number whose last two are the field's first byte; missing high digits are zeros.
    for (UINT64 index = 0; index < element.Width; ++index) {
      UINT8 byte = 0;
      const UINT64 low = 2 * index;  // digits counted from the right
      if (low < element.ValueDigits) byte = static_cast<UINT8>(HexDigit(element.Value[element.ValueDigits - 1 - low]));
      if (low + 1 < element.ValueDigits) {
        byte = static_cast<UINT8>(byte | HexDigit(element.Value[element.ValueDigits - 2 - low]) << 4);
      }
      Block[element.Offset + index] = byte;
    }
    at = element.End;
  }
  *Progress = ConfigResp + Length(ConfigResp);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RoutingExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING Request,
                                       EFI_STRING* Progress, EFI_STRING* Results) {
  if (Progress != nullptr) *Progress = Request;
  if (Results != nullptr) *Results = nullptr;
  if (Request == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  if (mBootServices == nullptr) return EFI_NOT_READY;
  return Route(ROUTE::Extract, Request, Progress, Results);
}

EFI_STATUS EFIAPI RoutingRouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING Configuration,
                                     EFI_STRING* Progress) {
  if (Progress != nullptr) *Progress = Configuration;
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  if (mBootServices == nullptr) return EFI_NOT_READY;
  return Route(ROUTE::Apply, Configuration, Progress, nullptr);
}

EFI_STATUS EFIAPI RoutingExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, EFI_STRING* Results) {
  if (Results == nullptr) return EFI_INVALID_PARAMETER;
  *Results = nullptr;
  if (mBootServices == nullptr) return EFI_NOT_READY;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      mBootServices->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &count, &handles);
  if (status == EFI_NOT_FOUND) return EFI_NOT_FOUND;
  if (EFI_ERROR(status)) return status;
  // Every driver's whole configuration; a driver that has none to give is left out.
  CHAR16* joined = nullptr;
  status = EFI_SUCCESS;
  for (UINTN index = 0; index < count && !EFI_ERROR(status); ++index) {
    VOID* interface = nullptr;
    if (EFI_ERROR(mBootServices->HandleProtocol(handles[index], &gEfiHiiConfigAccessProtocolGuid, &interface))) {
      continue;
    }
    auto* access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(interface);
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    EFI_STATUS driverStatus = access->ExtractConfig(access, nullptr, &progress, &results);
    if (driverStatus == EFI_OUT_OF_RESOURCES) status = driverStatus;
    if (!EFI_ERROR(driverStatus) && results != nullptr && !AppendResults(&joined, results)) {
      status = EFI_OUT_OF_RESOURCES;
    }
    RoutingFree(results);
  }
  RoutingFree(handles);
  if (EFI_ERROR(status)) {
    RoutingFree(joined);
    return status;
  }
  if (joined == nullptr) {
    joined = AllocateString(1);
    if (joined == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  *Results = joined;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RoutingGetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING ConfigResp,
                                      const EFI_GUID*, const EFI_STRING, const EFI_DEVICE_PATH_PROTOCOL*,
                                      const UINT16*, EFI_STRING* AltCfgResp) {
  if (AltCfgResp != nullptr) *AltCfgResp = nullptr;
  if (ConfigResp == nullptr || AltCfgResp == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
