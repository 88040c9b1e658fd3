// Fuzzes the stored-configuration reader through the real creation path of a service: the input is the
// variable's bytes (the first byte picks its attributes), put in place before the controller is connected.
// Nothing may crash or leak; the service is always created; the variable afterwards is either the input
// (accepted as it stands) or the 20-byte default that replaced a refused one; every item reads back without
// harm; and the next start from what was stored gives the same configuration.
#include <cstddef>
#include <cstdint>

#include "Fuzz/Config2Service.h"

namespace {

constexpr UINT8 Defaults[] = {0xe8, 0xff, 1, 0, 16, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0 || size > 4096) return 0;
  fuzz::Config2Service& service = fuzz::Config2Service::Get();
  size_t poolBefore = fuzz::Platform().LivePool();
  static const UINT32 attributes[] = {3, 3, 3, 7, 2, 1};
  UINT32 attribute = attributes[bytes[0] % 6];
  std::vector<UINT8> variable(bytes + 1, bytes + size);
  fuzz::Config2Service::DeleteVariable();
  if (!variable.empty()) {
    (void)gRT->SetVariable(const_cast<CHAR16*>(fuzz::FuzzVariable), const_cast<EFI_GUID*>(&gEfiIp4Config2ProtocolGuid),
                           attribute, variable.size(), variable.data());
  }
  std::vector<UINT8> stored = fuzz::Config2Service::Variable();

  fuzz::ChildService::Check(service.Connect() != nullptr, "a stored variable cost the controller its service");
  UINT32 after = 0;
  std::vector<UINT8> now = fuzz::Config2Service::Variable(&after);
  std::vector<UINT8> defaults(Defaults, Defaults + sizeof(Defaults));
  fuzz::ChildService::Check((now == stored && after == 3) || now == defaults,
                            "the variable is neither the one given nor the defaults");
  std::vector<std::vector<UINT8>> first = service.Snapshot();
  service.Disconnect();

  // What the first start left is what the second finds.
  fuzz::ChildService::Check(service.Connect() != nullptr, "no service at the second start");
  fuzz::ChildService::Check(service.Snapshot() == first, "the second start differs from the first");
  service.Disconnect();
  fuzz::Config2Service::DeleteVariable();
  fuzz::Platform().CheckClean(poolBefore);
  return 0;
}
