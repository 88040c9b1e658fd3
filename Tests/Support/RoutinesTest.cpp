// The ordinary routines that need no firmware: unaligned access, 64-bit arithmetic, device-path walks over
// malformed input, HOB walks, the set/way walk against the cache ID register layouts, and the scope guard.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "Support/Arithmetic.h"
#include "Support/Cache.h"
#include "Support/DevicePath.h"
#include "Support/Hob.h"
#include "Support/Memory.h"
#include "Support/ScopeExit.h"
#include "Support/Unaligned.h"
#include "Tests/Support/SerialCapture.h"

namespace {

using support_test::AssertionCatcher;
using support_test::SerialCapture;

// Tests set cache registers and hook a cache observer without undoing it, so the state is reset on
// both sides of each test. The set/way test leaves the observer pointing at a local object, which
// makes the reset in TearDown as necessary as the one in SetUp.
class Routines : public ::testing::Test {
 protected:
  void SetUp() override { ArchHostReset(); }
  void TearDown() override { ArchHostReset(); }
};

// Eight consecutive offsets cover each alignment a 64-bit value can have. The buffer holds 16
// bytes because the 64-bit write at offset 7 ends at byte 15.
TEST_F(Routines, UnalignedAccessAtEveryOffset) {
  UINT8 bytes[16] = {};
  for (UINTN offset = 0; offset < 8; ++offset) {
    std::memset(bytes, 0, sizeof(bytes));
    EXPECT_EQ(WriteUnaligned64(bytes + offset, 0x0102030405060708ULL), 0x0102030405060708ULL);
    EXPECT_EQ(bytes[offset], 0x08);  // little-endian
    EXPECT_EQ(ReadUnaligned64(bytes + offset), 0x0102030405060708ULL);
    // Stored low byte first, the value reads 08 07 06 05 04 and so on. The four bytes from the
    // second one on are 07 06 05 04, which is 0x04050607.
    EXPECT_EQ(ReadUnaligned32(bytes + offset + 1), 0x04050607u);
    WriteUnaligned16(bytes + offset, 0xBEEF);
    EXPECT_EQ(ReadUnaligned16(bytes + offset), 0xBEEF);
    // Three bytes further on, this write starts past the 16-bit value just stored and has a
    // different alignment from the 64-bit access above.
    WriteUnaligned32(bytes + offset + 3, 0xCAFEF00D);
    EXPECT_EQ(ReadUnaligned32(bytes + offset + 3), 0xCAFEF00Du);
  }
  EXPECT_EQ(SwapBytes32(0x11223344), 0x44332211u);
}

TEST_F(Routines, ArithmeticWithRemaindersAndItsEdges) {
  UINT32 remainder32 = 0;
  EXPECT_EQ(DivU64x32(1000000007ULL * 3 + 2, 3, &remainder32), 1000000007ULL);
  EXPECT_EQ(remainder32, 2u);
  UINT64 remainder64 = 0;
  // UINT64_MAX is 0xFFFFFFFF * 2^32 + 0xFFFFFFFF, so quotient and remainder are the same number.
  EXPECT_EQ(DivU64x64(UINT64_MAX, 0x100000000ULL, &remainder64), 0xFFFFFFFFULL);
  EXPECT_EQ(remainder64, 0xFFFFFFFFULL);
  INT64 signedRemainder = 0;
  // Division truncates toward zero and the remainder takes the sign of the dividend: -7 = -3 * 2 -
  // 1. Rounding down would give -4 and 1 instead.
  EXPECT_EQ(DivS64x64(-7, 2, &signedRemainder), -3);
  EXPECT_EQ(signedRemainder, -1);
  EXPECT_EQ(DivS64x64(INT64_MIN, -1, &signedRemainder), INT64_MIN);  // wraps instead of trapping
  EXPECT_EQ(signedRemainder, 0);
  EXPECT_EQ(ModU64x32(10, 4), 2u);
  EXPECT_EQ(MultU64x32(0x100000000ULL, 16), 0x1000000000ULL);
  EXPECT_EQ(LShiftU64(1, 63), 0x8000000000000000ULL);
  EXPECT_EQ(RShiftU64(0x8000000000000000ULL, 63), 1u);
  // The sign bit is copied into the four vacated places, so the top byte goes from 0x80 to 0xF8.
  EXPECT_EQ(ARShiftU64(0x8000000000000000ULL, 4), 0xF800000000000000ULL);

  // The three calls below each break a precondition. With the catcher alive the assertion returns,
  // so the fallback result can be checked too: 0 for a division by zero, 0 for a left shift by 64,
  // and all sign bits for an arithmetic right shift beyond 63.
  AssertionCatcher catcher;
  SerialCapture serial;
  EXPECT_EQ(DivU64x32(5, 0, &remainder32), 0u);
  // The variable still held 2 from the first division, so 0 shows that the failed call writes the
  // remainder as well.
  EXPECT_EQ(remainder32, 0u);
  EXPECT_EQ(LShiftU64(1, 64), 0u);
  EXPECT_EQ(ARShiftU64(0x8000000000000000ULL, 70), UINT64_MAX);
  EXPECT_EQ(catcher.Count(), 3u);
}

// A device path laid out byte by byte: (type, subtype, declared length, body bytes) per node.
struct NODE {
  UINT8 Type;
  UINT8 SubType;
  // Goes into the header as given, whether or not it agrees with BodyBytes; malformed nodes are
  // made by letting the two differ.
  UINT16 Length;
  // Bytes really laid out after the 4-byte header. A consistent node has Length = 4 + BodyBytes.
  UINTN BodyBytes;
};

// Nothing is checked or corrected here. {1, 1, 6, 2} becomes 01 01 06 00 A5 A5, with the length
// stored low byte first.
std::vector<UINT8> Path(std::initializer_list<NODE> nodes) {
  std::vector<UINT8> bytes;
  for (const NODE& node : nodes) {
    bytes.push_back(node.Type);
    bytes.push_back(node.SubType);
    bytes.push_back(static_cast<UINT8>(node.Length));
    bytes.push_back(static_cast<UINT8>(node.Length >> 8));
    for (UINTN index = 0; index < node.BodyBytes; ++index) bytes.push_back(0xA5);
  }
  return bytes;
}

TEST_F(Routines, DevicePathValidityIsDecidedWithinTheSizeBound) {
  struct ROW {
    const char* Name;
    std::vector<UINT8> Bytes;
    bool Valid;
    // Total over all instances, with each end node counted: the two-instance row is 6 + 4 + 8 + 4
    // = 22. Rows that are not valid carry 0, which is not compared.
    UINTN Size;
  } rows[] = {
      {"end alone", Path({{0x7F, 0xFF, 4, 0}}), true, 4},
      {"pci then end", Path({{1, 1, 6, 2}, {0x7F, 0xFF, 4, 0}}), true, 10},
      {"two instances", Path({{1, 1, 6, 2}, {0x7F, 0x01, 4, 0}, {3, 0xB, 8, 4}, {0x7F, 0xFF, 4, 0}}), true, 22},
      {"node shorter than its header", Path({{1, 1, 3, 0}, {0x7F, 0xFF, 4, 0}}), false, 0},
      {"zero-length node", Path({{1, 1, 0, 0}, {0x7F, 0xFF, 4, 0}}), false, 0},
      {"end node of 5 bytes", Path({{1, 1, 4, 0}, {0x7F, 0xFF, 5, 1}}), false, 0},
      {"node runs past the bound", Path({{4, 4, 0x2000, 0}}), false, 0},
      {"no end within the bound", Path({{1, 1, 4, 0}, {1, 1, 4, 0}, {1, 1, 4, 0}}), false, 0},
  };
  for (const ROW& row : rows) {
    std::vector<UINT8> bytes = row.Bytes;
    // Must be taken before the padding. In the last row the bound is 12 and the added end node
    // occupies bytes 12 to 15, just out of reach.
    UINTN bound = bytes.size();
    // Pad so that a walk past the bound reads our bytes, not the heap, and would find a valid end there.
    for (UINT8 byte : Path({{0x7F, 0xFF, 4, 0}})) bytes.push_back(byte);
    const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
    EXPECT_EQ(IsDevicePathValid(path, bound), row.Valid) << row.Name;
  }
  // DevicePathSize takes no bound and trusts the node lengths, so only the valid rows may be given
  // to it.
  for (const ROW& row : rows) {
    if (!row.Valid) continue;
    EXPECT_EQ(DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(row.Bytes.data())), row.Size)
        << row.Name;
  }
  EXPECT_FALSE(IsDevicePathValid(nullptr, 0));
  // The end node occupies bytes 6 to 9. With a bound of 9 its last byte is outside, so the path is
  // refused although it is well formed.
  std::vector<UINT8> shortBound = Path({{1, 1, 6, 2}, {0x7F, 0xFF, 4, 0}});
  EXPECT_FALSE(IsDevicePathValid(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(shortBound.data()), 9));
}

TEST_F(Routines, DevicePathNodeAccessors) {
  // The first node is 4 + 0x102 = 0x106 bytes long. Both bytes of that length are non-zero, so
  // reading only one of them, or swapping them, gives a wrong result.
  std::vector<UINT8> bytes = Path({{3, 0xB, 0x0106, 0x102}, {0x7F, 0x01, 4, 0}, {0x7F, 0xFF, 4, 0}});
  // Start at an odd address: node lengths are read unaligned.
  std::vector<UINT8> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(shifted.data() + 1);
  EXPECT_EQ(DevicePathType(node), 3);
  EXPECT_EQ(DevicePathSubType(node), 0xB);
  EXPECT_EQ(DevicePathNodeLength(node), 0x106u);
  EFI_DEVICE_PATH_PROTOCOL* instanceEnd = NextDevicePathNode(node);
  EXPECT_TRUE(IsDevicePathEndType(instanceEnd));
  EXPECT_TRUE(IsDevicePathEndInstance(instanceEnd));
  EXPECT_FALSE(IsDevicePathEnd(instanceEnd));
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(instanceEnd)));
  // Comes last because the new length no longer leads to the next node. The node starts at index
  // 1, so its length field is at indexes 3 and 4.
  SetDevicePathNodeLength(node, 0x0203);
  EXPECT_EQ(shifted[3], 0x03);
  EXPECT_EQ(shifted[4], 0x02);
}

// A HOB list in 8-byte aligned storage.
class HOB_LIST {
 public:
  // The header is written even when the declared length is too short for it, hence the minimum of
  // 8 bytes. Lengths must be multiples of 8 to keep the following HOB aligned.
  void Add(UINT16 type, UINT16 length) {
    UINTN offset = bytes_.size();
    bytes_.resize(offset + (length < 8 ? 8 : length));
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(bytes_.data() + offset);
    header->HobType = type;
    header->HobLength = length;
    offsets_.push_back(offset);
  }
  // The pointer holds only until the next Add, which may move the storage; finish the list before
  // taking addresses.
  VOID* At(UINTN index) { return bytes_.data() + offsets_[index]; }
  VOID* Start() { return bytes_.data(); }

 private:
  std::vector<UINT8, std::allocator<UINT8>> bytes_;
  // Offsets rather than pointers, since they survive a move of the storage.
  std::vector<UINTN> offsets_;
};

TEST_F(Routines, HobWalksFindEachTypeAndStopAtTheEndOrAMalformedHob) {
  HOB_LIST list;
  list.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + 8);
  list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
  list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  const EFI_GUID name = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  static_cast<EFI_HOB_GUID_TYPE*>(list.At(2))->Name = name;

  VOID* first = HobNextOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, list.Start());
  EXPECT_EQ(first, list.At(1));
  // The search resumes at the HOB after the last hit, so the hit itself is not considered again.
  EXPECT_EQ(HobNextOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, HobNext(first)), list.At(3));
  EXPECT_EQ(HobNextOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, HobNext(list.At(3))), nullptr);
  // The end marker can be found by its own type, while a search for another type that reaches it
  // returns null.
  EXPECT_EQ(HobNextOfType(EFI_HOB_TYPE_END_OF_HOB_LIST, list.Start()), list.At(4));
  EXPECT_EQ(HobNextGuid(&name, list.Start()), list.At(2));
  const EFI_GUID other = {9, 9, 9, {}};
  EXPECT_EQ(HobNextGuid(&other, list.Start()), nullptr);

  HOB_LIST broken;
  broken.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  broken.Add(EFI_HOB_TYPE_CPU, 0);  // a length of 0 would walk in place forever
  broken.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
  broken.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  // A descriptor does exist behind the malformed HOB, but the walk gives up there and reports the
  // same null as for an absent type.
  EXPECT_EQ(HobNextOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, broken.Start()), nullptr);
  // Not even a walk for its own type returns it: stepping past it would land on it again.
  EXPECT_EQ(HobNextOfType(EFI_HOB_TYPE_CPU, broken.Start()), nullptr);
}

struct CACHE_OPERATIONS {
  std::vector<std::pair<ARCH_CACHE_OPERATION, UINT64>> Issued;
  // Static, so that it can serve as a plain function pointer; the object comes back through the
  // context and must outlive the walk.
  static void Record(VOID* context, ARCH_CACHE_OPERATION operation, UINT64 operand) {
    static_cast<CACHE_OPERATIONS*>(context)->Issued.emplace_back(operation, operand);
  }
};

// Sets and ways are stored minus one, the line size as its logarithm minus 4. For 64, 4 and 128
// this is (127 << 13) | (3 << 3) | 2 = 0xFE01A. The line size must be a power of two of at least
// 16.
constexpr UINT64 Ccsidr(UINT32 lineBytes, UINT32 ways, UINT32 sets) {
  UINT32 log2Line = 0;
  while ((1u << log2Line) < lineBytes) ++log2Line;
  return (static_cast<UINT64>(sets - 1) << 13) | (static_cast<UINT64>(ways - 1) << 3) | (log2Line - 4);
}

TEST_F(Routines, SetWayWalkCoversEveryLineOfEachDataLevelUpToCoherency) {
  // L1: separate instruction and data caches, L2: unified, L3: unified but beyond the level of coherency.
  ArchHostSetSystemRegister(ArchRegisterClidr, (2ULL << 24) | (4ULL << 6) | (4ULL << 3) | 3ULL);
  ArchHostSetCcsidr(0, Ccsidr(64, 4, 128));
  ArchHostSetCcsidr(1, Ccsidr(64, 2, 256));  // the instruction cache is never selected
  ArchHostSetCcsidr(2, Ccsidr(64, 3, 512));  // 3 ways take 2 bits
  CACHE_OPERATIONS operations;
  ArchHostSetCacheObserver(&CACHE_OPERATIONS::Record, &operations);
  DataCacheCleanInvalidateBySetWay();
  // The total alone cannot tell the two L1 caches apart, as 2 * 256 is also 512. The check for way
  // 3 of L1 below does, because the instruction cache has only two ways.
  ASSERT_EQ(operations.Issued.size(), 4u * 128 + 3u * 512);
  std::set<UINT64> operands;
  for (const auto& [operation, operand] : operations.Issued) {
    EXPECT_EQ(operation, ArchCacheCleanInvalidateBySetWay);
    operands.insert(operand);
  }
  EXPECT_EQ(operands.size(), operations.Issued.size());  // no line twice
  EXPECT_TRUE(operands.count(0xC0000140));  // L1 way 3 set 5: way in bits 31:30, set from bit 6
  EXPECT_TRUE(operands.count((2ULL << 30) | (511ULL << 6) | (1ULL << 1)));  // L2 way 2 set 511, level field 1
  EXPECT_EQ(CacheSetWayOperand(1, 7, 0, 6, 0), 7u << 6);  // a direct-mapped cache has no way bits

  // Without this, front() would still be an operation of the first walk.
  operations.Issued.clear();
  DataCacheCleanBySetWay();
  EXPECT_EQ(operations.Issued.front().first, ArchCacheCleanBySetWay);
  InstructionCacheInvalidate();
  EXPECT_EQ(ArchHostInstructionCacheInvalidations(), 1u);
}

TEST_F(Routines, ScopeExitRunsUnlessDismissed) {
  int runs = 0;
  {
    ScopeExit undo([&] { ++runs; });
  }
  {
    // The destructor still runs at the brace, but a dismissed guard skips its action, so the count
    // stays at one.
    ScopeExit undo([&] { ++runs; });
    undo.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

TEST_F(Routines, MemoryRoutines) {
  UINT8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A plain ascending byte copy would spread the first byte and give 1 1 1 1 1 1 1 8.
  MemCopy(bytes + 1, bytes, 6);  // overlapping
  EXPECT_EQ(std::vector<UINT8>(bytes, bytes + 8), (std::vector<UINT8>{1, 1, 2, 3, 4, 5, 6, 8}));
  MemFill(bytes, 3, 0xEE);
  EXPECT_EQ(bytes[2], 0xEE);
  MemZero(bytes, 8);
  EXPECT_TRUE(MemIsZero(bytes, 8));
  UINT8 other[2] = {0, 9};
  // The result is the difference of the first unequal bytes, 0 - 9, not merely a sign.
  EXPECT_EQ(MemCompare(bytes, other, 2), -9);
  EXPECT_FALSE(MemEqual(bytes, other, 2));
  EXPECT_TRUE(MemEqual(bytes, other, 1));
}

}  // namespace
