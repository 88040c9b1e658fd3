// Fuzzes a child's configuration operations: sequences of Configure (the default address, an address of its
// own, or a reset), Groups and Routes built from the input, some with a resource refused, and GetModeData
// after each. Nothing may crash; after every step the child is either configured with a bound link and a
// route table or unconfigured with neither; at the end the child and the service go and leave nothing.
//
// Input: steps, each an opcode byte and its operands:
//   0-1 Configure with the default address / an address of its own (address, mask length byte, flags byte
//       for the filters), 2 Configure(NULL), 3 Groups join (address), 4 Groups leave (address or, with the
//       next byte odd, every group), 5 Routes add, 6 Routes delete (subnet, mask length, gateway each);
//   bit 7 of the opcode: the allocation numbered by the next byte (1..16, its low bits) fails during the step,
//       or with bit 7 of that byte set, the request of that number of any refusable resource (events,
//       deferred calls, managed-network and ARP requests as well).
#include <cstddef>
#include <cstdint>

#include "Fuzz/ChildService.h"
#include "Net/Address.h"

namespace {

constexpr size_t MaximumSteps = 64;

UINT32 MaskOf(UINT8 length) {
  UINT8 bits = length % 34;  // 33: not contiguous
  return bits == 33 ? 0xff00ff00 : MaskTable[bits];
}

void CheckConsistent(IPV4_CHILD* child) {
  if (child->ChildState == CHILD_CONFIGURED) {
    fuzz::ChildService::Check(child->BoundLink != nullptr && child->ChildRoutes != nullptr,
                              "a configured child without its link or routes");
  } else {
    fuzz::ChildService::Check(child->BoundLink == nullptr && child->ChildRoutes == nullptr,
                              "an unconfigured child still bound");
    fuzz::ChildService::Check(child->JoinedGroupCount == 0, "an unconfigured child still in groups");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  fuzz::ChildService& service = fuzz::ChildService::Get();
  host::Platform& host = fuzz::Platform().Host();
  fuzz::InputReader input(bytes, size);
  service.Begin();
  EFI_IP4_PROTOCOL* ip4 = service.Ip4();

  for (size_t step = 0; step < MaximumSteps && !input.Done(); ++step) {
    UINT8 opcode = input.Byte();
    if ((opcode & 0x80) != 0) {
      UINT8 failure = input.Byte();
      host.FailAllocation((failure % 16) + 1, (failure & 0x80) != 0 ? UINT32{host::RESOURCE_ANY} : UINT32{host::ALLOCATION_ANY});
    }
    switch ((opcode & 0x7F) % 7) {
      case 0:
      case 1: {
        EFI_IP4_CONFIG_DATA config = velinet_test::ChildConfig(input.Byte());
        if ((opcode & 0x7F) % 7 == 1) {
          config.UseDefaultAddress = FALSE;
          config.StationAddress = fuzz::NetworkAddress(input.Address());
          config.SubnetMask = fuzz::NetworkAddress(MaskOf(input.Byte()));
        }
        UINT8 filters = input.Byte();
        config.AcceptAnyProtocol = filters & 1;
        config.AcceptPromiscuous = (filters >> 1) & 1;
        config.AcceptIcmpErrors = (filters >> 2) & 1;
        config.RawData = (filters >> 3) & 1;
        (void)ip4->Configure(ip4, &config);
        break;
      }
      case 2:
        (void)ip4->Configure(ip4, nullptr);
        break;
      case 3: {
        EFI_IPv4_ADDRESS group = fuzz::NetworkAddress(input.Address());
        (void)ip4->Groups(ip4, TRUE, &group);
        break;
      }
      case 4: {
        EFI_IPv4_ADDRESS group = fuzz::NetworkAddress(input.Address());
        (void)ip4->Groups(ip4, FALSE, (input.Byte() & 1) != 0 ? nullptr : &group);
        break;
      }
      default: {
        EFI_IPv4_ADDRESS subnet = fuzz::NetworkAddress(input.Address());
        EFI_IPv4_ADDRESS mask = fuzz::NetworkAddress(MaskOf(input.Byte()));
        EFI_IPv4_ADDRESS gateway = fuzz::NetworkAddress(input.Address());
        (void)ip4->Routes(ip4, (opcode & 0x7F) % 7 == 6, &subnet, &mask, &gateway);
        break;
      }
    }
    host.ClearAllocationFailures();
    EFI_IP4_MODE_DATA mode;
    (void)ip4->GetModeData(ip4, &mode, nullptr, nullptr);
    CheckConsistent(service.Child());
    service.Poll(1);
  }
  fuzz::ChildService::Check(ip4->Configure(ip4, nullptr) == EFI_SUCCESS, "the child did not reset");
  CheckConsistent(service.Child());
  service.End();
  return 0;
}
