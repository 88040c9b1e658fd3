// The address policy: static addresses and DHCP acquisition. The DHCP client is not built yet: acquisition
// starts nothing and no DHCP4 child is made, so there is none to take down.
#include "Velinet/AddressPolicy.h"

#include "Velinet/Config2.h"

EFI_STATUS StartDhcp(CONFIG2_CONTEXT* instance) {
  (void)instance;
  return EFI_SUCCESS;
}

EFI_STATUS AbortDhcp(CONFIG2_CONTEXT* instance) {
  (void)instance;
  return EFI_SUCCESS;
}
