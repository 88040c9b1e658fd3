// Kernboot's image entry on the host platform: the start paths end to end, the text paths turned into
// device paths, the memory base, the status line of every failure, and the kernel reached with the
// prepared tree.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <setjmp.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Arch/Host/HostArch.h"
#include "Kernboot/Arguments.h"
#include "Kernboot/Messages.h"
#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Hii.h"
#include "Platform/Host/HobBuilder.h"
#include "Platform/Host/Shell.h"
#include "Platform/Host/Text.h"
#include "Platform/Host/UnicodeCollation.h"
#include "Support/Hii.h"
#include "Support/Library.h"
#include "Support/Settings.h"
#include "Tests/Harness/PlatformTest.h"
#include "Uefi/DevicePathFromText.h"
#include "Uefi/LoadedImage.h"

// Run calls this the way firmware would, with an image handle and the system table. The C linkage
// has to match the definition, or the test does not link.
extern "C" EFI_STATUS EFIAPI KernbootEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

namespace {

constexpr UINT64 RamBase = 0x40000000;

// The device-path-from-text protocol of a firmware that knows the names the test gave paths to.
std::map<std::u16string, std::vector<UINT8>>* gPaths = nullptr;
// The protocol's functions get no context argument, so they reach the running test through these
// two pointers. SetUp aims them at members of the fixture, so they are good only while a test is
// alive.
std::vector<std::u16string>* gConverted = nullptr;

EFI_DEVICE_PATH_PROTOCOL* EFIAPI ConvertPath(const CHAR16* text) {
  // Logged before the lookup, so converted_ shows the order of all requests, including those for
  // unknown names.
  gConverted->push_back(text);
  auto found = gPaths->find(text);
  if (found == gPaths->end()) return nullptr;
  VOID* copy = nullptr;
  // The result is a fresh pool copy that the caller has to free. A refused allocation gives null,
  // just like an unknown name, so the entry cannot tell the two apart.
  if (EFI_ERROR(host::Platform::Current().BootServices()->AllocatePool(EfiBootServicesData, found->second.size(), &copy))) {
    return nullptr;
  }
  memcpy(copy, found->second.data(), found->second.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI ConvertNode(const CHAR16*) { return nullptr; }

// The node function comes first and the path function second, as the protocol lays them out; both
// take the same argument, so swapping them would still compile.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL mFromText = {&ConvertNode, &ConvertPath};

// A memory-mapped device path naming the bytes of a host buffer (the memory-mapped loader copies them).
std::vector<UINT8> PathTo(const std::vector<UINT8>& bytes) {
  MEMMAP_DEVICE_PATH node = {};
  node.MemoryType = EfiBootServicesData;
  node.StartingAddress = reinterpret_cast<UINTN>(bytes.data());
  // One past the last byte, so the length is the end minus the start. The path holds only
  // addresses: the buffer must stay alive and must not be resized while the image runs.
  node.EndingAddress = reinterpret_cast<UINTN>(bytes.data()) + bytes.size();
  // The builder gets the type and subtype as arguments, so the 4-byte node header is skipped and
  // only the fields after it are passed as data.
  return host::DevicePathBuilder()
      .Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, reinterpret_cast<UINT8*>(&node) + 4, sizeof(node) - 4)
      .Build();
}

// An arm64 Image header: the magic at 0x38 and the footprint at 16.
std::vector<UINT8> KernelImage() {
  std::vector<UINT8> image(0x3000, 0x11);
  const UINT64 textOffset = 0x80000;
  // The footprint of 0x4000 is larger than the file's 0x3000 bytes, as a kernel needs memory
  // beyond its file.
  const UINT64 imageSize = 0x4000;
  memcpy(&image[8], &textOffset, 8);
  memcpy(&image[16], &imageSize, 8);
  // The escape \x64 is the letter d, so the four bytes are "ARMd" without the terminator.
  memcpy(&image[0x38], "ARM\x64", 4);
  return image;
}

std::vector<UINT8> Tree() {
  std::vector<UINT8> tree(4096);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
  // Packing shrinks the header's total to the bytes in use, and the resize cuts the vector to the
  // same length. The tree has only a root, so a /chosen node seen later was added on the way to
  // the kernel.
  fdt_pack(tree.data());
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

// The kernel's entry ends the boot by jumping back into the test, as nothing after it runs on target.
jmp_buf gKernelEntered;
UINT64 gRegisters[4];
std::vector<UINT8> gTree;

// Stands in for the kernel. x0 holds the address of the tree, and the other three registers are
// kept so that the test can check them.
void OnKernelEntry(VOID*, UINTN, UINT64 x0, UINT64 x1, UINT64 x2, UINT64 x3) {
  gRegisters[0] = x0;
  gRegisters[1] = x1;
  gRegisters[2] = x2;
  gRegisters[3] = x3;
  const auto* tree = reinterpret_cast<const UINT8*>(x0);
  // Copied now, while the memory is known to be there. A tree with a bad header leaves gTree
  // empty, which the test takes as a failure.
  gTree.assign(tree, tree + (fdt_check_header(tree) == 0 ? fdt_totalsize(tree) : 0));
  // Makes the setjmp in Run return 1. Run's frame must still be active, so the entry may be
  // started only through Run.
  longjmp(gKernelEntered, 1);
}

// Runs the entry point on a host platform with simulated registers and a hook in place of the
// kernel. A test registers names in paths_, starts the image through Start or Run, and then looks
// at the status, the console text, converted_ and what the hook recorded.
class EntryTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    host::PlatformTest::SetUp();
    host::InstallUnicodeCollation(Host());
    host::InstallHii(Host());
    host::HobListBuilder().Resource(EFI_RESOURCE_SYSTEM_MEMORY, RamBase, Host().Memory().Size()).Install(Host());
    gPaths = &paths_;
    gConverted = &converted_;
    // The reset comes before the settings below it, which it would otherwise undo.
    ArchHostReset();
    ArchHostPl011SetEcho(false);
    // The register holds the exception level in bits 2 and 3, so 1 << 2 says EL1.
    ArchHostSetSystemRegister(ArchRegisterCurrentEl, 1 << 2);
    ArchHostSetKernelEntryHook(&OnKernelEntry, nullptr);
  }
  void TearDown() override {
    ArchHostReset();
    HiiServicesForget();
    SupportLibraryStop();
    // The base class goes last, so the platform is still there while the steps above let go of
    // their state.
    host::PlatformTest::TearDown();
  }

  // Not part of SetUp, because one test needs the protocol to be absent. The null handle asks for
  // a new one to carry the protocol.
  void InstallFromText() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(BootServices()->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&gEfiDevicePathFromTextProtocolGuid),
                                                       EFI_NATIVE_INTERFACE, &mFromText),
              EFI_SUCCESS);
  }

  // Starts the image with these load options; the kernel's entry, if reached, ends the run.
  EFI_STATUS Start(const std::u16string& loadOptions, bool* entered = nullptr) {
    host::IMAGE_OPTIONS options;
    options.Name = "Kernboot";
    options.LoadOptions = host::Ucs2Bytes(loadOptions);
    // Each call makes a new image, so several starts within one test do not share load options.
    image_ = Host().Images().Create(options);
    return Run(entered);
  }

  EFI_STATUS Run(bool* entered) {
    // Volatile because a local changed between setjmp and longjmp otherwise has no defined value
    // after the jump. When the kernel is reached the entry never returns and status stays
    // EFI_SUCCESS, so only the entered flag proves the handover.
    volatile EFI_STATUS status = EFI_SUCCESS;
    volatile bool reached = false;
    // The first return is 0 and starts the image; the jump from OnKernelEntry comes back here with
    // 1 and takes the other branch.
    if (setjmp(gKernelEntered) == 0) {
      status = KernbootEntry(image_, SystemTable());
    } else {
      reached = true;
    }
    if (entered != nullptr) *entered = reached;
    return status;
  }

  // Taking the text also empties the console, so each call returns only what was printed since the
  // last one.
  std::string Output() { return Host().Console().TakeOutput(); }
  size_t PackageLists() { return Host().FindComponent<host::HiiService>()->PackageListCount(); }

  std::map<std::u16string, std::vector<UINT8>> paths_;
  std::vector<std::u16string> converted_;
  EFI_HANDLE image_ = nullptr;
};

// Without the protocol no path can be converted. The entry returns EFI_NOT_FOUND without even the
// usual status line, and no package list is left registered.
TEST_F(EntryTest, WithoutTextConversionTheEntryEndsSilently) {
  EXPECT_EQ(Start(u"kernel"), EFI_NOT_FOUND);
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(PackageLists(), 0u);
}

TEST_F(EntryTest, TheImageStartNeedsARunningGenericTimer) {
  // A firmware that left the counter's frequency unset has no timer the boot could report with.
  ArchHostSetSystemRegister(ArchRegisterCntfrq, 0);
  ArchHostPl011SetEcho(true);
  // The start runs in a child process whose error output is matched against the text, so the abort
  // does not end the test program.
  EXPECT_DEATH(Start(u"kernel"), "frequency != 0");
  // The child's death changes nothing here, so the parent puts back the frequency it cleared
  // itself.
  ArchHostSetSystemRegister(ArchRegisterCntfrq, 62500000);
}

// The whole successful path: three files named in the load options, the tree prepared with command
// line and initrd, boot services ended and the kernel entered.
TEST_F(EntryTest, BootManagerStartReachesTheKernelWithThePreparedTree) {
  InstallFromText();
  std::vector<UINT8> kernel = KernelImage();
  std::vector<UINT8> tree = Tree();
  std::vector<UINT8> initrd(0x2345, 0x77);
  paths_[u"VenHw(1)/Image"] = PathTo(kernel);
  paths_[u"VenHw(1)/virt.dtb"] = PathTo(tree);
  paths_[u"VenHw(1)/initrd"] = PathTo(initrd);
  bool entered = false;
  // The load options begin directly with the kernel's path, with no program name before it. The
  // quotes make two words one command line and must not show up in bootargs.
  Start(u"VenHw(1)/Image -f VenHw(1)/initrd -d VenHw(1)/virt.dtb -c \"console=ttyAMA0 panic=-1\"", &entered);
  ASSERT_TRUE(entered) << Output();
  // Kernel first, then the tree, then the initrd.
  EXPECT_EQ(converted_, (std::vector<std::u16string>{u"VenHw(1)/Image", u"VenHw(1)/virt.dtb", u"VenHw(1)/initrd"}));
  EXPECT_TRUE(Host().BootServicesExited());
  ASSERT_FALSE(gTree.empty());
  int chosen = fdt_path_offset(gTree.data(), "/chosen");
  EXPECT_STREQ(static_cast<const char*>(fdt_getprop(gTree.data(), chosen, "bootargs", nullptr)), "console=ttyAMA0 panic=-1");
  EXPECT_NE(fdt_getprop(gTree.data(), chosen, "linux,initrd-start", nullptr), nullptr);
  // The OR is zero only if all three registers are zero, which the arm64 boot protocol asks for.
  EXPECT_EQ(gRegisters[1] | gRegisters[2] | gRegisters[3], 0u);
}

// The firmware may hand the load options at an odd address: they are shown on the serial port and parsed
// all the same (UndefinedBehaviorSanitizer fails a misaligned 16-bit read).
TEST_F(EntryTest, LoadOptionsAtAnOddAddressAreShownAndParsed) {
  InstallFromText();
  std::vector<UINT8> kernel = KernelImage();
  std::vector<UINT8> tree = Tree();
  paths_[u"Image"] = PathTo(kernel);
  paths_[u"virt.dtb"] = PathTo(tree);
  std::string serial;
  ArchHostSetMmioObserver(
      [](VOID* context, UINTN address, UINT32 value, UINTN width) {
        if (address == UartRegisterBase && width == 1) static_cast<std::string*>(context)->push_back(static_cast<char>(value));
      },
      &serial);
  const std::vector<UINT8> text = host::Ucs2Bytes(u"Image -d virt.dtb -c odd");
  // The vector's storage starts at an even address, so one byte further on is odd. The extra byte
  // makes room for that shift.
  std::vector<UINT8> odd(text.size() + 1);
  memcpy(odd.data() + 1, text.data(), text.size());
  host::IMAGE_OPTIONS options;
  options.Name = "Kernboot";
  // The image is first given the text in the ordinary way, which sets the size; only the pointer
  // is changed below.
  options.LoadOptions = text;
  image_ = Host().Images().Create(options);
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(image_, const_cast<EFI_GUID*>(&gEfiLoadedImageProtocolGuid),
                                           reinterpret_cast<VOID**>(&loaded)),
            EFI_SUCCESS);
  // The same bytes, now at an odd address. The buffer belongs to the test and has to outlive the
  // run.
  loaded->LoadOptions = odd.data() + 1;
  bool entered = false;
  Run(&entered);
  ASSERT_TRUE(entered) << Output();
  EXPECT_NE(serial.find("Kernboot: load options: [Image -d virt.dtb -c odd]"), std::string::npos) << serial;
  int chosen = fdt_path_offset(gTree.data(), "/chosen");
  EXPECT_STREQ(static_cast<const char*>(fdt_getprop(gTree.data(), chosen, "bootargs", nullptr)), "odd");
}

TEST_F(EntryTest, EveryFailureEndsWithTheStatusLine) {
  InstallFromText();
  std::vector<UINT8> kernel = KernelImage();
  paths_[u"Image"] = PathTo(kernel);
  struct FAILURE_CASE {
    const char16_t* Options;
    EFI_STATUS Status;
    std::string Output;
  };
  // Each case stops at a different point: an unknown tree path, an unknown kernel path, an address
  // the loader does not support, options that begin with a flag and so name no kernel, and an
  // unknown flag. The last two print a line of their own before the status line.
  const FAILURE_CASE cases[] = {
      {u"Image -d Unknown.dtb", EFI_INVALID_PARAMETER, "Linux boot loader error - Invalid Parameter.\r\n"},
      {u"Missing", EFI_INVALID_PARAMETER, "Linux boot loader error - Invalid Parameter.\r\n"},
      {u"Image -a 2272", EFI_UNSUPPORTED, "Linux boot loader error - Unsupported.\r\n"},
      {u"-d x Image", EFI_NOT_FOUND,
       "Path to the Linux kernel not defined.\r\nLinux boot loader error - Not Found.\r\n"},
      {u"Image -x y", EFI_INVALID_PARAMETER,
       "Invalid flag or flag value '-x'.\r\nLinux boot loader error - Invalid Parameter.\r\n"},
  };
  for (const FAILURE_CASE& c : cases) {
    SCOPED_TRACE(host::Utf8(c.Options));
    EXPECT_EQ(Start(c.Options), c.Status);
    // Compared in full, so any additional message fails the case. Output also empties the console
    // for the next one.
    EXPECT_EQ(Output(), c.Output);
    EXPECT_EQ(PackageLists(), 0u);
  }
}

TEST_F(EntryTest, WithoutSystemMemoryTheBaseIsNotFound) {
  InstallFromText();
  // Takes the place of the list installed by SetUp and describes device registers only, so there
  // is no RAM to take a base from.
  host::HobListBuilder().Resource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x09000000, 0x1000).Install(Host());
  std::vector<UINT8> kernel = KernelImage();
  paths_[u"Image"] = PathTo(kernel);
  EXPECT_EQ(Start(u"Image"), EFI_NOT_FOUND);
  EXPECT_EQ(Output(), "Linux boot loader error - Not Found.\r\n");
}

// Started from the shell, the image gets its words already split, with the program's own name
// first. That first word must be skipped, as the list of converted paths shows.
TEST_F(EntryTest, ShellStartParsesTheShellsWords) {
  InstallFromText();
  std::vector<UINT8> kernel = KernelImage();
  paths_[u"fs0:\\Image"] = PathTo(kernel);
  host::Shell& shell = Host().AddComponent<host::Shell>(Host());
  host::IMAGE_OPTIONS options;
  options.Name = "Kernboot";
  image_ = Host().Images().Create(options);
  shell.GiveParameters(image_, {u"Kernboot", u"fs0:\\Image", u"-a", u"2272"});
  EXPECT_EQ(Run(nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(converted_, std::vector<std::u16string>{u"fs0:\\Image"});
  EXPECT_EQ(Output(), "Linux boot loader error - Unsupported.\r\n");
  // The same image run again with other words: a word after the kernel's path that is neither a
  // flag nor a flag's value is refused.
  shell.GiveParameters(image_, {u"Kernboot", u"fs0:\\Image", u"extra"});
  EXPECT_EQ(Run(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_NE(Output().find("Linux boot loader error - Invalid Parameter.\r\n"), std::string::npos);
  shell.TakeParameters(image_);
}

// The shell knows one file: its device path comes from the shell, not from the text conversion.
std::vector<UINT8>* gShellFile = nullptr;
EFI_DEVICE_PATH_PROTOCOL* EFIAPI ShellFilePath(const CHAR16* path) {
  // Null for any other path sends the entry on to the text conversion.
  if (std::u16string(path) != u"fs0:\\initrd") return nullptr;
  VOID* copy = nullptr;
  if (EFI_ERROR(host::Platform::Current().BootServices()->AllocatePool(EfiBootServicesData, gShellFile->size(), &copy))) {
    return nullptr;
  }
  memcpy(copy, gShellFile->data(), gShellFile->size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
}

// The kernel's path is unknown to the shell and the initrd's is known to it, so each comes from a
// different source within one start.
TEST_F(EntryTest, ShellFilePathsComeFromTheShellAndTheRestFromText) {
  InstallFromText();
  std::vector<UINT8> kernel = KernelImage();
  std::vector<UINT8> initrd(0x100, 1);
  std::vector<UINT8> initrdPath = PathTo(initrd);
  gShellFile = &initrdPath;
  paths_[u"VenHw(1)/Image"] = PathTo(kernel);
  host::Shell& shell = Host().AddComponent<host::Shell>(Host());
  shell.Protocol()->GetDevicePathFromFilePath = &ShellFilePath;
  host::IMAGE_OPTIONS options;
  options.Name = "Kernboot";
  image_ = Host().Images().Create(options);
  // The address value 1 makes the start fail with EFI_UNSUPPORTED, so it returns here instead of
  // entering the kernel.
  shell.GiveParameters(image_, {u"Kernboot", u"VenHw(1)/Image", u"-f", u"fs0:\\initrd", u"-a", u"1"});
  EXPECT_EQ(Run(nullptr), EFI_UNSUPPORTED);
  // The initrd's name is missing from the log, which shows that its path did not go through the
  // text conversion.
  EXPECT_EQ(converted_, std::vector<std::u16string>{u"VenHw(1)/Image"});
  Output();
  shell.TakeParameters(image_);
}

// Repeats a start that always fails while allocations are refused, and checks after each pass that
// pool memory and package lists are back where they were.
TEST_F(EntryTest, EveryAllocationFailureOfAFailingStartLeavesNothing) {
  InstallFromText();
  std::vector<UINT8> kernel = KernelImage();
  paths_[u"Image"] = PathTo(kernel);
  host::IMAGE_OPTIONS options;
  options.Name = "Kernboot";
  // Uses a kernel, an initrd and a quoted command line, so their allocations come under the sweep.
  // The address 7 ends the start before the kernel, where leftovers can still be counted.
  options.LoadOptions = host::Ucs2Bytes(u"Image -f Image -c \"quiet\" -a 7");
  image_ = Host().Images().Create(options);
  SweepRefusals([&](REFUSAL& refusal) {
    // Measured anew in each pass, so a leak is charged to the pass that made it.
    const size_t poolBefore = Host().Memory().LivePool().size();
    EFI_STATUS status = EFI_SUCCESS;
    const bool failed = refusal.During([&] { status = Run(nullptr); });
    EXPECT_EQ(Host().Memory().LivePool().size(), poolBefore);
    EXPECT_EQ(PackageLists(), 0u);
    Output();
    if (!failed) {
      EXPECT_EQ(status, EFI_UNSUPPORTED);
      // Ends this pass only, as it returns from the lambda.
      return;
    }
    // The status depends on which request was refused. A refusal inside ConvertPath, for instance,
    // looks like an unknown path, which the entry reports as EFI_INVALID_PARAMETER.
    EXPECT_TRUE(status == EFI_OUT_OF_RESOURCES || status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED ||
                status == EFI_INVALID_PARAMETER)
        << status;
  });
}

}  // namespace
