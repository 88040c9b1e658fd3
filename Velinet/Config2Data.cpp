// The values of the Config2 items: cleared, installed, checked as address lists, and the DNS-server list
// stored both by Config2's SetData and by a lease.
#include "Velinet/Config2Data.h"

#include "Net/Address.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Velinet/Ip4Address.h"

namespace {

bool ListHolds(const CONFIG2_ITEM_SLOT& item, const EFI_IPv4_ADDRESS& address) {
  const auto* old = static_cast<const EFI_IPv4_ADDRESS*>(item.Value);
  for (UINTN index = 0; index < item.ValueSize / sizeof(EFI_IPv4_ADDRESS); ++index) {
    if (MemEqual(&old[index], &address, sizeof(address))) return true;
  }
  return false;
}

}  // namespace

void ClearItem(CONFIG2_ITEM_SLOT& item) {
  if (item.Value != nullptr) PoolFree(item.Value);
  item.Value = nullptr;
  item.ValueSize = 0;
  item.Status = EFI_NOT_FOUND;
}

void InstallValue(CONFIG2_ITEM_SLOT& item, VOID* newBuffer, UINTN dataSize, const VOID* data) {
  if (newBuffer != nullptr) {
    MemCopy(newBuffer, data, dataSize);
    if (item.Value != nullptr) PoolFree(item.Value);
    item.Value = newBuffer;
  } else if (item.Value != data) {
    MemCopy(item.Value, data, dataSize);
  }
  item.ValueSize = dataSize;
  item.Status = EFI_SUCCESS;
}

EFI_STATUS CheckAddressList(UINTN dataSize, const VOID* data, UINTN maximum) {
  if (dataSize == 0 || dataSize % sizeof(EFI_IPv4_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  UINTN count = dataSize / sizeof(EFI_IPv4_ADDRESS);
  if (count > maximum) return EFI_BAD_BUFFER_SIZE;
  const auto* addresses = static_cast<const EFI_IPv4_ADDRESS*>(data);
  for (UINTN index = 0; index < count; ++index) {
    UINT32 address = HostOrderOf(addresses[index]);
    if (!NetIsUnicast(address, 0)) return EFI_INVALID_PARAMETER;
    for (UINTN later = index + 1; later < count; ++later) {
      if (HostOrderOf(addresses[later]) == address) return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS StoreDnsServers(CONFIG2_CONTEXT* instance, UINTN dataSize, VOID* data) {
  CONFIG2_ITEM_SLOT& item = instance->DataItem[Ip4Config2DataTypeDnsServer];
  EFI_STATUS status = CheckAddressList(dataSize, data, Config2MaximumDnsServers);
  if (EFI_ERROR(status)) return status;
  const auto* addresses = static_cast<const EFI_IPv4_ADDRESS*>(data);
  bool changed = dataSize != item.ValueSize || EFI_ERROR(item.Status);
  for (UINTN index = 0; !changed && index < dataSize / sizeof(EFI_IPv4_ADDRESS); ++index) {
    changed = !ListHolds(item, addresses[index]);
  }
  if (!changed) return EFI_ABORTED;
  VOID* buffer = nullptr;
  if (dataSize != item.ValueSize) {
    buffer = PoolAlloc(dataSize);
    if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  InstallValue(item, buffer, dataSize, data);
  return EFI_SUCCESS;
}
