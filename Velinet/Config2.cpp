// The Config2 instance of an interface: its place among the driver's instances and the protocol it
// publishes. The data items, their routines and the stored configuration arrive with the address
// configuration; until then the protocol's operations answer EFI_UNSUPPORTED.
#include "Velinet/Config2.h"

#include "Support/Memory.h"

namespace {

// Every instance of the driver, in ascending InterfaceNumber.
constinit LIST_LINK mConfig2InstanceList = {&mConfig2InstanceList, &mConfig2InstanceList};

EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL*, EFI_IP4_CONFIG2_DATA_TYPE, UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL*, EFI_IP4_CONFIG2_DATA_TYPE, UINTN*, VOID*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Config2RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL*, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Config2UnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL*, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) {
  return EFI_UNSUPPORTED;
}

// The smallest number not in use; the instance goes before the first entry with a larger one.
void InsertByInterfaceNumber(CONFIG2_CONTEXT* instance) {
  UINT16 number = 0;
  LIST_LINK* before = &mConfig2InstanceList;
  LIST_FOR_EACH(entry, &mConfig2InstanceList) {
    auto* listed = RecordOf<CONFIG2_CONTEXT, &CONFIG2_CONTEXT::InstanceLink>(entry);
    if (number < listed->InterfaceNumber) {
      before = entry;
      break;
    }
    ++number;
  }
  instance->InterfaceNumber = number;
  ListInsertBefore(before, &instance->InstanceLink);
}

bool OnInstanceList(const CONFIG2_CONTEXT* instance) {
  const LIST_LINK* link = &instance->InstanceLink;
  return link->ForwardLink != nullptr && link->ForwardLink != link;
}

}  // namespace

EFI_STATUS Config2Create(CONFIG2_CONTEXT* instance) {
  instance->Signature = CONFIG2_CONTEXT::SIGNATURE;
  InsertByInterfaceNumber(instance);
  instance->Config2Protocol = {Config2SetData, Config2GetData, Config2RegisterDataNotify, Config2UnregisterDataNotify};
  return EFI_SUCCESS;
}

void Config2Destroy(CONFIG2_CONTEXT* instance) {
  // Without Initialized the instance holds no data item, no DHCP child and no form.
  if (OnInstanceList(instance)) ListRemove(&instance->InstanceLink);
}
