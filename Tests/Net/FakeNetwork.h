// Small stand-ins for a network controller's protocols, for the helpers' tests: a simple network with only
// its mode, and a managed-network service binding whose children answer GetModeData with a chosen status.
// Each installs itself through the boot services, as a driver would, and removes itself at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Platform/Host/Platform.h"
#include "Uefi/ManagedNetwork.h"
#include "Uefi/ServiceBinding.h"
#include "Uefi/SimpleNetwork.h"

namespace net_test {

inline EFI_SIMPLE_NETWORK_MODE ModeWithAddress(std::vector<UINT8> address) {
  EFI_SIMPLE_NETWORK_MODE mode = {};
  mode.HwAddressSize = static_cast<UINT32>(address.size());
  mode.MaxPacketSize = 1500;
  mode.MediaPresent = TRUE;
  for (size_t index = 0; index < address.size() && index < sizeof(mode.CurrentAddress.Addr); ++index) {
    mode.CurrentAddress.Addr[index] = address[index];
  }
  return mode;
}

// A simple network that carries nothing but its mode.
class FakeSimpleNetwork {
 public:
  FakeSimpleNetwork(EFI_HANDLE handle, const EFI_SIMPLE_NETWORK_MODE& mode) : handle_(handle), mode_(mode) {
    protocol_.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
    protocol_.Mode = &mode_;
    EXPECT_EQ(Boot()->InstallProtocolInterface(&handle_, &gEfiSimpleNetworkProtocolGuid, EFI_NATIVE_INTERFACE,
                                               &protocol_),
              EFI_SUCCESS);
  }
  ~FakeSimpleNetwork() { Boot()->UninstallProtocolInterface(handle_, &gEfiSimpleNetworkProtocolGuid, &protocol_); }

 private:
  static EFI_BOOT_SERVICES* Boot() { return host::Platform::Current().BootServices(); }
  EFI_HANDLE handle_;
  EFI_SIMPLE_NETWORK_MODE mode_;
  EFI_SIMPLE_NETWORK_PROTOCOL protocol_ = {};
};

// A managed-network service binding on a controller; its children answer GetModeData with ModeStatus
// (filling the mode unless the status is an error other than EFI_NOT_STARTED).
class FakeManagedNetworkService {
 public:
  FakeManagedNetworkService(EFI_HANDLE controller, const EFI_SIMPLE_NETWORK_MODE& mode)
      : controller_(controller), mode_(mode) {
    binding_.Binding.CreateChild = CreateChild;
    binding_.Binding.DestroyChild = DestroyChild;
    binding_.Owner = this;
    EXPECT_EQ(Boot()->InstallProtocolInterface(&controller_, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                               EFI_NATIVE_INTERFACE, &binding_.Binding),
              EFI_SUCCESS);
  }
  ~FakeManagedNetworkService() {
    while (!children_.empty()) DestroyChild(&binding_.Binding, children_.back()->Handle);
    Boot()->UninstallProtocolInterface(controller_, &gEfiManagedNetworkServiceBindingProtocolGuid, &binding_.Binding);
  }

  EFI_STATUS ModeStatus = EFI_NOT_STARTED;
  EFI_STATUS CreateStatus = EFI_SUCCESS;  // what CreateChild answers instead of making a child
  int Created = 0;
  int Destroyed = 0;
  size_t LiveChildren() const { return children_.size(); }
  EFI_HANDLE LastChild() const { return children_.empty() ? nullptr : children_.back()->Handle; }

 private:
  struct BINDING {
    EFI_SERVICE_BINDING_PROTOCOL Binding;  // first: the protocol pointer is the record's address
    FakeManagedNetworkService* Owner;
  };
  struct CHILD {
    EFI_MANAGED_NETWORK_PROTOCOL Protocol;  // first, as above
    FakeManagedNetworkService* Owner;
    EFI_HANDLE Handle;
  };

  static EFI_BOOT_SERVICES* Boot() { return host::Platform::Current().BootServices(); }

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
    FakeManagedNetworkService* self = reinterpret_cast<BINDING*>(This)->Owner;
    if (ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
    if (EFI_ERROR(self->CreateStatus)) return self->CreateStatus;
    auto child = std::make_unique<CHILD>();
    child->Protocol = {};
    child->Protocol.GetModeData = GetModeData;
    child->Owner = self;
    child->Handle = *ChildHandle;
    const EFI_STATUS status = Boot()->InstallProtocolInterface(&child->Handle, &gEfiManagedNetworkProtocolGuid,
                                                               EFI_NATIVE_INTERFACE, &child->Protocol);
    if (EFI_ERROR(status)) return status;
    *ChildHandle = child->Handle;
    self->children_.push_back(std::move(child));
    ++self->Created;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
    FakeManagedNetworkService* self = reinterpret_cast<BINDING*>(This)->Owner;
    for (auto it = self->children_.begin(); it != self->children_.end(); ++it) {
      if ((*it)->Handle != ChildHandle) continue;
      Boot()->UninstallProtocolInterface(ChildHandle, &gEfiManagedNetworkProtocolGuid, &(*it)->Protocol);
      self->children_.erase(it);
      ++self->Destroyed;
      return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* config,
                                       EFI_SIMPLE_NETWORK_MODE* mode) {
    FakeManagedNetworkService* self = reinterpret_cast<CHILD*>(This)->Owner;
    if (config != nullptr) *config = {};
    if (mode != nullptr && (!EFI_ERROR(self->ModeStatus) || self->ModeStatus == EFI_NOT_STARTED)) *mode = self->mode_;
    return self->ModeStatus;
  }

  EFI_HANDLE controller_;
  EFI_SIMPLE_NETWORK_MODE mode_;
  BINDING binding_ = {};
  std::vector<std::unique_ptr<CHILD>> children_;
};

}  // namespace net_test
