// Fuzzes Config2's SetData of every item with fuzz-built buffers: sequences of SetData (item, size, bytes),
// some with an allocation failing, interleaved with GetData. Nothing may crash or leak; a SetData that is
// refused (without an injected failure) changes nothing that Config2 reports nor the stored variable; no item
// is ever left being applied; at the end the service stops and leaves nothing.
//
// Input: steps, each an opcode byte and its operands: the item is opcode % 5; bit 3: a policy-sized buffer
// of the next byte's policy instead; bit 4: the buffer's length is the next byte (else next byte % 4 + 1
// addresses); bit 7: the allocation numbered by the next byte (1..16) fails during the step. Address
// buffers take InputReader addresses, four bytes each in network order.
#include <cstddef>
#include <cstdint>

#include "Fuzz/Config2Service.h"
#include "Net/Address.h"

namespace {

constexpr size_t MaximumSteps = 48;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  fuzz::Config2Service& service = fuzz::Config2Service::Get();
  host::Platform& host = fuzz::Platform().Host();
  size_t poolBefore = fuzz::Platform().LivePool();
  fuzz::Config2Service::DeleteVariable();
  fuzz::ChildService::Check(service.Connect() != nullptr, "no service");
  EFI_IP4_CONFIG2_PROTOCOL* config2 = service.Config2();
  fuzz::InputReader input(bytes, size);

  for (size_t step = 0; step < MaximumSteps && !input.Done(); ++step) {
    UINT8 opcode = input.Byte();
    bool injected = (opcode & 0x80) != 0;
    UINT8 failAt = injected ? static_cast<UINT8>(input.Byte() % 16 + 1) : 0;
    auto type = static_cast<EFI_IP4_CONFIG2_DATA_TYPE>(opcode % 5);
    std::vector<UINT8> buffer;
    if ((opcode & 0x08) != 0) {
      UINT32 policy = input.Byte() % 3;
      buffer.assign(reinterpret_cast<UINT8*>(&policy), reinterpret_cast<UINT8*>(&policy) + 4);
    } else if ((opcode & 0x10) != 0) {
      size_t length = input.Byte();
      for (size_t i = 0; i < length; ++i) buffer.push_back(input.Byte());
    } else {
      size_t count = input.Byte() % 4 + 1;
      if (type == Ip4Config2DataTypeManualAddress) count *= 2;
      for (size_t i = 0; i < count; ++i) {
        EFI_IPv4_ADDRESS address = fuzz::NetworkAddress((i % 2 == 1 && type == Ip4Config2DataTypeManualAddress)
                                                            ? MaskTable[input.Byte() % 33]
                                                            : input.Address());
        buffer.insert(buffer.end(), address.Addr, address.Addr + 4);
      }
    }
    std::vector<std::vector<UINT8>> before = service.Snapshot();
    if (injected) host.FailAllocation(failAt);
    UINT8 dummy = 0;
    EFI_STATUS status = config2->SetData(config2, type, buffer.size(), buffer.empty() ? &dummy : buffer.data());
    host.ClearAllocationFailures();
    if (EFI_ERROR(status) && !injected) {
      fuzz::ChildService::Check(service.Snapshot() == before, "a refused SetData changed the configuration");
    }
    for (const CONFIG2_ITEM_SLOT& item : service.Service()->Config2.DataItem) {
      fuzz::ChildService::Check(item.Status != EFI_NOT_READY, "an item was left being applied");
    }
    service.Poll(1);
  }
  service.Disconnect();
  fuzz::Config2Service::DeleteVariable();
  fuzz::Platform().CheckClean(poolBefore);
  return 0;
}
