// The network controller behind a handle, its MAC address and VLAN identifier.
#include "Net/Controller.h"

#include "Support/DevicePath.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Unaligned.h"
#include "Uefi/DevicePath.h"
#include "Uefi/ManagedNetwork.h"
#include "Uefi/ServiceBinding.h"
#include "Uefi/SimpleNetwork.h"
#include "Uefi/SystemTable.h"

namespace {

// The simple network on the controller, or on the handle that its device path leads to.
EFI_SIMPLE_NETWORK_PROTOCOL* FindSimpleNetwork(EFI_HANDLE controller) {
  EFI_SIMPLE_NETWORK_PROTOCOL* simpleNetwork = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(controller, &gEfiSimpleNetworkProtocolGuid,
                                     reinterpret_cast<VOID**>(&simpleNetwork))) &&
      simpleNetwork != nullptr) {
    return simpleNetwork;
  }
  EFI_DEVICE_PATH_PROTOCOL* path = DevicePathFromHandle(controller);
  if (path == nullptr) return nullptr;
  EFI_HANDLE device = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &path, &device))) return nullptr;
  simpleNetwork = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(device, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID**>(&simpleNetwork)))) {
    return nullptr;
  }
  return simpleNetwork;
}

// The mode of a temporary managed-network child of the controller. A child that is not configured yet
// reports EFI_NOT_STARTED and still fills the mode.
[[nodiscard]] EFI_STATUS ReadManagedNetworkMode(EFI_HANDLE controller, EFI_SIMPLE_NETWORK_MODE* mode) {
  EFI_SERVICE_BINDING_PROTOCOL* serviceBinding = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                          reinterpret_cast<VOID**>(&serviceBinding));
  if (EFI_ERROR(status)) return status;

  EFI_HANDLE child = nullptr;
  status = serviceBinding->CreateChild(serviceBinding, &child);
  if (EFI_ERROR(status)) return status;

  EFI_MANAGED_NETWORK_PROTOCOL* managedNetwork = nullptr;
  status = gBS->HandleProtocol(child, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID**>(&managedNetwork));
  if (!EFI_ERROR(status)) {
    status = managedNetwork->GetModeData(managedNetwork, nullptr, mode);
    if (status == EFI_NOT_STARTED) status = EFI_SUCCESS;
  }
  serviceBinding->DestroyChild(serviceBinding, child);
  return status;
}

CHAR16 HexDigit(UINTN value) { return static_cast<CHAR16>(value < 10 ? u'0' + value : u'A' + (value - 10)); }

}  // namespace

EFI_HANDLE NetFindControllerHandle(EFI_HANDLE handle, const EFI_GUID* protocolGuid) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(handle, protocolGuid, &entries, &count))) return nullptr;
  EFI_HANDLE controller = nullptr;
  for (UINTN index = 0; index < count; ++index) {
    if ((entries[index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      controller = entries[index].ControllerHandle;
      break;
    }
  }
  if (entries != nullptr) PoolFree(entries);
  return controller;
}

bool NetHandleInBuffer(EFI_HANDLE handle, UINTN count, const EFI_HANDLE* buffer) {
  if (count == 0 || buffer == nullptr) return false;
  for (UINTN index = 0; index < count; ++index) {
    if (buffer[index] == handle) return true;
  }
  return false;
}

EFI_STATUS NetGetMacAddress(EFI_HANDLE controller, EFI_MAC_ADDRESS* macAddress, UINTN* addressSize) {
  if (macAddress == nullptr || addressSize == nullptr) return EFI_INVALID_PARAMETER;

  EFI_SIMPLE_NETWORK_MODE* mode = nullptr;
  EFI_SIMPLE_NETWORK_MODE* childMode = nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL* simpleNetwork = FindSimpleNetwork(controller);
  if (simpleNetwork != nullptr && simpleNetwork->Mode != nullptr) {
    mode = simpleNetwork->Mode;
  } else {
    // The mode record is large for a firmware stack; it lives in the pool for the length of the call.
    childMode = PoolAllocZero<EFI_SIMPLE_NETWORK_MODE>();
    if (childMode == nullptr) return EFI_OUT_OF_RESOURCES;
    const EFI_STATUS status = ReadManagedNetworkMode(controller, childMode);
    if (EFI_ERROR(status)) {
      PoolFree(childMode);
      return status;
    }
    mode = childMode;
  }

  // A size beyond the address record would read and write past it.
  EFI_STATUS status = EFI_SUCCESS;
  if (mode->HwAddressSize > sizeof(EFI_MAC_ADDRESS)) {
    status = EFI_DEVICE_ERROR;
  } else {
    *addressSize = mode->HwAddressSize;
    MemCopy(macAddress, &mode->CurrentAddress, mode->HwAddressSize);
  }
  if (childMode != nullptr) PoolFree(childMode);
  return status;
}

EFI_STATUS NetGetMacText(EFI_HANDLE controller, EFI_HANDLE image, CHAR16** macText) {
  (void)image;  // the temporary managed-network child needs no agent of its own
  if (macText == nullptr) return EFI_INVALID_PARAMETER;
  EFI_MAC_ADDRESS address = {};
  UINTN length = 0;
  const EFI_STATUS status = NetGetMacAddress(controller, &address, &length);
  if (EFI_ERROR(status)) return status;

  // Two digits per byte, then a backslash, four digits of VLAN and the terminator.
  CHAR16* text = PoolAllocZeroArray<CHAR16>(2 * length + 6);
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16* at = text;
  for (UINTN index = 0; index < length; ++index) {
    *at++ = HexDigit(address.Addr[index] >> 4);
    *at++ = HexDigit(address.Addr[index] & 0x0F);
  }
  const UINT16 vlanId = NetGetVlanId(controller);
  if (vlanId != 0) {
    *at++ = u'\\';
    for (INTN shift = 12; shift >= 0; shift -= 4) *at++ = HexDigit((vlanId >> shift) & 0x0F);
  }
  *at = u'\0';
  *macText = text;
  return EFI_SUCCESS;
}

UINT16 NetGetVlanId(EFI_HANDLE controller) {
  const EFI_DEVICE_PATH_PROTOCOL* node = DevicePathFromHandle(controller);
  // The path comes from whoever installed it: walk it only when it is well formed.
  if (node == nullptr || !IsDevicePathValid(node, 0)) return 0;
  for (; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathType(node) == MESSAGING_DEVICE_PATH && DevicePathSubType(node) == MSG_VLAN_DP &&
        DevicePathNodeLength(node) >= sizeof(VLAN_DEVICE_PATH)) {
      return ReadUnaligned16(reinterpret_cast<const UINT8*>(node) + __builtin_offsetof(VLAN_DEVICE_PATH, VlanId));
    }
  }
  return 0;
}
