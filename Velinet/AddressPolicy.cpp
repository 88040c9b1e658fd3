// The address policy: static addresses and DHCP acquisition. No DHCP4 child is made yet, so there is none
// to take down.
#include "Velinet/AddressPolicy.h"

#include "Velinet/Config2.h"

EFI_STATUS AbortDhcp(CONFIG2_CONTEXT* instance) {
  (void)instance;
  return EFI_SUCCESS;
}
