// The UEFI definitions in hosted code: GUID bytes and status values that image code and real firmware share.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Uefi/Mtftp4.h"
#include "Uefi/Uefi.h"

namespace {

// The canonical text form of a GUID, as firmware tools print it.
std::string GuidText(const EFI_GUID& guid) {
  // The text has 32 hex digits and 4 dashes, and the 37th byte holds the terminator.
  char text[37];
  snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2,
           guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
           guid.Data4[6], guid.Data4[7]);
  return text;
}

TEST(UefiDefinitions, GuidsHaveTheirPublishedValues) {
  // A case holds a pointer to the shared definition, so the GUID checked is the one other code
  // refers to.
  struct CASE {
    const EFI_GUID* Guid;
    const char* Text;
  };
  const CASE cases[] = {
      {&gEfiLoadedImageProtocolGuid, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
      {&gEfiDevicePathProtocolGuid, "09576e91-6d3f-11d2-8e39-00a0c969723b"},
      {&gEfiDriverBindingProtocolGuid, "18a031ab-b443-4d1a-a5c0-0c09261e9f71"},
      {&gEfiGlobalVariableGuid, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
      {&gEfiEventExitBootServicesGuid, "27abf055-b1b8-4c26-8048-748f37baa2df"},
      {&gEfiHobListGuid, "7739f24c-93d7-11d4-9a3a-0090273fc14d"},
      {&gEfiDxeServicesTableGuid, "05ad34ba-6f02-4214-952e-4da0398e2bb9"},
      {&gEfiSimpleTextOutProtocolGuid, "387477c2-69c7-11d2-8e39-00a0c969723b"},
      {&gEfiMtftp4ServiceBindingProtocolGuid, "2fe800be-8f01-4aa6-946b-d71388e1833f"},
      {&gEfiMtftp4ProtocolGuid, "78247c57-63db-4708-99c2-a8b4a9a61f6b"},
  };
  // GuidText returns a std::string, so the comparison is by content and not by pointer.
  for (const CASE& c : cases) EXPECT_EQ(GuidText(*c.Guid), c.Text);
}

TEST(UefiDefinitions, GuidLayoutIsLittleEndianThenBytes) {
  // The in-memory bytes are what firmware compares and what variables and device paths store.
  const UINT8 expected[16] = {0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11,
                              0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};
  // The first three fields are stored with their low byte first: 5b1b31a1 becomes a1 31 1b 5b. The
  // last eight bytes keep the order of the text.
  EXPECT_EQ(std::memcmp(&gEfiLoadedImageProtocolGuid, expected, sizeof(expected)), 0);
  // As static_assert needs constant expressions, these two lines also require the comparisons and
  // the GUIDs to be usable at compile time.
  static_assert(GuidEqual(gEfiLoadedImageProtocolGuid, gEfiLoadedImageProtocolGuid));
  static_assert(!(gEfiLoadedImageProtocolGuid == gEfiLoadedImageDevicePathProtocolGuid));
}

TEST(UefiDefinitions, StatusCodesHaveTheirValues) {
  // An error status is its number with the top bit set, so error 3 is 0x8000000000000003.
  EXPECT_EQ(EFI_UNSUPPORTED, 0x8000000000000003ULL);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, 0x8000000000000005ULL);
  EXPECT_EQ(EFI_NOT_FOUND, 0x800000000000000EULL);
  EXPECT_EQ(EFI_ACCESS_DENIED, 0x800000000000000FULL);
  EXPECT_EQ(EFI_END_OF_FILE, 0x800000000000001FULL);
  EXPECT_EQ(EFI_HTTP_ERROR, 0x8000000000000023ULL);
  EXPECT_TRUE(EFI_ERROR(EFI_ABORTED));
  EXPECT_FALSE(EFI_ERROR(EFI_SUCCESS));
  // Warnings are not zero but leave the top bit clear, so EFI_ERROR does not report them. Code
  // that needs full success must compare with EFI_SUCCESS.
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
  EXPECT_EQ(EVT_SIGNAL_EXIT_BOOT_SERVICES, 0x201u);
  // The background goes into the bits above the foreground's four: blue 1 shifted left by 4 is
  // 0x10, and yellow 0x0E makes it 0x1E.
  EXPECT_EQ(EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE), 0x1Eu);
}

}  // namespace
