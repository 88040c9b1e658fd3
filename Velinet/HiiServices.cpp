// The firmware's HII services, located once when the image starts: string, database and configuration
// routing must be there; font and image are used when the firmware has them.
#include "Velinet/HiiServices.h"

#include "Support/Debug.h"
#include "Support/Library.h"

namespace {

// Caches firmware protocol pointers in module-wide variables: HiiServicesLocate fills them through
// Locate, the accessors return them as they stand, and HiiServicesForget clears them. Before the
// first locate and after a forget, each accessor returns nullptr.
constinit EFI_HII_STRING_PROTOCOL* mHiiString = nullptr;
constinit EFI_HII_DATABASE_PROTOCOL* mHiiDatabase = nullptr;
constinit EFI_HII_CONFIG_ROUTING_PROTOCOL* mHiiConfigRouting = nullptr;
constinit EFI_HII_FONT_PROTOCOL* mHiiFont = nullptr;
constinit EFI_HII_IMAGE_PROTOCOL* mHiiImage = nullptr;

// Writes the slot on failure too, so a pointer left from an earlier call cannot outlive a failed
// lookup.
template <typename PROTOCOL>
EFI_STATUS Locate(const EFI_GUID& guid, PROTOCOL** protocol) {
  VOID* interface = nullptr;
  // With no registration key, the search yields the first instance in the handle database.
  EFI_STATUS status = gBS->LocateProtocol(&guid, nullptr, &interface);
  *protocol = EFI_ERROR(status) ? nullptr : static_cast<PROTOCOL*>(interface);
  return status;
}

}  // namespace

// The font and image statuses can be discarded because Locate has already stored nullptr for an
// absent protocol.
void HiiServicesLocate() {
  EFI_STATUS status = Locate(gEfiHiiStringProtocolGuid, &mHiiString);
  ASSERT_EFI_ERROR(status);
  status = Locate(gEfiHiiDatabaseProtocolGuid, &mHiiDatabase);
  ASSERT_EFI_ERROR(status);
  status = Locate(gEfiHiiConfigRoutingProtocolGuid, &mHiiConfigRouting);
  ASSERT_EFI_ERROR(status);
  (void)Locate(gEfiHiiFontProtocolGuid, &mHiiFont);
  (void)Locate(gEfiHiiImageProtocolGuid, &mHiiImage);
}

// LocateProtocol opens nothing, so clearing the pointers is enough: there is no protocol to close.
void HiiServicesForget() {
  mHiiString = nullptr;
  mHiiDatabase = nullptr;
  mHiiConfigRouting = nullptr;
  mHiiFont = nullptr;
  mHiiImage = nullptr;
}

EFI_HII_STRING_PROTOCOL* HiiStringProtocol() { return mHiiString; }
EFI_HII_DATABASE_PROTOCOL* HiiDatabaseProtocol() { return mHiiDatabase; }
EFI_HII_CONFIG_ROUTING_PROTOCOL* HiiConfigRoutingProtocol() { return mHiiConfigRouting; }
EFI_HII_FONT_PROTOCOL* HiiFontProtocol() { return mHiiFont; }
EFI_HII_IMAGE_PROTOCOL* HiiImageProtocol() { return mHiiImage; }
