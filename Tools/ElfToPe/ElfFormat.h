// The ELF64 wire format ElfToPe reads: file, program and section headers, dynamic entries, RELA records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace elftope {

// Gives the converter the constants and record layouts it needs to copy ELF structures straight
// out of the input bytes. The structs are packed and their sizes and key offsets are asserted, so
// a changed field breaks the build instead of shifting the fields after it. Tags and flags have
// the type of the field they are compared with, such as signed 64 bits for d_tag. The two
// functions at the end split a relocation's r_info into the halves the converter checks.
inline constexpr std::uint8_t ELF_MAGIC[4] = {0x7F, 'E', 'L', 'F'};
// Indexes into e_ident, whose first four bytes are the magic.
inline constexpr std::size_t EI_CLASS = 4;
inline constexpr std::size_t EI_DATA = 5;
inline constexpr std::size_t EI_VERSION = 6;
inline constexpr std::uint8_t ELFCLASS64 = 2;
inline constexpr std::uint8_t ELFDATA2LSB = 1;
inline constexpr std::uint8_t EV_CURRENT = 1;

// ET_DYN is the one e_type the converter takes; a static PIE shares it with shared libraries, so
// the type alone does not prove the input is an executable.
inline constexpr std::uint16_t ET_REL = 1;
inline constexpr std::uint16_t ET_EXEC = 2;
inline constexpr std::uint16_t ET_DYN = 3;
inline constexpr std::uint16_t ET_CORE = 4;

// Only EM_AARCH64 is accepted; the other machines are here so that an error can name them.
inline constexpr std::uint16_t EM_386 = 3;
inline constexpr std::uint16_t EM_ARM = 40;
inline constexpr std::uint16_t EM_X86_64 = 62;
inline constexpr std::uint16_t EM_AARCH64 = 183;
inline constexpr std::uint16_t EM_RISCV = 243;

// PT_LOAD maps addresses to file bytes and PT_DYNAMIC leads to the relocation tables, while
// PT_INTERP or PT_TLS makes the converter refuse the file.
inline constexpr std::uint32_t PT_LOAD = 1;
inline constexpr std::uint32_t PT_DYNAMIC = 2;
inline constexpr std::uint32_t PT_INTERP = 3;
inline constexpr std::uint32_t PT_TLS = 7;

inline constexpr std::uint32_t SHT_NULL = 0;
inline constexpr std::uint32_t SHT_PROGBITS = 1;
inline constexpr std::uint32_t SHT_STRTAB = 3;
inline constexpr std::uint32_t SHT_RELA = 4;
inline constexpr std::uint32_t SHT_HASH = 5;
inline constexpr std::uint32_t SHT_DYNAMIC = 6;
inline constexpr std::uint32_t SHT_NOTE = 7;
// Takes up memory but no file bytes, so its sh_offset and sh_size must not be used as a file
// range.
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint32_t SHT_REL = 9;
inline constexpr std::uint32_t SHT_DYNSYM = 11;
inline constexpr std::uint32_t SHT_RELR = 19;
// The Android and GNU types lie in the range ELF reserves for operating systems, 0x60000000 to
// 0x6FFFFFFF.
inline constexpr std::uint32_t SHT_ANDROID_REL = 0x60000001;
inline constexpr std::uint32_t SHT_ANDROID_RELA = 0x60000002;
inline constexpr std::uint32_t SHT_ANDROID_RELR = 0x6FFFFF00;
inline constexpr std::uint32_t SHT_GNU_HASH = 0x6FFFFFF6;
inline constexpr std::uint32_t SHT_GNU_VERDEF = 0x6FFFFFFD;
inline constexpr std::uint32_t SHT_GNU_VERNEED = 0x6FFFFFFE;
inline constexpr std::uint32_t SHT_GNU_VERSYM = 0x6FFFFFFF;

// Bits that combine: 0x2 alone is read-only data, 0x3 writable data and 0x6 code.
inline constexpr std::uint64_t SHF_WRITE = 0x1;
inline constexpr std::uint64_t SHF_ALLOC = 0x2;
inline constexpr std::uint64_t SHF_EXECINSTR = 0x4;
inline constexpr std::uint64_t SHF_TLS = 0x400;

// An escape value that says the real index is stored elsewhere; the converter refuses it.
inline constexpr std::uint16_t SHN_XINDEX = 0xFFFF;

inline constexpr std::int64_t DT_NULL = 0;
inline constexpr std::int64_t DT_NEEDED = 1;
inline constexpr std::int64_t DT_PLTRELSZ = 2;
inline constexpr std::int64_t DT_RELA = 7;
inline constexpr std::int64_t DT_RELASZ = 8;
inline constexpr std::int64_t DT_RELAENT = 9;
inline constexpr std::int64_t DT_INIT = 12;
inline constexpr std::int64_t DT_FINI = 13;
inline constexpr std::int64_t DT_REL = 17;
inline constexpr std::int64_t DT_RELSZ = 18;
// Its value is itself a tag: DT_RELA (7) or DT_REL (17), telling the record format of the
// DT_JMPREL table.
inline constexpr std::int64_t DT_PLTREL = 20;
inline constexpr std::int64_t DT_JMPREL = 23;
// The converter looks at the array sizes, not the array addresses, because a size of 0 means there
// is nothing to run.
inline constexpr std::int64_t DT_INIT_ARRAYSZ = 27;
inline constexpr std::int64_t DT_FINI_ARRAYSZ = 28;
inline constexpr std::int64_t DT_PREINIT_ARRAYSZ = 33;
inline constexpr std::int64_t DT_RELRSZ = 35;
inline constexpr std::int64_t DT_RELR = 36;
inline constexpr std::int64_t DT_RELRENT = 37;
inline constexpr std::int64_t DT_ANDROID_REL = 0x6000000F;
inline constexpr std::int64_t DT_ANDROID_RELSZ = 0x60000010;
inline constexpr std::int64_t DT_ANDROID_RELA = 0x60000011;
inline constexpr std::int64_t DT_ANDROID_RELASZ = 0x60000012;
inline constexpr std::int64_t DT_ANDROID_RELR = 0x6FFFE000;
inline constexpr std::int64_t DT_ANDROID_RELRSZ = 0x6FFFE001;

inline constexpr std::uint32_t R_AARCH64_NONE = 0;
inline constexpr std::uint32_t R_AARCH64_ABS64 = 257;
inline constexpr std::uint32_t R_AARCH64_ABS32 = 258;
inline constexpr std::uint32_t R_AARCH64_ABS16 = 259;
inline constexpr std::uint32_t R_AARCH64_PREL64 = 260;
inline constexpr std::uint32_t R_AARCH64_PREL32 = 261;
inline constexpr std::uint32_t R_AARCH64_COPY = 1024;
inline constexpr std::uint32_t R_AARCH64_GLOB_DAT = 1025;
inline constexpr std::uint32_t R_AARCH64_JUMP_SLOT = 1026;
// Stores load base plus addend and needs no symbol, which is why a PE base relocation can take its
// place.
inline constexpr std::uint32_t R_AARCH64_RELATIVE = 1027;
inline constexpr std::uint32_t R_AARCH64_TLS_DTPMOD64 = 1028;
inline constexpr std::uint32_t R_AARCH64_TLS_DTPREL64 = 1029;
inline constexpr std::uint32_t R_AARCH64_TLS_TPREL64 = 1030;
inline constexpr std::uint32_t R_AARCH64_TLSDESC = 1031;
inline constexpr std::uint32_t R_AARCH64_IRELATIVE = 1032;

#pragma pack(push, 1)

// e_phoff and e_shoff are file offsets, but e_entry is an address in the image.
struct ELF64_EHDR {
  std::uint8_t e_ident[16];
  std::uint16_t e_type;
  std::uint16_t e_machine;
  std::uint32_t e_version;
  std::uint64_t e_entry;
  std::uint64_t e_phoff;
  std::uint64_t e_shoff;
  std::uint32_t e_flags;
  std::uint16_t e_ehsize;
  std::uint16_t e_phentsize;
  std::uint16_t e_phnum;
  std::uint16_t e_shentsize;
  std::uint16_t e_shnum;
  std::uint16_t e_shstrndx;
};
static_assert(sizeof(ELF64_EHDR) == 64);
static_assert(offsetof(ELF64_EHDR, e_type) == 16);
static_assert(offsetof(ELF64_EHDR, e_machine) == 18);
static_assert(offsetof(ELF64_EHDR, e_entry) == 24);
static_assert(offsetof(ELF64_EHDR, e_phoff) == 32);
static_assert(offsetof(ELF64_EHDR, e_shoff) == 40);
static_assert(offsetof(ELF64_EHDR, e_phentsize) == 54);
static_assert(offsetof(ELF64_EHDR, e_phnum) == 56);
static_assert(offsetof(ELF64_EHDR, e_shentsize) == 58);
static_assert(offsetof(ELF64_EHDR, e_shnum) == 60);
static_assert(offsetof(ELF64_EHDR, e_shstrndx) == 62);

// p_filesz may be smaller than p_memsz; a loader zero-fills the difference.
struct ELF64_PHDR {
  std::uint32_t p_type;
  std::uint32_t p_flags;
  std::uint64_t p_offset;
  std::uint64_t p_vaddr;
  std::uint64_t p_paddr;
  std::uint64_t p_filesz;
  std::uint64_t p_memsz;
  std::uint64_t p_align;
};
static_assert(sizeof(ELF64_PHDR) == 56);
static_assert(offsetof(ELF64_PHDR, p_offset) == 8);
static_assert(offsetof(ELF64_PHDR, p_vaddr) == 16);
static_assert(offsetof(ELF64_PHDR, p_filesz) == 32);
static_assert(offsetof(ELF64_PHDR, p_memsz) == 40);

// sh_name is a byte offset into the section name table, not an index of a string.
struct ELF64_SHDR {
  std::uint32_t sh_name;
  std::uint32_t sh_type;
  std::uint64_t sh_flags;
  std::uint64_t sh_addr;
  std::uint64_t sh_offset;
  std::uint64_t sh_size;
  std::uint32_t sh_link;
  std::uint32_t sh_info;
  std::uint64_t sh_addralign;
  std::uint64_t sh_entsize;
};
static_assert(sizeof(ELF64_SHDR) == 64);
static_assert(offsetof(ELF64_SHDR, sh_type) == 4);
static_assert(offsetof(ELF64_SHDR, sh_flags) == 8);
static_assert(offsetof(ELF64_SHDR, sh_addr) == 16);
static_assert(offsetof(ELF64_SHDR, sh_offset) == 24);
static_assert(offsetof(ELF64_SHDR, sh_size) == 32);

// d_val is an address, a size or another tag, depending on d_tag.
struct ELF64_DYN {
  std::int64_t d_tag;
  std::uint64_t d_val;
};
static_assert(sizeof(ELF64_DYN) == 16);
static_assert(offsetof(ELF64_DYN, d_val) == 8);

// The addend is in the record, so the bytes at r_offset need not be read to know the final value.
struct ELF64_RELA {
  std::uint64_t r_offset;
  std::uint64_t r_info;
  std::int64_t r_addend;
};
static_assert(sizeof(ELF64_RELA) == 24);
static_assert(offsetof(ELF64_RELA, r_info) == 8);
static_assert(offsetof(ELF64_RELA, r_addend) == 16);

#pragma pack(pop)

// The cast keeps the low half: 0x0000000500000403 gives type 0x403, which is 1027,
// R_AARCH64_RELATIVE.
constexpr std::uint32_t ElfRelocationType(std::uint64_t info) { return static_cast<std::uint32_t>(info); }
// The high half of the same example gives symbol 5; 0 means the relocation names no symbol.
constexpr std::uint32_t ElfRelocationSymbol(std::uint64_t info) { return static_cast<std::uint32_t>(info >> 32); }

}  // namespace elftope
