// Console, variables, configuration tables, time and images on the host platform.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Tests/Harness/PlatformTest.h"

namespace {

using ServicesTest = host::PlatformTest;

// The test reads the console back in two forms: Output() is the raw stream as UTF-8, line ends
// included, while Screen() gives rows as they would be seen, with the CR LF gone and skipped
// columns shown as spaces.
TEST_F(ServicesTest, ConsoleCapturesTextCursorAndAttributesAndReadsScriptedKeys) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = SystemTable()->ConOut;
  ASSERT_EQ(out->OutputString(out, u"Kernboot: caf\u00e9\r\n"), EFI_SUCCESS);
  ASSERT_EQ(out->SetAttribute(out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  ASSERT_EQ(out->SetCursorPosition(out, 10, 5), EFI_SUCCESS);
  ASSERT_EQ(out->OutputString(out, u"\u2500box"), EFI_SUCCESS);
  // The literals are split before "box" because b is a hex digit: written together, the \x80
  // escape would swallow it.
  EXPECT_EQ(Host().Console().Output(), "Kernboot: caf\xc3\xa9\r\n\xe2\x94\x80" "box");
  auto screen = Host().Console().Screen();
  EXPECT_EQ(screen[0], "Kernboot: caf\xc3\xa9");
  EXPECT_EQ(screen[5], "          \xe2\x94\x80" "box");
  EXPECT_EQ(Host().Console().Out().AttributeAt(10, 5), EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  // Four characters were written from column 10, and the box-drawing one takes a single column
  // although it is three UTF-8 bytes, so the cursor stands at 14.
  EXPECT_EQ(out->Mode->CursorColumn, 14);
  // Columns count from 0, so 79 is the last one in an 80-column mode and 80 is refused.
  EXPECT_EQ(out->SetCursorPosition(out, 80, 0), EFI_UNSUPPORTED);
  UINTN columns = 0;
  UINTN rows = 0;
  EXPECT_EQ(out->QueryMode(out, 0, &columns, &rows), EFI_SUCCESS);
  // One number checks both dimensions: 80 columns and 25 rows give 80 * 1000 + 25 = 80025.
  EXPECT_EQ(columns * 1000 + rows, 80025u);

  // Keys: at once, and one that comes two seconds later, which WaitForKey waits for.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = SystemTable()->ConIn;
  Host().Console().QueueKeys(u"y");
  // The delay is in units of 100 ns: 20000000 of them are 2 seconds. Until then the key is queued
  // but not readable, so the second ReadKeyStroke below gets EFI_NOT_READY.
  Host().Console().QueueKey(SCAN_ESC, 0, 20000000);
  EFI_INPUT_KEY key = {};
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  UINTN index = 0;
  ASSERT_EQ(BootServices()->WaitForEvent(1, &in->WaitForKey, &index), EFI_SUCCESS);
  // The exact value shows that the wait moves the virtual clock straight to the moment the key is
  // due, and that nothing before it in this test took any virtual time.
  EXPECT_EQ(Host().Now100ns(), 20000000u);
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_ESC);
  // With nothing left to come, waiting is reported instead of hanging.
  EXPECT_EQ(BootServices()->WaitForEvent(1, &in->WaitForKey, &index), EFI_DEVICE_ERROR);
  // The wait that could not end leaves one violation besides its error status. The early
  // EFI_NOT_READY and the refused cursor position are ordinary results and add none.
  EXPECT_EQ(Host().TakeViolations().size(), 1u);
}

TEST_F(ServicesTest, VariablesReportSizesAttributesAndEnumerate) {
  constexpr EFI_GUID Vendor = {0x5e7a11ab, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_RUNTIME_SERVICES* rt = RuntimeServices();
  UINT8 value[6] = {1, 2, 3, 4, 5, 6};
  constexpr UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  ASSERT_EQ(rt->SetVariable(u"Config", &Vendor, Attributes, sizeof(value), value), EFI_SUCCESS);
  UINT8 small[2] = {};
  // The size goes both ways: it carries the buffer's capacity in and the variable's size out. Here
  // 2 goes in and 6 comes back with the error, so it must be set again before the next read.
  UINTN size = sizeof(small);
  UINT32 attributes = 0;
  EXPECT_EQ(rt->GetVariable(u"Config", &Vendor, &attributes, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(value));
  UINT8 read[8] = {};
  size = sizeof(read);
  ASSERT_EQ(rt->GetVariable(u"Config", &Vendor, &attributes, &size, read), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(value));
  EXPECT_EQ(attributes, Attributes);
  // Other attributes for an existing variable are refused; runtime access needs boot-service access.
  EXPECT_EQ(rt->SetVariable(u"Config", &Vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVariable(u"Other", &Vendor, EFI_VARIABLE_RUNTIME_ACCESS, 1, value), EFI_INVALID_PARAMETER);
  // This gives the enumeration below a second name to find. The refused "Other" must not turn up
  // there.
  ASSERT_EQ(rt->SetVariable(u"Second", &Vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, value), EFI_SUCCESS);

  // A buffer too small for the next name gets the size it needs.
  CHAR16 name[64] = {};
  EFI_GUID guid = {};
  // Name sizes are in bytes and include the terminator: "Config" needs 7 characters of 2 bytes, 14
  // in all, so 4 is too small.
  UINTN nameSize = 4;
  EXPECT_EQ(rt->GetNextVariableName(&nameSize, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(nameSize, sizeof(u"Config"));
  std::vector<std::string> names;
  for (;;) {
    // Each call overwrites nameSize with the length of the name it returned, so the full capacity
    // is put back first. The name and guid are left alone, since they tell the service which
    // variable to continue after.
    nameSize = sizeof(name);
    EFI_STATUS status = rt->GetNextVariableName(&nameSize, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    names.push_back(host::Utf8(name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Config", "Second"}));
  // Writing no data with no attributes deletes the variable. A second delete finds nothing, which
  // shows that the first one took effect.
  EXPECT_EQ(rt->SetVariable(u"Second", &Vendor, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVariable(u"Second", &Vendor, 0, 0, nullptr), EFI_NOT_FOUND);
}

// Two platforms run one after the other on the same file. The first must be destroyed before the
// second starts, hence the separate scopes, and only what went through the file can reach the
// second.
TEST(PlatformVariables, NonVolatileVariablesOutliveThePlatformInTheirFile) {
  constexpr EFI_GUID Vendor = {0x5e7a11ab, 0x3, 0x4, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The process id in the name keeps test processes that run at the same time off each other's
  // file.
  std::string file = testing::TempDir() + "host-platform-variables-" + std::to_string(getpid());
  host::PLATFORM_OPTIONS options;
  options.VariableFile = file;
  UINT8 value[3] = {7, 8, 9};
  {
    host::Platform platform(options);
    EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();
    ASSERT_EQ(rt->SetVariable(u"Kept", &Vendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, value),
              EFI_SUCCESS);
    ASSERT_EQ(rt->SetVariable(u"Gone", &Vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, value), EFI_SUCCESS);
  }
  {
    host::Platform platform(options);
    EXPECT_NE(platform.Variables().Find(u"Kept", Vendor), nullptr);
    EXPECT_EQ(platform.Variables().Find(u"Gone", Vendor), nullptr);
  }
  // A damaged store is reported and left as it is.
  FILE* damaged = fopen(file.c_str(), "ab");
  // The three bytes land after the records already saved, so the file still starts as a proper
  // store and only its tail is wrong. That is enough for the constructor to throw.
  fputs("xyz", damaged);
  fclose(damaged);
  EXPECT_THROW(host::Platform platform(options), std::runtime_error);
  // A constructor that throws must not leave its half-built platform registered as the current
  // one, or later tests would run into it.
  EXPECT_EQ(host::Platform::CurrentOrNull(), nullptr);
  std::remove(file.c_str());
}

// What keeps a file from serving as the store, said before anything reads or writes it; nothing is changed.
TEST(PlatformVariables, AFileThatCannotServeAsTheStoreIsNamedWithItsFault) {
  constexpr EFI_GUID Vendor = {0x5e7a11ab, 0x3, 0x5, {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::string dir = testing::TempDir() + "host-platform-store-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string sound = dir + "/sound";
  {
    host::PLATFORM_OPTIONS options;
    options.VariableFile = sound;
    host::Platform platform(options);
    // The 40 bytes matter later: the refused overwrite uses 2 bytes, so the size alone tells
    // whether the old value survived.
    UINT8 value[40] = {};
    ASSERT_EQ(platform.RuntimeServices()->SetVariable(u"Kept", const_cast<EFI_GUID*>(&Vendor),
                                                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                                      sizeof(value), value),
              EFI_SUCCESS);
  }
  // The bytes of a good store serve twice: they are cut short to make the broken files below, and
  // compared at the end to show that refused writes changed nothing.
  std::string store;
  {
    std::ifstream in(sound, std::ios::binary);
    store.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  };
  ASSERT_EQ(mkdir((dir + "/a-directory").c_str(), 0700), 0);
  // The broken files come from one good store whose first record starts at byte 8. Dropping the
  // last 7 bytes leaves a header whose sizes no longer fit the file. Keeping only 20 bytes leaves
  // 12 after byte 8, too few for a header.
  struct CASE {
    std::string File;
    std::string Problem;  // the start of the text, "" when the file serves
  } cases[] = {
      {sound, ""},
      {dir + "/not-yet", ""},
      {write("empty", ""), ""},
      {write("damaged", "not a store"), "is damaged (no variable-file magic); it is left as it is"},
      {write("truncated", store.substr(0, store.size() - 7)), "is damaged (bad record sizes at byte 8)"},
      {write("half-header", store.substr(0, 20)), "is damaged (truncated record header at byte 8)"},
      {dir + "/a-directory", "is a directory"},
      {dir + "/missing/vars", "cannot be made: the directory " + dir + "/missing does not exist"},
      {sound + "/vars", "cannot be made: " + sound + " is not a directory"},
      {"/proc/velinet-vars", "cannot be written in /proc: "},
      {"/dev/null", "is not a regular file"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.File);
    // Anything but a regular file reads as an empty string, so directories, devices and missing
    // paths go through the same before and after comparison without being opened.
    auto contents = [](const std::string& file) {
      if (!std::filesystem::is_regular_file(file)) return std::string();
      std::ifstream in(file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string before = contents(c.File);
    std::string problem = host::VariableService::FileProblem(c.File);
    // Only the start is compared, because the rest of a message may depend on the host, as after
    // "/proc: ". An empty Problem would match any text this way, so the next line asks for an
    // exactly empty answer in that case.
    EXPECT_EQ(problem.substr(0, c.Problem.size()), c.Problem) << problem;
    if (c.Problem.empty()) EXPECT_EQ(problem, "");
    EXPECT_EQ(contents(c.File), before);
    // A nonzero result from access means that the path does not exist. FileProblem may try out the
    // neighbouring ".new" name but has to remove it again.
    EXPECT_NE(access((c.File + ".new").c_str(), F_OK), 0) << "the probe was left behind";
  }
  // An empty file is a new store: nothing in it, and the first write makes it.
  host::PLATFORM_OPTIONS options;
  options.VariableFile = dir + "/empty";
  {
    host::Platform platform(options);
    EXPECT_TRUE(platform.Variables().All().empty());
  }
  // A write the file does not take is refused and not made: the store keeps what it had.
  options.VariableFile = sound;
  // Saves go through the ".new" path, so a directory there makes them fail while the store itself
  // stays readable. The platform can therefore still start from it.
  ASSERT_EQ(mkdir((sound + ".new").c_str(), 0700), 0);  // where the write would go cannot be written
  {
    host::Platform platform(options);
    UINT8 other[2] = {1, 2};
    // An overwrite, a new variable and a delete are each tried, since each would change the table
    // in memory in its own way. None may show there once its save has failed.
    EXPECT_EQ(platform.RuntimeServices()->SetVariable(u"Kept", const_cast<EFI_GUID*>(&Vendor),
                                                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                                      sizeof(other), other),
              EFI_DEVICE_ERROR);
    EXPECT_EQ(platform.RuntimeServices()->SetVariable(u"New", const_cast<EFI_GUID*>(&Vendor),
                                                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                                      sizeof(other), other),
              EFI_DEVICE_ERROR);
    EXPECT_EQ(platform.RuntimeServices()->SetVariable(u"Kept", const_cast<EFI_GUID*>(&Vendor), 0, 0, nullptr),
              EFI_DEVICE_ERROR);
    EXPECT_NE(platform.Variables().SaveError().find("cannot write " + sound + ".new"), std::string::npos)
        << platform.Variables().SaveError();
    ASSERT_NE(platform.Variables().Find(u"Kept", Vendor), nullptr);
    EXPECT_EQ(platform.Variables().Find(u"Kept", Vendor)->Data.size(), 40u);
    EXPECT_EQ(platform.Variables().Find(u"New", Vendor), nullptr);
    // A failed save is a device error passed to the caller, not a misuse of the services, so it
    // leaves no violation.
    EXPECT_EQ(platform.ViolationReport(), "");
  }
  std::string kept;
  {
    std::ifstream in(sound, std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(kept, store);
  std::filesystem::remove_all(dir);
}

// An application that shows its load options, installs a configuration table and exits through Exit.
EFI_STATUS EFIAPI ExitingEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  EFI_BOOT_SERVICES* bs = systemTable->BootServices;
  if (EFI_ERROR(bs->HandleProtocol(imageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&loaded)))) {
    return EFI_LOAD_ERROR;
  }
  // OutputString reads up to a null character, so the load options have to end in one.
  systemTable->ConOut->OutputString(systemTable->ConOut, static_cast<CHAR16*>(loaded->LoadOptions));
  CHAR16* exitData = nullptr;
  // Exit data must come from the pool because whoever called StartImage frees it. Six bytes hold
  // two characters and the terminator.
  bs->AllocatePool(EfiBootServicesData, 6, reinterpret_cast<VOID**>(&exitData));
  exitData[0] = u'n';
  exitData[1] = u'o';
  exitData[2] = 0;
  // Exit leaves the entry point and goes back to the StartImage call, which returns EFI_ABORTED
  // and hands over the data.
  bs->Exit(imageHandle, EFI_ABORTED, 6, exitData);
  return EFI_SUCCESS;  // not reached
}

// A driver that returns success stays loaded. It sets an Unload handler because an image that has
// been started can only be unloaded through one.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  systemTable->BootServices->HandleProtocol(imageHandle, &gEfiLoadedImageProtocolGuid,
                                            reinterpret_cast<VOID**>(&loaded));
  loaded->Unload = [](EFI_HANDLE) -> EFI_STATUS { return EFI_SUCCESS; };
  return EFI_SUCCESS;
}

TEST_F(ServicesTest, ImagesStartWithLoadOptionsAndExitOrStayLoaded) {
  host::IMAGE_OPTIONS application;
  application.Entry = ExitingEntry;
  application.LoadOptions = host::Ucs2Bytes(u"-k Image");
  application.FilePath = host::DevicePathBuilder().FilePath(u"\\kernboot.efi").Build();
  EFI_HANDLE image = Host().Images().Create(application);
  UINTN exitSize = 0;
  CHAR16* exitData = nullptr;
  EXPECT_EQ(Host().StartImage(image, &exitSize, &exitData), EFI_ABORTED);
  EXPECT_EQ(host::Utf8(exitData), "no");
  // The caller owns the exit data now. Left unfreed, it would be live pool memory at the end,
  // which the fixture reports as a failure.
  BootServices()->FreePool(exitData);
  EXPECT_EQ(Host().Console().Output(), "-k Image");
  EXPECT_FALSE(Host().Protocols().IsHandle(image)) << "an application is unloaded when it ends";

  host::IMAGE_OPTIONS driver;
  driver.Entry = DriverEntry;
  driver.Driver = true;
  EFI_HANDLE driverImage = Host().Images().Create(driver);
  ASSERT_EQ(Host().StartImage(driverImage), EFI_SUCCESS);
  EXPECT_EQ(Host().Images().LoadedImage(driverImage)->ImageCodeType, EfiBootServicesCode);
  // The driver is still loaded, but an image can be started only once.
  EXPECT_EQ(BootServices()->StartImage(driverImage, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices()->UnloadImage(driverImage), EFI_SUCCESS);
  EXPECT_FALSE(Host().Images().IsImage(driverImage));
}

struct GROUP_LOG {
  std::vector<std::string> Names;
};

// The event's context is the test's GROUP_LOG, so the log must outlive the exit that signals the
// event.
VOID EFIAPI NoteExit(EFI_EVENT, VOID* context) { static_cast<GROUP_LOG*>(context)->Names.push_back("exit"); }

TEST_F(ServicesTest, ConfigurationTablesTimeAndTheExitGroup) {
  constexpr EFI_GUID Table = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
  UINT32 tree = 0;
  EFI_BOOT_SERVICES* bs = BootServices();
  // The system table keeps the address it is given, not a copy, as the comparison with &tree
  // shows. Installing a null table under the same GUID removes the entry, and a second removal
  // finds none.
  ASSERT_EQ(bs->InstallConfigurationTable(&Table, &tree), EFI_SUCCESS);
  ASSERT_EQ(SystemTable()->NumberOfTableEntries, 1u);
  EXPECT_EQ(SystemTable()->ConfigurationTable[0].VendorTable, &tree);
  EXPECT_EQ(bs->InstallConfigurationTable(&Table, nullptr), EFI_SUCCESS);
  EXPECT_EQ(SystemTable()->NumberOfTableEntries, 0u);
  EXPECT_EQ(bs->InstallConfigurationTable(&Table, nullptr), EFI_NOT_FOUND);

  EFI_TIME before = {};
  RuntimeServices()->GetTime(&before, nullptr);
  ASSERT_EQ(bs->Stall(1500000), EFI_SUCCESS);  // 1.5 s of virtual time
  EFI_TIME after = {};
  RuntimeServices()->GetTime(&after, nullptr);
  // Adding 60 before the remainder covers a minute that rolls over: from 59 to 0 gives (0 - 59 +
  // 60) % 60 = 1. The half second does not show in the whole-second field.
  EXPECT_EQ((after.Second - before.Second + 60) % 60, 1);
  EFI_TIME bad = after;
  bad.Month = 13;
  EXPECT_EQ(RuntimeServices()->SetTime(&bad), EFI_INVALID_PARAMETER);
  UINT64 first = 0;
  UINT64 second = 0;
  bs->GetNextMonotonicCount(&first);
  bs->GetNextMonotonicCount(&second);
  EXPECT_GT(second, first);

  GROUP_LOG log;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, NoteExit, &log, &event), EFI_SUCCESS);
  UINTN size = 0;
  UINTN key = 0;
  UINTN descriptorSize = 0;
  UINT32 version = 0;
  bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  // The vector takes its storage from the host heap and not from the platform's pool, so the map
  // does not grow between the two calls and the size still fits.
  std::vector<UINT8> map(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize,
                             &version),
            EFI_SUCCESS);
  // A wrong key must leave the boot services running and the right key valid, since the same key
  // is used again just below.
  EXPECT_EQ(bs->ExitBootServices(ImageHandle(), key + 1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(log.Names.empty()) << "a refused exit does not notify";
  ASSERT_EQ(bs->ExitBootServices(ImageHandle(), key), EFI_SUCCESS);
  EXPECT_EQ(log.Names, (std::vector<std::string>{"exit"}));
  EXPECT_TRUE(Host().Violations().empty()) << "nothing touched the boot services after the exit";
}

}  // namespace

namespace {

EFI_STATUS EFIAPI LoadedEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  systemTable->BootServices->HandleProtocol(imageHandle, &gEfiLoadedImageProtocolGuid,
                                            reinterpret_cast<VOID**>(&loaded));
  // The file path is what follows the device that carries the file.
  return loaded->DeviceHandle != nullptr && loaded->FilePath->Type == MEDIA_DEVICE_PATH ? EFI_SUCCESS
                                                                                          : EFI_NOT_FOUND;
}

TEST_F(ServicesTest, LoadImageFindsARegisteredImageByPathOrBytes) {
  constexpr EFI_GUID Vendor = {0x7e57da7a, 0x9, 0x9, {3, 4, 5, 6, 7, 8, 9, 10}};
  std::vector<UINT8> disk = host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, Vendor).Build();
  // The path repeats the disk's vendor node and adds the file name. LoadImage can match that
  // beginning to the disk handle installed below, which is how LoadedEntry gets its DeviceHandle.
  std::vector<UINT8> file =
      host::DevicePathBuilder().Vendor(HARDWARE_DEVICE_PATH, Vendor).FilePath(u"\\app.efi").Build();
  EFI_HANDLE diskHandle = nullptr;
  // A null handle asks for a new one. The protocol points into the vector's storage, so disk must
  // stay alive and unchanged while the handle is in use.
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&diskHandle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     disk.data()),
            EFI_SUCCESS);
  host::IMAGE_OPTIONS options;
  options.Entry = LoadedEntry;
  const std::vector<UINT8> bytes = {'M', 'Z', 1, 2, 3};
  // One registration can be found in two ways: the first LoadImage gives the path and no bytes,
  // the last one gives the bytes and no path.
  Host().Images().RegisterLoadable(options, file, bytes);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(BootServices()->LoadImage(FALSE, ImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(file.data()),
                                      nullptr, 0, &image),
            EFI_SUCCESS);
  EXPECT_EQ(Host().Images().LoadedImage(image)->ParentHandle, ImageHandle());
  EXPECT_EQ(Host().StartImage(image), EFI_SUCCESS);
  // These bytes begin like the registered ones but differ after that, so the error shows that the
  // whole contents have to match.
  UINT8 other[] = {'M', 'Z', 9};
  EXPECT_EQ(BootServices()->LoadImage(FALSE, ImageHandle(), nullptr, other, sizeof(other), &image), EFI_LOAD_ERROR);
  EXPECT_EQ(BootServices()->LoadImage(FALSE, ImageHandle(), nullptr, const_cast<UINT8*>(bytes.data()), bytes.size(),
                                      &image),
            EFI_SUCCESS);
  EXPECT_EQ(BootServices()->UnloadImage(image), EFI_SUCCESS) << "an image not started unloads at once";
}

TEST(PlatformRealTime, TimersRunOnTheHostClock) {
  host::PLATFORM_OPTIONS options;
  options.RealTime = true;
  options.MemorySize = 16 << 20;
  host::Platform platform(options);
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 200000), EFI_SUCCESS);  // 20 ms
  // Starting at 1 makes the check for 0 below mean something: WaitForEvent must have written the
  // index.
  UINTN index = 1;
  ASSERT_EQ(bs->WaitForEvent(1, &timer, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // Only the lower bound is checked, because a busy host may wake the wait late by any amount.
  EXPECT_GE(platform.Now100ns(), 200000u) << "the timer cannot fire before it is due";
  bs->CloseEvent(timer);
  EXPECT_TRUE(platform.Violations().empty());
}

}  // namespace
