// Device-tree preparation read back with libfdt: trees QEMU's virt machine makes for itself (several core
// counts and memory sizes, at EL1 and EL2) and trees dtc compiles with other cell sizes.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Arch/Host/HostArch.h"
#include "Kernboot/SecondaryCores.h"
#include "Kernboot/DeviceTree.h"
#include "Platform/Host/HobBuilder.h"
#include "Support/Settings.h"
#include "Tests/Kernboot/KernbootFixture.h"

namespace {

using kernboot_test::KernbootTest;

// Start of RAM in the resource HOB that SetUp installs, and the default memory base Prepare hands
// on. With RamSize the window runs from 0x40000000 up to 0x50000000.
constexpr UINT64 RamBase = 0x40000000;
constexpr UINT64 RamSize = 0x10000000;  // the host platform's default window

// A file of this test process, removed when it goes out of scope.
class TempFile {
 public:
  // Only makes a name; the file appears when an outside tool or a stream writes to it. The process
  // id keeps parallel test processes apart and the counter keeps files within one process apart:
  // the third object of process 812 with suffix .dtb is /tmp/kernboot-dt-812-2.dtb.
  explicit TempFile(const std::string& suffix) {
    static int counter = 0;
    path_ = "/tmp/kernboot-dt-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + suffix;
  }
  // The result of remove is ignored, so a path that was never written does no harm here.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }
  // Returns the whole file. A file that cannot be opened gives an empty vector rather than an
  // error, which is why QemuTree checks for emptiness.
  std::vector<UINT8> Read() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::string path_;
};

// The tree QEMU's virt machine gives a guest with these cores and memory (virtualization: EL2). More than
// eight cores need the GICv3.
std::vector<UINT8> QemuTree(int cores, int memoryMiB, bool virtualization) {
  TempFile tree(".dtb");
  // With dumpdtb the machine writes its tree to the given path and exits without running a guest,
  // so no kernel is needed. Twelve cores, for example, add gic-version=3 to the machine options.
  std::string command = "qemu-system-aarch64 -machine virt" + std::string(virtualization ? ",virtualization=on" : "") +
                        std::string(cores > 8 ? ",gic-version=3" : "") +
                        ",dumpdtb=" + tree.Path() + " -cpu cortex-a57 -smp " + std::to_string(cores) + " -m " +
                        std::to_string(memoryMiB) + "M -nographic -nodefaults >/dev/null 2>&1";
  // A missing or failing QEMU is recorded but does not stop the function, which then returns an
  // empty vector. Callers therefore check the size against sizeof(fdt_header) before they read the
  // header.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<UINT8> bytes = tree.Read();
  EXPECT_FALSE(bytes.empty()) << command;
  return bytes;
}

// A tree compiled by dtc from source.
std::vector<UINT8> DtcTree(const std::string& source) {
  TempFile dts(".dts");
  TempFile dtb(".dtb");
  // The stream is a temporary, destroyed at the end of this statement, so the source is flushed
  // and closed before dtc opens it.
  std::ofstream(dts.Path()) << source;
  std::string command = "dtc -q -I dts -O dtb -o " + dtb.Path() + " " + dts.Path();
  EXPECT_EQ(std::system(command.c_str()), 0) << source;
  return dtb.Read();
}

// The cores of an MP_CORE_TABLE installed as a configuration table.
struct CORE_TABLE {
  // Cores in this table points into Entries, so the two belong together: growing Entries after the
  // pointer is set could leave it dangling.
  MP_CORE_TABLE Table = {};
  std::vector<MP_CORE_ENTRY> Entries;
};

// Gives each test a host platform with one RAM range and core 0 running, and helpers that load a
// tree into pages, install a core table and run PrepareDeviceTree. A prepared tree is passed on
// twice: as a byte copy for inspection and as the address in prepared_ for release.
class DeviceTreeTest : public KernbootTest {
 protected:
  void SetUp() override {
    KernbootTest::SetUp();
    host::HobListBuilder().Resource(EFI_RESOURCE_SYSTEM_MEMORY, RamBase, RamSize).Install(Host());
    // The affinity fields are all zero, so the running core is cluster 0, core 0. Bit 31 is the
    // register's fixed one bit and no part of the core's number.
    ArchHostSetSystemRegister(ArchRegisterMpidr, 0x80000000);
  }

  // The tree in pages of its own, as the boot loads it.
  EFI_PHYSICAL_ADDRESS Load(const std::vector<UINT8>& tree) {
    EFI_PHYSICAL_ADDRESS address = 0;
    // The pages are EfiBootServicesCode, so they stay out of the EfiBootServicesData counts that
    // the failure tests compare before and after.
    EXPECT_EQ(BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Pages(tree.size()), &address),
              EFI_SUCCESS);
    memcpy(reinterpret_cast<void*>(address), tree.data(), tree.size());
    return address;
  }
  // Rounds up to whole 4 KiB pages: 0 bytes give 0, 1 and 4096 give 1, 4097 gives 2. Allocation
  // and release must both go through it so that their page counts match.
  static UINTN Pages(size_t size) { return (size + 4095) / 4096; }

  // Fills cores_ and publishes it under the core table's GUID. The table is installed by address,
  // so it lives in the fixture and not on this function's stack.
  void InstallCores(const std::vector<std::pair<UINT32, UINT32>>& cores) {
    cores_.Entries.clear();
    // Mailboxes lie 8 bytes apart, numbered by the entries already present: the first core gets
    // 0x40001000, the third 0x40001010.
    for (auto [cluster, core] : cores) cores_.Entries.push_back({cluster, core, 0x40001000ULL + 8 * cores_.Entries.size(), {}});
    cores_.Table.CoreCount = cores_.Entries.size();
    // Taken after the last push_back, since an earlier pointer would be lost when the vector
    // reallocates.
    cores_.Table.Cores = cores_.Entries.data();
    ASSERT_EQ(Host().InstallConfigurationTable(&gMpCoreTableGuid, &cores_.Table), EFI_SUCCESS);
  }

  // Prepares tree as the boot does and returns the result's bytes (the prepared tree's pages are released).
  EFI_STATUS Prepare(const std::vector<UINT8>& tree, const CHAR8* commandLine, UINT64 initrd, UINTN initrdSize,
                     std::vector<UINT8>* result, EFI_PHYSICAL_ADDRESS ramBase = RamBase) {
    EFI_PHYSICAL_ADDRESS given = Load(tree);
    // PrepareDeviceTree replaces address and size in place, so given keeps the loaded address for
    // the comparison and the release below.
    EFI_PHYSICAL_ADDRESS address = given;
    UINTN size = tree.size();
    // The last argument is true here, with a tree in pages of its own; the test of refused trees
    // passes false with a tree held in a vector. After a success at a new address, the loaded
    // pages count as already released.
    EFI_STATUS status = PrepareDeviceTree(ramBase, commandLine, initrd, initrdSize, &address, &size, true);
    if (status == EFI_SUCCESS) {
      const auto* bytes = reinterpret_cast<const UINT8*>(address);
      // The bytes are copied out, so result stays readable after the pages are freed. A failed
      // preparation leaves result and prepared_ as they were.
      result->assign(bytes, bytes + size);
      // The prepared pages stay allocated when this function returns. The caller frees them at
      // prepared_ with Pages(result.size()).
      prepared_ = address;
    }
    // A tree that was not copied is still the loader's to release.
    if (status != EFI_SUCCESS || address == given) EXPECT_EQ(BootServices()->FreePages(given, Pages(tree.size())), EFI_SUCCESS);
    return status;
  }

  CORE_TABLE cores_;
  EFI_PHYSICAL_ADDRESS prepared_ = 0;
};

// Gives "<absent>" for a missing node as well as for a missing property, while an empty property
// gives an empty string. strnlen keeps the read inside the property when the value has no
// terminator; of a string list only the first string is returned.
std::string StringProperty(const void* fdt, const char* path, const char* name) {
  int node = fdt_path_offset(fdt, path);
  int length = 0;
  const char* value = node < 0 ? nullptr : static_cast<const char*>(fdt_getprop(fdt, node, name, &length));
  return value == nullptr ? "<absent>" : std::string(value, strnlen(value, length));
}

// All ones stands for a missing node, a missing property or a value that is not exactly 8 bytes,
// so a one-cell reg does not pass for a two-cell one.
UINT64 U64Property(const void* fdt, const char* path, const char* name) {
  int node = fdt_path_offset(fdt, path);
  int length = 0;
  const void* value = node < 0 ? nullptr : fdt_getprop(fdt, node, name, &length);
  if (value == nullptr || length != 8) return ~0ULL;
  fdt64_t big;
  // Values in a tree are only aligned to 4 bytes, so the 64-bit number is copied out instead of
  // being read through a pointer.
  memcpy(&big, value, sizeof(big));
  return fdt64_to_cpu(big);
}

// Returns the property as 32-bit numbers in host byte order. A missing node or property gives an
// empty vector, and one to three bytes left over at the end are ignored.
std::vector<UINT32> Cells(const void* fdt, const char* path, const char* name) {
  int node = fdt_path_offset(fdt, path);
  int length = 0;
  const auto* value = node < 0 ? nullptr : static_cast<const fdt32_t*>(fdt_getprop(fdt, node, name, &length));
  std::vector<UINT32> cells;
  for (int index = 0; value != nullptr && index < length / 4; ++index) {
    fdt32_t big;
    memcpy(&big, value + index, sizeof(big));
    cells.push_back(fdt32_to_cpu(big));
  }
  return cells;
}

// Counts the root's direct children whose name begins with "memory", so both /memory and
// /memory@40000000 are found. Deeper nodes are not visited.
int MemoryNodes(const void* fdt) {
  int count = 0;
  int node = 0;
  fdt_for_each_subnode(node, fdt, 0) {
    if (strncmp(fdt_get_name(fdt, node, nullptr), "memory", 6) == 0) ++count;
  }
  return count;
}

// Runs four QEMU trees through the preparation and compares the result with the input. The two
// reserved regions are allocated once and stay in place for all cases, while each case's own tree
// is freed before the next begins.
TEST_F(DeviceTreeTest, QemuTreesGetCommandLineInitrdAndReservedRegions) {
  struct QEMU_CASE {
    int Cores;
    int MemoryMiB;
    bool Virtualization;
  };
  const QEMU_CASE cases[] = {{1, 256, false}, {4, 2048, true}, {12, 512, false}, {2, 1024, true}};
  // Regions the kernel must keep out of: one reserved page and two runtime pages (apart from each other).
  EFI_PHYSICAL_ADDRESS reserved = 0x4F000000;
  // Both fixed addresses lie inside the window that ends at 0x50000000, as AllocateAddress needs
  // memory the platform owns.
  EFI_PHYSICAL_ADDRESS runtime = 0x4E000000;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &reserved), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 2, &runtime), EFI_SUCCESS);
  // 30 characters plus 3000 make a property of 3031 bytes with its terminator, so the tree has to
  // be given a good deal of extra room before it can be edited.
  const std::string commandLine = "console=ttyAMA0 root=/dev/vda " + std::string(3000, 'x');
  for (const QEMU_CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << "-smp " << c.Cores << " -m " << c.MemoryMiB << " virtualization " << c.Virtualization);
    std::vector<UINT8> tree = QemuTree(c.Cores, c.MemoryMiB, c.Virtualization);
    ASSERT_GE(tree.size(), sizeof(fdt_header));
    ASSERT_EQ(fdt_check_header(tree.data()), 0);
    // Taken from the input tree before the preparation, to be compared with the same node
    // afterwards.
    const std::vector<UINT32> memoryBefore = Cells(tree.data(), "/memory@40000000", "reg");

    std::vector<UINT8> result;
    ASSERT_EQ(Prepare(tree, commandLine.c_str(), 0x48000000, 0x123456, &result), EFI_SUCCESS);
    const void* fdt = result.data();
    ASSERT_EQ(fdt_check_header(fdt), 0);
    // The size handed back must agree with the header's own total, because Prepare copies exactly
    // that many bytes.
    EXPECT_EQ(fdt_totalsize(fdt), result.size());
    // The copy must start on a 2 MiB boundary and, by the next check, below the memory base plus
    // 512 MiB, that is below 0x60000000.
    EXPECT_EQ(prepared_ % 0x200000, 0u);
    EXPECT_LT(prepared_, RamBase + 0x20000000);
    EXPECT_EQ(StringProperty(fdt, "/chosen", "bootargs"), commandLine);
    EXPECT_EQ(U64Property(fdt, "/chosen", "linux,initrd-start"), 0x48000000u);
    // The end is exclusive: 0x48000000 + 0x123456 = 0x48123456.
    EXPECT_EQ(U64Property(fdt, "/chosen", "linux,initrd-end"), 0x48123456u);
    // QEMU's own memory node stays as it is, and no second one is added.
    EXPECT_EQ(MemoryNodes(fdt), 1);
    EXPECT_EQ(Cells(fdt, "/memory@40000000", "reg"), memoryBefore);
    // QEMU's cpu nodes are kept.
    int cpus = fdt_path_offset(fdt, "/cpus");
    int count = 0;
    int node = 0;
    // The comparison adds 1 for a name starting with "cpu@" and 0 otherwise, so other children of
    // /cpus do not disturb the count.
    fdt_for_each_subnode(node, fdt, cpus) count += strncmp(fdt_get_name(fdt, node, nullptr), "cpu@", 4) == 0;
    EXPECT_EQ(count, c.Cores);
    std::vector<std::pair<UINT64, UINT64>> entries;
    for (int index = 0; index < fdt_num_mem_rsv(fdt); ++index) {
      uint64_t address = 0, size = 0;
      fdt_get_mem_rsv(fdt, index, &address, &size);
      entries.emplace_back(address, size);
    }
    // Needs an entry with exactly this start and size, one page being 0x1000 and two pages 0x2000.
    // A region merged with a neighbour would not match.
    EXPECT_NE(std::find(entries.begin(), entries.end(), std::make_pair<UINT64, UINT64>(0x4F000000, 0x1000)), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), std::make_pair<UINT64, UINT64>(0x4E000000, 0x2000)), entries.end());
    EXPECT_EQ(BootServices()->FreePages(prepared_, Pages(result.size())), EFI_SUCCESS);
  }
  EXPECT_EQ(BootServices()->FreePages(reserved, 1), EFI_SUCCESS);
  EXPECT_EQ(BootServices()->FreePages(runtime, 2), EFI_SUCCESS);
}

// Shows that FindCpuNode goes by the reg value and not by the digits after the @, using a tree
// where the two disagree from the eleventh core on.
TEST_F(DeviceTreeTest, QemuProcessorNodesAreFoundByTheirReg) {
  // QEMU names cpu nodes in decimal: the eleventh core is cpu@10, whose reg is 0xa.
  std::vector<UINT8> tree = QemuTree(12, 256, false);
  ASSERT_GE(tree.size(), sizeof(fdt_header));
  const void* fdt = tree.data();
  int cpus = fdt_path_offset(fdt, "/cpus");
  ASSERT_GE(cpus, 0);
  int found = FindCpuNode(fdt, cpus, 0xa);
  // A negative result is a libfdt-style miss and no offset, so it must be ruled out before the
  // name is fetched.
  ASSERT_GE(found, 0);
  EXPECT_STREQ(fdt_get_name(fdt, found, nullptr), "cpu@10");
  EXPECT_STREQ(fdt_get_name(fdt, FindCpuNode(fdt, cpus, 0x0), nullptr), "cpu@0");
  // cpu@10 is named like unit 0x10 but its reg says 0xa: there is no node for 0x10.
  EXPECT_LT(FindCpuNode(fdt, cpus, 0x10), 0);
  // No core of this tree has 0x200 as its reg, under either reading of the names, so this is a
  // plain miss.
  EXPECT_LT(FindCpuNode(fdt, cpus, 0x200), 0);
}

// The sources have neither a memory nor a cpus node, so both must be created, from the resource
// HOB and the installed core table. The three cases differ in how many cells the root uses for an
// address and a size.
TEST_F(DeviceTreeTest, DtcTreesGetMemoryAndProcessorNodesInTheirCells) {
  struct DTC_CASE {
    const char* Name;
    std::string Source;
    std::vector<UINT32> MemoryReg;
  };
  // The range 0x40000000 + 0x10000000 is written once per cell layout. Two cells hold the high
  // word first, so the address becomes 0, 0x40000000. A root that names no cells counts as two for
  // addresses and one for sizes, which gives three words.
  const DTC_CASE cases[] = {
      {"cells 1/1", "/dts-v1/; / { #address-cells = <1>; #size-cells = <1>; };", {0x40000000, 0x10000000}},
      {"cells 2/2", "/dts-v1/; / { #address-cells = <2>; #size-cells = <2>; chosen { }; };",
       {0, 0x40000000, 0, 0x10000000}},
      {"no cells (2/1)", "/dts-v1/; / { };", {0, 0x40000000, 0x10000000}},
  };
  // Cluster 1, core 2 becomes unit 0x102, with the cluster in the second byte, and so the node
  // cpu@102. The other cores get 0 to 3.
  InstallCores({{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 2}});
  for (const DTC_CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<UINT8> result;
    ASSERT_EQ(Prepare(DtcTree(c.Source), "quiet", 0, 0, &result), EFI_SUCCESS);
    const void* fdt = result.data();
    EXPECT_EQ(Cells(fdt, "/memory", "reg"), c.MemoryReg);
    EXPECT_EQ(StringProperty(fdt, "/memory", "device_type"), "memory");
    EXPECT_EQ(StringProperty(fdt, "/chosen", "bootargs"), "quiet");
    // An initrd size of zero must add no initrd property; all ones is U64Property's answer for an
    // absent value.
    EXPECT_EQ(U64Property(fdt, "/chosen", "linux,initrd-start"), ~0ULL);
    // A vector with one element, the number 2. An absent property would give an empty vector, so
    // this and the next check also prove that the property is there.
    EXPECT_EQ(Cells(fdt, "/cpus", "#address-cells"), std::vector<UINT32>{2});
    EXPECT_EQ(Cells(fdt, "/cpus", "#size-cells"), std::vector<UINT32>{0});
    for (auto [name, reg] : {std::pair{"/cpus/cpu@0", 0u}, {"/cpus/cpu@3", 3u}, {"/cpus/cpu@102", 0x102u}}) {
      // The reg must fill two cells to match the /cpus cell count checked above; a single cell
      // would read back as all ones.
      EXPECT_EQ(U64Property(fdt, name, "reg"), reg) << name;
      EXPECT_EQ(StringProperty(fdt, name, "device_type"), "cpu") << name;
      EXPECT_EQ(StringProperty(fdt, name, "enable-method"), "<absent>") << name;
      EXPECT_EQ(StringProperty(fdt, name, "cpu-release-addr"), "<absent>") << name;
      EXPECT_EQ(StringProperty(fdt, name, "status"), "<absent>") << name;
    }
    EXPECT_EQ(BootServices()->FreePages(prepared_, Pages(result.size())), EFI_SUCCESS);
  }
}

// Calls UpdateCpuNodes directly on a tree in a buffer, first with false and then with true. Only
// the second call may write mailboxes, and only to nodes whose enable-method is spin-table.
TEST_F(DeviceTreeTest, SpinTableCoresGetTheirMailboxesAndOnlyTheBootCoreStaysEnabled) {
  // QEMU's spelling: cpu@10 is the core whose reg is 0xa, found by its reg; cpu@1 uses PSCI and is left alone.
  std::vector<UINT8> tree = DtcTree(
      "/dts-v1/; / { cpus { #address-cells = <1>; #size-cells = <0>;"
      " cpu@0 { device_type = \"cpu\"; reg = <0x0>; enable-method = \"spin-table\"; };"
      " cpu@1 { device_type = \"cpu\"; reg = <0x1>; enable-method = \"psci\"; };"
      " cpu@10 { device_type = \"cpu\"; reg = <0xa>; enable-method = \"spin-table\"; }; }; };");
  InstallCores({{0, 0}, {0, 1}, {0, 0xa}, {0, 0x10}});
  ArchHostSetSystemRegister(ArchRegisterMpidr, 0x80000000);  // cluster 0, core 0 runs
  // The extra 4096 bytes are room for new properties. fdt_open_into copies the tree and sets the
  // header's total to the buffer's size, without which libfdt would refuse to insert anything.
  std::vector<UINT8> buffer(tree.size() + 4096);
  ASSERT_EQ(fdt_open_into(tree.data(), buffer.data(), static_cast<int>(buffer.size())), 0);
  void* fdt = buffer.data();

  EXPECT_EQ(UpdateCpuNodes(fdt, false), EFI_SUCCESS);
  EXPECT_EQ(StringProperty(fdt, "/cpus/cpu@10", "cpu-release-addr"), "<absent>");
  EXPECT_EQ(UpdateCpuNodes(fdt, true), EFI_SUCCESS);
  // Entry 0 is the core at unit 0, with mailbox 0x40001000. It is the running core, so it gets an
  // address but no status property.
  EXPECT_EQ(U64Property(fdt, "/cpus/cpu@0", "cpu-release-addr"), cores_.Entries[0].ReleaseMailbox);
  EXPECT_EQ(StringProperty(fdt, "/cpus/cpu@0", "status"), "<absent>");
  // Entry 2 has unit 0xa and mailbox 0x40001010. It is not the running core, hence the "disabled"
  // status checked next.
  EXPECT_EQ(U64Property(fdt, "/cpus/cpu@10", "cpu-release-addr"), cores_.Entries[2].ReleaseMailbox);
  EXPECT_EQ(StringProperty(fdt, "/cpus/cpu@10", "status"), "disabled");
  EXPECT_EQ(StringProperty(fdt, "/cpus/cpu@1", "cpu-release-addr"), "<absent>");
  EXPECT_EQ(StringProperty(fdt, "/cpus/cpu@1", "status"), "<absent>");
  // The table's fourth core (unit 0x10) has no node: cpu@10's reg says otherwise.
  int count = 0;
  int node = 0;
  fdt_for_each_subnode(node, fdt, fdt_path_offset(fdt, "/cpus")) ++count;
  EXPECT_EQ(count, 3);
  // Without room, a property that cannot be written fails the step.
  std::vector<UINT8> tight(tree.size());
  // The buffer is exactly as large as the tree, so opening it succeeds but leaves no free space
  // for the first new property.
  ASSERT_EQ(fdt_open_into(tree.data(), tight.data(), static_cast<int>(tight.size())), 0);
  EXPECT_EQ(UpdateCpuNodes(tight.data(), true), EFI_BUFFER_TOO_SMALL);
}

// An empty command line and no initrd must not erase what the tree says. The tree's own memory
// node also wins over the HOB: its range at 0x80000000 stays although the platform reports RAM at
// 0x40000000.
TEST_F(DeviceTreeTest, ExistingValuesStayWhenNothingReplacesThem) {
  std::vector<UINT8> tree = DtcTree(
      "/dts-v1/; / { #address-cells = <2>; #size-cells = <2>; chosen { bootargs = \"from the tree\"; };"
      " memory@80000000 { device_type = \"memory\"; reg = <0 0x80000000 0 0x1000>; }; };");
  std::vector<UINT8> result;
  ASSERT_EQ(Prepare(tree, "", 0, 0, &result), EFI_SUCCESS);
  EXPECT_EQ(StringProperty(result.data(), "/chosen", "bootargs"), "from the tree");
  EXPECT_EQ(MemoryNodes(result.data()), 1);
  // The extra parentheses are for the preprocessor, which would otherwise split the macro's
  // argument at the commas inside the braces.
  EXPECT_EQ(Cells(result.data(), "/memory@80000000", "reg"), (std::vector<UINT32>{0, 0x80000000, 0, 0x1000}));
  EXPECT_EQ(BootServices()->FreePages(prepared_, Pages(result.size())), EFI_SUCCESS);
}

// Three bad inputs in turn: one byte short, a broken magic number, and too few bytes to hold a
// header. The allocation count taken first must be unchanged at the end.
TEST_F(DeviceTreeTest, BadOrIncompleteTreesAreRefusedBeforeAnyAllocation) {
  std::vector<UINT8> tree = DtcTree("/dts-v1/; / { chosen { }; };");
  const UINT64 requests = Host().Memory().AllocationCount();
  // Here the tree stays in the vector, not in pages, and the calls pass false as the last
  // argument.
  EFI_PHYSICAL_ADDRESS address = reinterpret_cast<UINTN>(tree.data());
  // One byte less than the header's total, so the message must name both numbers.
  UINTN size = tree.size() - 1;
  EXPECT_EQ(PrepareDeviceTree(RamBase, "x", 0, 0, &address, &size, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Output(), "ERROR: Incomplete FDT. Only " + std::to_string(tree.size() - 1) + "/" +
                          std::to_string(tree.size()) + " bytes have been loaded.\r\n");
  // Clears the first byte of the magic number; libfdt reports a bad magic as error 9, returned
  // negated. The size is set back to the full length so that this check is reached and not the one
  // before.
  tree[0] = 0;
  size = tree.size();
  EXPECT_EQ(PrepareDeviceTree(RamBase, "x", 0, 0, &address, &size, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Output(), "ERROR: Device Tree header not valid (err:-9)\r\n");
  // Three bytes do not even hold the magic number, so the header cannot be looked at.
  size = 3;
  EXPECT_EQ(PrepareDeviceTree(RamBase, "x", 0, 0, &address, &size, false), EFI_INVALID_PARAMETER);
  Output();
  EXPECT_EQ(Host().Memory().AllocationCount(), requests);
}

// The serial port's bytes.
void OnMmio(VOID* context, UINTN address, UINT32 value, UINTN width) {
  // The context is the string to append to. Only byte-wide accesses at the port's base address
  // count as characters; other registers and widths are passed over.
  if (address == UartRegisterBase && width == 1) static_cast<std::string*>(context)->push_back(static_cast<char>(value));
}

// A tree by hand: the header, an empty reserve map, the structure words given, the strings "a\0".
std::vector<UINT8> HandTree(const std::vector<UINT32>& structure, UINT32 version = 17) {
  // The 40-byte header is followed by one 16-byte reserve entry of zeros, which ends the map, so
  // the structure begins at 56.
  const UINT32 structOffset = 40 + 16;
  const UINT32 structSize = static_cast<UINT32>(4 * structure.size());
  const UINT32 stringsOffset = structOffset + structSize;
  const UINT32 total = stringsOffset + 4;
  // Ten header words, then four zero words for the empty reserve map. For a structure of 8 words
  // the size is 32, the strings start at 88 and the total is 92.
  std::vector<UINT32> words = {0xd00dfeed, total, structOffset, stringsOffset, 40, version, 2, 0, 2, structSize, 0, 0, 0, 0};
  words.insert(words.end(), structure.begin(), structure.end());
  std::vector<UINT8> tree;
  for (UINT32 word : words) {
    // Writes each word with its highest byte first, as the format requires: 0xd00dfeed becomes d0
    // 0d fe ed on any host.
    for (int shift = 24; shift >= 0; shift -= 8) tree.push_back(static_cast<UINT8>(word >> shift));
  }
  // Two bytes of string and two of padding. The header gives the strings size as 2, so any name
  // offset from 2 upwards is out of range.
  tree.insert(tree.end(), {'a', 0, 0, 0});
  return tree;
}

TEST_F(DeviceTreeTest, StructuresLibfdtCannotWalkAreRefusedBeforeItTries) {
  // The tokens of the structure block. Begin is followed by the node's name, here a zero word for
  // the empty name; Prop is followed by the value's length, the name's offset and then the value.
  constexpr UINT32 Begin = 1, End = 2, Prop = 3, Finish = 9;
  struct STRUCTURE_CASE {
    const char* Name;
    std::vector<UINT32> Structure;
    EFI_STATUS Status;
  };
  // The first case is well formed: a property named by offset 0 with the 4-byte value 7. Each
  // other case breaks one rule, such as a name at offset 64 in 2 bytes of strings, or a 400-byte
  // value in a structure of 28 bytes.
  const STRUCTURE_CASE cases[] = {
      {"root with a property", {Begin, 0, Prop, 4, 0, 7, End, Finish}, EFI_SUCCESS},
      {"a property before the root", {Prop, 0, 0, Begin, 0, End, Finish}, EFI_INVALID_PARAMETER},
      {"a name outside the strings", {Begin, 0, Prop, 0, 64, End, Finish}, EFI_INVALID_PARAMETER},
      {"a value past the structure", {Begin, 0, Prop, 400, 0, End, Finish}, EFI_INVALID_PARAMETER},
      {"two roots", {Begin, 0, End, Begin, 0, End, Finish}, EFI_INVALID_PARAMETER},
      {"an unclosed root", {Begin, 0, Finish}, EFI_INVALID_PARAMETER},
      {"no end", {Begin, 0, End}, EFI_INVALID_PARAMETER},
  };
  for (const STRUCTURE_CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<UINT8> result;
    EXPECT_EQ(Prepare(HandTree(c.Structure), "quiet", 0, 0, &result), c.Status);
    // The same structure under an older header that gives no block sizes is not taken.
    std::vector<UINT8> old;
    EXPECT_EQ(Prepare(HandTree(c.Structure, 2), "quiet", 0, 0, &old), EFI_INVALID_PARAMETER);
    if (c.Status == EFI_SUCCESS) {
      // Still the first call's tree: the second Prepare failed and so left result and prepared_
      // alone.
      EXPECT_EQ(StringProperty(result.data(), "/chosen", "bootargs"), "quiet");
      EXPECT_EQ(BootServices()->FreePages(prepared_, Pages(result.size())), EFI_SUCCESS);
    } else {
      EXPECT_NE(Output().find("ERROR: Device Tree"), std::string::npos);
    }
  }
}

// With a memory base of 0 the limit is 0x20000000, while the platform's RAM starts at 0x40000000,
// so the first placement cannot succeed and the second, anywhere, has to.
TEST_F(DeviceTreeTest, ACopyThatFindsNoRoomInTheWindowGoesAnywhere) {
  // A memory base far below the platform's memory: nothing lies below it + 512 MiB.
  std::string serial;
  ArchHostPl011SetEcho(false);
  // Collects what is written to the serial port, where these warnings are looked for. The observer
  // holds a pointer to the local string and is removed right after the call.
  ArchHostSetMmioObserver(&OnMmio, &serial);
  std::vector<UINT8> result;
  ASSERT_EQ(Prepare(DtcTree("/dts-v1/; / { };"), "quiet", 0, 0, &result, 0), EFI_SUCCESS);
  ArchHostSetMmioObserver(nullptr, nullptr);
  ArchHostPl011SetEcho(true);
  EXPECT_NE(serial.find("Warning: Failed to load FDT below address 0x20000000 (Not Found). Will try again at a "
                        "random address anywhere.\r\n"),
            std::string::npos)
      << serial;
  // Only the text before the number is compared, since the address is not fixed in advance.
  EXPECT_NE(serial.find("WARNING: Loaded FDT at random address 0x"), std::string::npos) << serial;
  EXPECT_NE(serial.find("WARNING: There is a risk of accidental overwriting by other code/data.\r\n"), std::string::npos);
  EXPECT_GE(prepared_, RamBase);
  EXPECT_EQ(StringProperty(result.data(), "/chosen", "bootargs"), "quiet");
  EXPECT_EQ(BootServices()->FreePages(prepared_, Pages(result.size())), EFI_SUCCESS);
}

// The start 0x100000000 needs 33 bits and one cell has 32, so the memory node cannot be written.
// The preparation has to fail as a whole rather than store a shortened address.
TEST_F(DeviceTreeTest, AValueTheCellsCannotHoldFailsThePreparation) {
  // One address cell cannot say where memory above 4 GiB starts.
  host::HobListBuilder().Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x100000000ULL, RamSize).Install(Host());
  std::vector<UINT8> result;
  const UINT64 dataPages = Host().Memory().PagesOfType(EfiBootServicesData);
  EXPECT_EQ(Prepare(DtcTree("/dts-v1/; / { #address-cells = <1>; #size-cells = <1>; };"), "quiet", 0, 0, &result),
            EFI_INVALID_PARAMETER);
  // No page of the abandoned copy may be left behind; Prepare has already released the loaded tree
  // itself.
  EXPECT_EQ(Host().Memory().PagesOfType(EfiBootServicesData), dataPages);
}

// Runs the preparation again and again with allocations refused, and allows two outcomes: the tree
// has moved and is complete, or address, size and the loaded pages are as before.
TEST_F(DeviceTreeTest, EveryAllocationFailureLeavesTheLoadedTreeAndNoPages) {
  std::vector<UINT8> tree = DtcTree("/dts-v1/; / { #address-cells = <2>; #size-cells = <2>; };");
  InstallCores({{0, 0}, {0, 1}});
  SweepRefusals([&](REFUSAL& refusal) {
    // Loaded afresh in each pass, because a successful pass releases the pages it was given.
    EFI_PHYSICAL_ADDRESS given = Load(tree);
    const UINT64 dataPages = Host().Memory().PagesOfType(EfiBootServicesData);
    EFI_PHYSICAL_ADDRESS address = given;
    UINTN size = tree.size();
    EFI_STATUS status = EFI_SUCCESS;
    const bool failed =
        refusal.During([&] { status = PrepareDeviceTree(RamBase, "quiet", 0, 0, &address, &size, true); });
    if (status == EFI_SUCCESS && address != given) {
      // The copy was made (a fallback took over): the given tree is released, the copy is ours.
      EXPECT_EQ(BootServices()->FreePages(address, Pages(size)), EFI_SUCCESS);
    } else {
      // The tree as loaded, or a shortage reported: the copy's pages are gone, the given tree stays.
      EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES) << status;
      EXPECT_EQ(address, given);
      EXPECT_EQ(size, tree.size());
      EXPECT_EQ(BootServices()->FreePages(given, Pages(tree.size())), EFI_SUCCESS);
    }
    // Compared after the pass has freed whichever tree it ended with, so a difference means pages
    // left over by the preparation.
    EXPECT_EQ(Host().Memory().PagesOfType(EfiBootServicesData), dataPages);
    // In a pass without a refusal nothing excuses a fallback: the call must succeed and must have
    // made its copy.
    if (!failed) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_NE(address, given);
    }
  });
}

TEST_F(DeviceTreeTest, ReservedTypesAreTheOnesTheKernelMustKeepOutOf) {
  for (UINT32 type = 0; type < 16; ++type) {
    // These are reserved memory, runtime code and data, unusable memory, and the two ACPI types.
    // Conventional memory (7) and boot services memory (3 and 4) must come out false, as the
    // kernel may use them.
    const bool reserved = type == 0 || type == 5 || type == 6 || type == 8 || type == 9 || type == 10;
    EXPECT_EQ(IsKernelReservedType(type), reserved) << type;
  }
}

}  // namespace
