// HII configuration strings: the headers a driver builds and recognises, and the form browser's current
// values of a varstore.
#include "Support/DevicePath.h"
#include "Support/Hii.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Print.h"
#include "Support/ScopeExit.h"
#include "Support/String.h"
#include "Uefi/FormBrowser.h"

namespace {

constinit EFI_FORM_BROWSER2_PROTOCOL* mFormBrowser = nullptr;

// A configuration response needs a header; the browser's results carry none, so a dummy one goes first.
constexpr const CHAR16* DummyConfigHeader = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

// Appends count hexadecimal groups of width digits, each from value(index), at *at.
template <typename VALUE>
void AppendHex(CHAR16** at, UINTN count, UINTN width, VALUE value) {
  for (UINTN index = 0; index < count; ++index) {
    *at += ValueToUnicode(*at, VALUE_PREFIX_ZERO | VALUE_RADIX_HEX, value(index), width);
  }
}

void AppendText(CHAR16** at, const CHAR16* text) {
  while (*text != 0) *(*at)++ = *text++;
}

// The text between begin and the next end in string, as a pointer and a length; false when either is absent.
bool PartOf(const CHAR16* string, const CHAR16* begin, const CHAR16* end, const CHAR16** part, UINTN* length) {
  const CHAR16* start = StrStr(string, begin);
  if (start == nullptr) return false;
  start += StrLen(begin);
  const CHAR16* stop = StrStr(start, end);
  if (stop == nullptr) return false;
  *part = start;
  *length = static_cast<UINTN>(stop - start);
  return true;
}

bool PartsEqual(const CHAR16* left, const CHAR16* right, const CHAR16* begin, const CHAR16* end) {
  const CHAR16* leftPart = nullptr;
  const CHAR16* rightPart = nullptr;
  UINTN leftLength = 0;
  UINTN rightLength = 0;
  if (!PartOf(left, begin, end, &leftPart, &leftLength) || !PartOf(right, begin, end, &rightPart, &rightLength)) {
    return false;
  }
  return leftLength == rightLength && StrnCmp(leftPart, rightPart, leftLength) == 0;
}

}  // namespace

CHAR16* HiiBuildConfigHeader(const EFI_GUID* guid, const CHAR16* name, EFI_HANDLE driverHandle) {
  const UINTN nameLength = name != nullptr ? StrLen(name) : 0;
  const EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  UINTN pathSize = 0;
  if (driverHandle != nullptr) {
    path = DevicePathFromHandle(driverHandle);
    if (path == nullptr) return nullptr;
    pathSize = DevicePathSize(path);
    if (pathSize == 0) return nullptr;
  }
  const UINTN characters = 5 + 32 + 6 + 4 * nameLength + 6 + 2 * pathSize + 1;
  auto* header = PoolAllocZeroArray<CHAR16>(characters);
  if (header == nullptr) return nullptr;

  CHAR16* at = header;
  AppendText(&at, u"GUID=");
  if (guid != nullptr) {
    const auto* bytes = reinterpret_cast<const UINT8*>(guid);
    AppendHex(&at, sizeof(EFI_GUID), 2, [&](UINTN index) { return bytes[index]; });
  }
  AppendText(&at, u"&NAME=");
  AppendHex(&at, nameLength, 4, [&](UINTN index) { return name[index]; });
  AppendText(&at, u"&PATH=");
  const auto* pathBytes = reinterpret_cast<const UINT8*>(path);
  AppendHex(&at, pathSize, 2, [&](UINTN index) { return pathBytes[index]; });

  // The values are lower case: every A-F between an '=' and the next '&'.
  bool inValue = false;
  for (CHAR16* character = header; *character != 0; ++character) {
    if (*character == '=') {
      inValue = true;
    } else if (*character == '&') {
      inValue = false;
    } else if (inValue && *character >= 'A' && *character <= 'F') {
      *character = static_cast<CHAR16>(*character - 'A' + 'a');
    }
  }
  return header;
}

bool HiiConfigHeaderMatches(const CHAR16* configString, const EFI_GUID* guid, const CHAR16* name) {
  if (configString == nullptr) return false;
  CHAR16* header = HiiBuildConfigHeader(guid, name, nullptr);
  if (header == nullptr) return false;
  ScopeExit release([&] { PoolFree(header); });
  if (guid != nullptr && !PartsEqual(configString, header, u"GUID=", u"&NAME=")) return false;
  if (name != nullptr && !PartsEqual(configString, header, u"&NAME=", u"&PATH=")) return false;
  return true;
}

void HiiBrowserForget() { mFormBrowser = nullptr; }

bool HiiReadBrowserData(const EFI_GUID* varstoreGuid, const CHAR16* varstoreName, UINTN blockSize, UINT8* block) {
  if (mFormBrowser == nullptr) {
    VOID* interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, &interface))) return false;
    mFormBrowser = static_cast<EFI_FORM_BROWSER2_PROTOCOL*>(interface);
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = HiiConfigRoutingProtocol();
  if (routing == nullptr) return false;

  UINTN size = 0;
  CHAR16 empty[1] = {0};
  CHAR16* results = empty;
  EFI_STATUS status = mFormBrowser->BrowserCallback(mFormBrowser, &size, nullptr, TRUE, varstoreGuid, varstoreName);
  if (status == EFI_BUFFER_TOO_SMALL) {
    // The browser may fill the whole buffer without a terminator, and firmware differs on whether the size
    // counts bytes or characters: room for size characters and one more holds either.
    UINTN characters = 0;
    if (__builtin_add_overflow(size, 1, &characters)) return false;
    results = PoolAllocZeroArray<CHAR16>(characters);
    if (results == nullptr) return false;
    status = mFormBrowser->BrowserCallback(mFormBrowser, &size, results, TRUE, varstoreGuid, varstoreName);
  } else if (status != EFI_SUCCESS) {
    return false;
  }
  ScopeExit releaseResults([&] {
    if (results != empty) PoolFree(results);
  });
  if (EFI_ERROR(status)) return false;

  const UINTN responseCharacters = StrLen(DummyConfigHeader) + 1 + StrLen(results) + 1;
  auto* response = PoolAllocZeroArray<CHAR16>(responseCharacters);
  if (response == nullptr) return false;
  ScopeExit releaseResponse([&] { PoolFree(response); });
  FormatUnicode(response, responseCharacters * sizeof(CHAR16), u"%s&%s", DummyConfigHeader, results);

  EFI_STRING progress = nullptr;
  status = routing->ConfigToBlock(routing, response, block, &blockSize, &progress);
  return !EFI_ERROR(status);
}
