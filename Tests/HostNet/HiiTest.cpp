// The HII string, database and configuration-routing protocols: published together with every slot
// filled, so a driver that locates them at start-up finds them and a call answers instead of faulting.
#include "Tests/HostNet/HostNetFixture.h"

namespace hostnet_test {
namespace {

class HiiTest : public HostNetTest {};

// Every member of these protocols is an operation: no slot may be empty.
template <class PROTOCOL>
void ExpectEverySlotFilled(const PROTOCOL* protocol, const char* name) {
  static_assert(sizeof(PROTOCOL) % sizeof(VOID*) == 0);
  VOID* slots[sizeof(PROTOCOL) / sizeof(VOID*)];
  memcpy(slots, protocol, sizeof(slots));
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_NE(slots[i], nullptr) << name << " slot " << i;
}

TEST_F(HiiTest, TheThreeProtocolsArePublishedWithEverySlotFilled) {
  VOID* string = nullptr;
  VOID* database = nullptr;
  VOID* routing = nullptr;
  ASSERT_EQ(BootServices()->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &string), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &database), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, &routing), EFI_SUCCESS);
  auto* hiiString = static_cast<EFI_HII_STRING_PROTOCOL*>(string);
  auto* hiiDatabase = static_cast<EFI_HII_DATABASE_PROTOCOL*>(database);
  auto* hiiRouting = static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL*>(routing);
  ExpectEverySlotFilled(hiiString, "string");
  ExpectEverySlotFilled(hiiDatabase, "database");
  ExpectEverySlotFilled(hiiRouting, "configuration routing");

  // Package lists and their strings are served (Tests/Kernboot/HiiTest.cpp), and configuration strings are
  // routed (Tests/HostPlatform/HiiTest.cpp); a call without its list, or a string without a header, is refused.
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(hiiDatabase->NewPackageList(hiiDatabase, nullptr, nullptr, &handle), EFI_INVALID_PARAMETER);
  UINTN size = 0;
  EXPECT_EQ(hiiString->GetString(hiiString, "en-US", nullptr, 1, nullptr, &size, nullptr), EFI_NOT_FOUND);
  CHAR16 request[] = u"GUID=";
  EFI_STRING progress = nullptr;
  EXPECT_EQ(hiiRouting->RouteConfig(hiiRouting, request, &progress), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace hostnet_test
