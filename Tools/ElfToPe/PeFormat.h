// The PE32+ wire format ElfToPe writes: DOS stub header, NT headers, section table, base-relocation blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace elftope {

// Multi-byte fields are little-endian in the file, so 0x5A4D is stored as the bytes 4D 5A, which
// read "MZ".
inline constexpr std::uint16_t IMAGE_DOS_SIGNATURE = 0x5A4D;  // "MZ"
inline constexpr std::uint32_t IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
// Marks the optional header as PE32+, the layout with a 64-bit ImageBase and no BaseOfData field.
// A loader picks the layout by this value, so it must go with IMAGE_OPTIONAL_HEADER64.
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;

inline constexpr std::uint16_t IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr std::uint16_t IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;

inline constexpr std::uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr std::uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;

// Declares that the image runs with its data pages mapped non-executable.
inline constexpr std::uint16_t IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;

inline constexpr std::size_t IMAGE_NUMBEROF_DIRECTORY_ENTRIES = 16;
// Index into DataDirectory. A loader finds the relocations through this entry, not through the
// name of the section that holds them.
inline constexpr std::size_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;

// The CNT flags describe what a section holds and the MEM flags how its pages may be accessed.
// They are combined with OR: readable, executable code is 0x20 | 0x20000000 | 0x40000000 =
// 0x60000020.
inline constexpr std::uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr std::uint32_t IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
inline constexpr std::uint32_t IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
// The section may be dropped once the image is loaded, which suits data needed only during
// loading, such as base relocations.
inline constexpr std::uint32_t IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

// An entry of this type patches nothing. It serves as padding when a block has an odd number of
// entries, so that the next block starts on a 4-byte boundary.
inline constexpr std::uint16_t IMAGE_REL_BASED_ABSOLUTE = 0;
// Adds the difference between the actual and the preferred load address to a 64-bit value. For
// page offset 0x128 the entry is 10 << 12 | 0x128 = 0xA128.
inline constexpr std::uint16_t IMAGE_REL_BASED_DIR64 = 10;

#pragma pack(push, 1)

struct IMAGE_DOS_HEADER {
  std::uint16_t e_magic;
  std::uint16_t e_cblp;
  std::uint16_t e_cp;
  std::uint16_t e_crlc;
  std::uint16_t e_cparhdr;
  std::uint16_t e_minalloc;
  std::uint16_t e_maxalloc;
  std::uint16_t e_ss;
  std::uint16_t e_sp;
  std::uint16_t e_csum;
  std::uint16_t e_ip;
  std::uint16_t e_cs;
  std::uint16_t e_lfarlc;
  std::uint16_t e_ovno;
  std::uint16_t e_res[4];
  std::uint16_t e_oemid;
  std::uint16_t e_oeminfo;
  std::uint16_t e_res2[10];
  // File offset of the NT headers. The fields before it take thirty 16-bit words, which puts it at
  // offset 60.
  std::uint32_t e_lfanew;
};
static_assert(sizeof(IMAGE_DOS_HEADER) == 64);
static_assert(offsetof(IMAGE_DOS_HEADER, e_lfanew) == 60);

struct IMAGE_FILE_HEADER {
  std::uint16_t Machine;
  std::uint16_t NumberOfSections;
  std::uint32_t TimeDateStamp;
  std::uint32_t PointerToSymbolTable;
  std::uint32_t NumberOfSymbols;
  // A reader finds the section table this many bytes after the file header, so it must match the
  // optional header actually written: 240 with all 16 directories.
  std::uint16_t SizeOfOptionalHeader;
  std::uint16_t Characteristics;
};
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);
static_assert(offsetof(IMAGE_FILE_HEADER, NumberOfSections) == 2);
static_assert(offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);
static_assert(offsetof(IMAGE_FILE_HEADER, Characteristics) == 18);

struct IMAGE_DATA_DIRECTORY {
  // An address relative to ImageBase, not a file offset. A directory that is absent has both
  // fields zero.
  std::uint32_t VirtualAddress;
  std::uint32_t Size;
};
static_assert(sizeof(IMAGE_DATA_DIRECTORY) == 8);

struct IMAGE_OPTIONAL_HEADER64 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion;
  std::uint8_t MinorLinkerVersion;
  std::uint32_t SizeOfCode;
  std::uint32_t SizeOfInitializedData;
  std::uint32_t SizeOfUninitializedData;
  // Relative to ImageBase, as is BaseOfCode, so neither needs patching when the image loads
  // elsewhere.
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  std::uint64_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t MajorOperatingSystemVersion;
  std::uint16_t MinorOperatingSystemVersion;
  std::uint16_t MajorImageVersion;
  std::uint16_t MinorImageVersion;
  std::uint16_t MajorSubsystemVersion;
  std::uint16_t MinorSubsystemVersion;
  std::uint32_t Win32VersionValue;
  // Covers the headers and all sections as laid out in memory, rounded up to SectionAlignment,
  // whereas SizeOfHeaders is rounded up to FileAlignment.
  std::uint32_t SizeOfImage;
  std::uint32_t SizeOfHeaders;
  std::uint32_t CheckSum;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::uint64_t SizeOfStackReserve;
  std::uint64_t SizeOfStackCommit;
  std::uint64_t SizeOfHeapReserve;
  std::uint64_t SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  // How many DataDirectory entries a reader may use. Relocations at index 5 are seen only if this
  // is at least 6.
  std::uint32_t NumberOfRvaAndSizes;
  IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
};
// 112 bytes of fixed fields plus 16 directories of 8 bytes make 240. These checks stop the build
// if an edit shifts a field away from its place in the format.
static_assert(sizeof(IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint) == 16);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, BaseOfCode) == 20);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, FileAlignment) == 36);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, DllCharacteristics) == 70);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfStackReserve) == 72);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, LoaderFlags) == 104);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);

struct IMAGE_NT_HEADERS64 {
  std::uint32_t Signature;
  IMAGE_FILE_HEADER FileHeader;
  IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
// 4 bytes of signature, 20 of file header and 240 of optional header. The section table follows
// directly.
static_assert(sizeof(IMAGE_NT_HEADERS64) == 264);
static_assert(offsetof(IMAGE_NT_HEADERS64, FileHeader) == 4);
static_assert(offsetof(IMAGE_NT_HEADERS64, OptionalHeader) == 24);

struct IMAGE_SECTION_HEADER {
  // Padded with zeros, and without a terminator when the name fills all 8 bytes, so it must not be
  // read as a C string.
  std::uint8_t Name[8];
  // Size in memory. Where it exceeds SizeOfRawData, the loader fills the rest with zeros, which is
  // how uninitialized data takes no room in the file.
  std::uint32_t VirtualSize;
  std::uint32_t VirtualAddress;
  std::uint32_t SizeOfRawData;
  std::uint32_t PointerToRawData;
  std::uint32_t PointerToRelocations;
  std::uint32_t PointerToLinenumbers;
  std::uint16_t NumberOfRelocations;
  std::uint16_t NumberOfLinenumbers;
  std::uint32_t Characteristics;
};
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(offsetof(IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(offsetof(IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(offsetof(IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(IMAGE_SECTION_HEADER, Characteristics) == 36);

// One block of the base-relocation table: the page it patches, then 16-bit entries (type << 12 | page offset).
struct IMAGE_BASE_RELOCATION {
  std::uint32_t VirtualAddress;
  // Counts this 8-byte header as well as the entries, so a block holds (SizeOfBlock - 8) / 2 of
  // them. Three relocations and one padding entry give 8 + 4 * 2 = 16.
  std::uint32_t SizeOfBlock;
};
static_assert(sizeof(IMAGE_BASE_RELOCATION) == 8);
static_assert(offsetof(IMAGE_BASE_RELOCATION, SizeOfBlock) == 4);

#pragma pack(pop)

}  // namespace elftope
