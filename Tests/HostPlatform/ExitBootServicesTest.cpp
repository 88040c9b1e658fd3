// ExitBootServices on the host platform as a loader meets it: injected refusals that change the map key,
// the failed-exit mode that flags every other boot service until an exit succeeds, and runtime memory
// typed as such in the map.
#include <gtest/gtest.h>

#include <vector>

#include "Tests/Harness/PlatformTest.h"

namespace {

// Drives ExitBootServices through injected refusals to a successful exit, and checks what the
// memory map says about runtime memory. Options turns on the mode that flags other boot services
// after a failed exit. Map does the size query and the real GetMemoryMap call, returns the raw
// descriptors and leaves their stride in descriptorSize_. An exit needs the key of the latest map,
// so the tests call Map right before each attempt and change no memory in between.
class ExitBootServicesTest : public host::PlatformTest {
 protected:
  host::PLATFORM_OPTIONS Options() const override {
    host::PLATFORM_OPTIONS options;
    options.OnlyMemoryMapAfterFailedExit = true;
    return options;
  }

  // GetMemoryMap into a fresh buffer; the key in *key.
  std::vector<UINT8> Map(UINTN* key) {
    UINTN size = 0, descriptorSize = 0;
    UINT32 version = 0;
    // With no buffer this call only reports the sizes, so its status is not checked; the key is
    // overwritten by the second call.
    BootServices()->GetMemoryMap(&size, nullptr, key, &descriptorSize, &version);
    // Leaves room for four descriptors more than reported, so a map that has grown slightly still
    // fits.
    std::vector<UINT8> map(size + 4 * descriptorSize);
    size = map.size();
    EXPECT_EQ(BootServices()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), key,
                                           &descriptorSize, &version),
              EFI_SUCCESS);
    // Cuts the buffer to the bytes really written, so a walk over it does not read the spare room
    // as descriptors.
    map.resize(size);
    descriptorSize_ = descriptorSize;
    return map;
  }

  // Distance between descriptors, set by Map. A walk before any Map call would step by zero and
  // never end.
  UINTN descriptorSize_ = 0;
};

TEST_F(ExitBootServicesTest, InjectedRefusalsChangeTheKeyAndOnlyTheMemoryMapMayBeCalledMeanwhile) {
  // The first two exits are refused and the third goes through, which gives the count of 3 below.
  Host().FailExitBootServices(2);
  UINTN key = 0;
  Map(&key);
  EXPECT_EQ(BootServices()->ExitBootServices(ImageHandle(), key), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Host().ExitBootServicesFailed());
  UINTN again = 0;
  Map(&again);
  EXPECT_NE(again, key) << "a refused exit leaves the caller a stale key";
  EXPECT_EQ(BootServices()->ExitBootServices(ImageHandle(), again), EFI_INVALID_PARAMETER);
  // Two refused exits and the map calls between them leave no violation, since those two services
  // stay allowed.
  EXPECT_TRUE(Host().Violations().empty()) << Host().ViolationReport();
  // Anything else now is a loader that trusts a half-exited firmware.
  VOID* block = nullptr;
  // The call still succeeds; the mode records it as a violation instead of refusing it.
  EXPECT_EQ(BootServices()->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);
  std::vector<host::VIOLATION> violations = Host().TakeViolations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].Service, "AllocatePool");
  BootServices()->FreePool(block);
  // FreePool was also called in the failed state, so its record is taken off here.
  Host().TakeViolations();
  // The allocation and the free changed the map, so a new key is needed.
  Map(&key);
  EXPECT_EQ(BootServices()->ExitBootServices(ImageHandle(), key), EFI_SUCCESS);
  EXPECT_EQ(Host().ExitBootServicesCalls(), 3u);
  EXPECT_FALSE(Host().ExitBootServicesFailed());
}

TEST_F(ExitBootServicesTest, EveryExitRefusedKeepsTheBootServices) {
  // The largest count keeps refusals coming for the whole loop, and the second argument replaces
  // the usual EFI_INVALID_PARAMETER.
  Host().FailExitBootServices(~0ULL, EFI_DEVICE_ERROR);
  for (int attempt = 0; attempt < 5; ++attempt) {
    UINTN key = 0;
    Map(&key);
    EXPECT_EQ(BootServices()->ExitBootServices(ImageHandle(), key), EFI_DEVICE_ERROR);
  }
  EXPECT_FALSE(Host().BootServicesExited());
  // A count of zero ends the injection, so the next exit is judged by its key alone.
  Host().FailExitBootServices(0);
  UINTN key = 0;
  Map(&key);
  EXPECT_EQ(BootServices()->ExitBootServices(ImageHandle(), key), EFI_SUCCESS);
}

TEST_F(ExitBootServicesTest, RuntimeMemoryIsTypedAndMarkedRuntimeInTheMap) {
  EFI_PHYSICAL_ADDRESS code = 0, data = 0;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 1, &code), EFI_SUCCESS);
  // Reserved memory is the counterexample: it has a special type but must not carry
  // EFI_MEMORY_RUNTIME.
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, 2, &data), EFI_SUCCESS);
  UINTN key = 0;
  std::vector<UINT8> map = Map(&key);
  int seen = 0;
  for (size_t offset = 0; offset + descriptorSize_ <= map.size(); offset += descriptorSize_) {
    const auto* descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(&map[offset]);
    bool runtime = (descriptor->Attribute & EFI_MEMORY_RUNTIME) != 0;
    // Holds in both directions for each descriptor. It names only the code type, so it relies on
    // the map having no runtime data region; a test that allocates one must widen the condition.
    EXPECT_EQ(runtime, descriptor->Type == EfiRuntimeServicesCode) << "type " << descriptor->Type;
    // Adds 1 only if the block has its own descriptor with the right type, so seen reaches 2 when
    // both allocations are found.
    if (descriptor->PhysicalStart == code) seen += descriptor->Type == EfiRuntimeServicesCode;
    if (descriptor->PhysicalStart == data) seen += descriptor->Type == EfiReservedMemoryType && descriptor->NumberOfPages == 2;
  }
  EXPECT_EQ(seen, 2);
  BootServices()->FreePages(code, 1);
  BootServices()->FreePages(data, 2);
}

}  // namespace
