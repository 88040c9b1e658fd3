// DHCP4 over the card (to come): the service binding refuses children until the client is in place.
#include "Platform/Qemu/Net/Service.h"

EFI_STATUS EFIAPI Dhcp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Dhcp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE) { return EFI_UNSUPPORTED; }
void Dhcp4Tick(QNET_SERVICE*) {}
EFI_HANDLE Dhcp4ChildHandleAt(QNET_SERVICE*, UINT32) { return nullptr; }
