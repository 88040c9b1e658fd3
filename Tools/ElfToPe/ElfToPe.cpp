// The ELF-to-PE conversion: validates the static PIE, lays its sections out as PE sections grouped by permission,
// turns its R_AARCH64_RELATIVE relocations into the .reloc section, and writes the PE32+ headers.
#include "ElfToPe.h"

#include "ElfFormat.h"
#include "PeFormat.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace elftope {
namespace {

// Converts an AArch64 static PIE in memory without moving anything: an ELF address becomes the
// same relative address in the PE image. ConvertElfToPe reads the headers, segments and sections,
// collects the relocations, groups the sections, fills each group's bytes, patches the addends
// into them and writes the file. Later steps read without checks of their own because earlier ones
// have checked the ranges, so the order matters. Groups point into the section vector, which must
// stay alive and unchanged until the file is written. A failed check throws, and the entry point
// turns that into an error text with no image.
static_assert(std::endian::native == std::endian::little, "ElfToPe reads and writes the little-endian layouts in place");

// Must stay a power of two, because AlignUp and the page masks work by clearing low bits.
constexpr std::uint64_t PAGE_SIZE = 0x1000;  // both SectionAlignment and FileAlignment
constexpr std::uint64_t HEADER_SIZE = PAGE_SIZE;  // page 0 holds the PE headers, so the image starts at 0x1000
// Bounds no real image comes near; they keep a crafted file from making us allocate without limit.
constexpr std::uint64_t MAX_IMAGE_SIZE = 1ull << 30;
// Counts only bytes that are stored in the file, so a large zero-filled area is held to the image
// limit above but not to this one.
constexpr std::uint64_t MAX_RAW_SIZE = 256ull << 20;

// Thrown by the checks below and turned into CONVERSION_RESULT::Error at the entry point.
struct CONVERSION_ERROR {
  std::string Problem;
};

// Since this does not return, switch cases that end in it need no break and FileOffsetOf needs no
// return after its loop.
[[noreturn]] void Fail(std::string problem) { throw CONVERSION_ERROR{std::move(problem)}; }

// The longest result is "0x", 16 digits and the terminator, 19 characters, so the buffer holds any
// value.
std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Decimal(std::uint64_t value) { return std::to_string(value); }

// Rounds up to a page: 0x1001 becomes 0x2000, while 0 and 0x1000 stay as they are. A value within
// 4095 of 2^64 would wrap to 0, so callers pass only values already held to the image limits.
constexpr std::uint64_t AlignUp(std::uint64_t value) { return (value + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }

std::string MachineName(std::uint16_t machine) {
  switch (machine) {
    case EM_386: return "x86 (3)";
    case EM_ARM: return "32-bit ARM (40)";
    case EM_X86_64: return "x86-64 (62)";
    case EM_RISCV: return "RISC-V (243)";
    default: return Decimal(machine);
  }
}

// R_AARCH64_NONE and R_AARCH64_RELATIVE have no case because the caller deals with them first.
// 1025 gives "R_AARCH64_GLOB_DAT (1025)", and an unlisted 1040 gives "type 1040".
std::string RelocationTypeName(std::uint32_t type) {
  std::string_view name;
  switch (type) {
    case R_AARCH64_ABS64: name = "R_AARCH64_ABS64"; break;
    case R_AARCH64_ABS32: name = "R_AARCH64_ABS32"; break;
    case R_AARCH64_ABS16: name = "R_AARCH64_ABS16"; break;
    case R_AARCH64_PREL64: name = "R_AARCH64_PREL64"; break;
    case R_AARCH64_PREL32: name = "R_AARCH64_PREL32"; break;
    case R_AARCH64_COPY: name = "R_AARCH64_COPY"; break;
    case R_AARCH64_GLOB_DAT: name = "R_AARCH64_GLOB_DAT"; break;
    case R_AARCH64_JUMP_SLOT: name = "R_AARCH64_JUMP_SLOT"; break;
    case R_AARCH64_TLS_DTPMOD64: name = "R_AARCH64_TLS_DTPMOD64"; break;
    case R_AARCH64_TLS_DTPREL64: name = "R_AARCH64_TLS_DTPREL64"; break;
    case R_AARCH64_TLS_TPREL64: name = "R_AARCH64_TLS_TPREL64"; break;
    case R_AARCH64_TLSDESC: name = "R_AARCH64_TLSDESC"; break;
    case R_AARCH64_IRELATIVE: name = "R_AARCH64_IRELATIVE"; break;
    default: return "type " + Decimal(type);
  }
  return std::string(name) + " (" + Decimal(type) + ")";
}

// The input file with every read bounds-checked against its size.
class ELF_INPUT {
 public:
  // Keeps a view and copies nothing, so the caller's bytes must outlive this object.
  explicit ELF_INPUT(std::span<const std::uint8_t> bytes) : Bytes(bytes) {}

  std::uint64_t Size() const { return Bytes.size(); }

  bool Contains(std::uint64_t offset, std::uint64_t size) const {
    // Subtracts instead of adding, because offset + size can wrap: offset 0x10 with size 2^64 - 1
    // would add up to 0xF and seem to fit. An empty range exactly at the end of the file passes.
    return offset <= Bytes.size() && size <= Bytes.size() - offset;
  }

  void Require(std::uint64_t offset, std::uint64_t size, const std::string& what) const {
    if (Contains(offset, size)) return;
    Fail(what + " (offset " + Hex(offset) + ", size " + Hex(size) + ") runs past the end of the file (" +
         Hex(Bytes.size()) + " bytes): truncated or malformed");
  }

  // Reads a record whose range the caller has already checked with Require.
  template <typename T>
  T At(std::uint64_t offset) const {
    T value;
    // Copies instead of casting the pointer, since a record may lie at an offset that is not
    // aligned for T.
    std::memcpy(&value, Bytes.data() + offset, sizeof value);
    return value;
  }

  // Does no check itself, and a span outside the file is undefined behaviour, so the range must
  // have passed Require.
  std::span<const std::uint8_t> Slice(std::uint64_t offset, std::uint64_t size) const {
    return Bytes.subspan(offset, size);
  }

 private:
  std::span<const std::uint8_t> Bytes;
};

struct SECTION {
  std::string Name;
  ELF64_SHDR Header;

  std::uint64_t Start() const { return Header.sh_addr; }
  // One past the last byte. The sum cannot wrap, because ReadSections refuses a section whose
  // range does.
  std::uint64_t End() const { return Header.sh_addr + Header.sh_size; }
  bool HasContents() const { return Header.sh_type != SHT_NOBITS; }
};

// GroupSections allows one group for each of these, so an image has at most three groups.
enum class PERMISSION { Code, ReadOnly, ReadWrite };

std::string_view PermissionName(PERMISSION permission) {
  switch (permission) {
    case PERMISSION::Code: return "code";
    case PERMISSION::ReadOnly: return "read-only data";
    case PERMISSION::ReadWrite: return "writable data";
  }
  return "?";
}

// One PE section: a run of ELF sections of one permission, from the first one's address to the last one's end.
struct GROUP {
  PERMISSION Permission;
  std::uint64_t Start;
  // Includes the zero-filled tail, so it can lie far beyond InitializedEnd.
  std::uint64_t End;
  std::uint64_t InitializedEnd;  // end of the last section with file contents; beyond it the loader zero-fills
  // In address order, pointing into the vector that ReadSections returned.
  std::vector<const SECTION*> Sections;
  std::vector<std::uint8_t> Raw;  // Start .. AlignUp(InitializedEnd), as it goes into the PE file
};

// Offset is the image address of the 8 bytes to patch, not a file offset; Addend is the value they
// hold when the image is loaded at 0.
struct RELOCATION {
  std::uint64_t Offset;
  std::int64_t Addend;
};

ELF64_EHDR ReadFileHeader(const ELF_INPUT& input) {
  // The magic check needs four bytes, so a shorter file is turned away before it.
  if (input.Size() < sizeof ELF_MAGIC) Fail("truncated: " + Decimal(input.Size()) + " bytes is not an ELF file");
  ELF64_EHDR header{};
  // Copies as much of the header as the file has and leaves the rest zero, so the magic is judged
  // before the length. Ten bytes of text are reported as not ELF, while ten bytes that begin with
  // the magic are reported as truncated.
  std::memcpy(&header, input.Slice(0, std::min<std::uint64_t>(input.Size(), sizeof header)).data(),
              std::min<std::uint64_t>(input.Size(), sizeof header));
  if (std::memcmp(header.e_ident, ELF_MAGIC, sizeof ELF_MAGIC) != 0) Fail("not an ELF file (no ELF magic)");
  if (input.Size() < sizeof header) Fail("truncated: " + Decimal(input.Size()) + " bytes, shorter than an ELF header");
  // Class and data encoding fix the width and byte order of the later fields, so they are checked
  // before e_machine and e_type are used.
  if (header.e_ident[EI_CLASS] != ELFCLASS64) Fail("not a 64-bit ELF (class " + Decimal(header.e_ident[EI_CLASS]) + ")");
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) Fail("not a little-endian ELF (data encoding " + Decimal(header.e_ident[EI_DATA]) + ")");
  if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT) Fail("unknown ELF version");
  if (header.e_machine != EM_AARCH64) Fail("machine " + MachineName(header.e_machine) + " is not AArch64 (183)");
  switch (header.e_type) {
    // Shared libraries have this type too; the later checks for an interpreter and for DT_NEEDED
    // narrow it down.
    case ET_DYN: break;
    case ET_EXEC: Fail("ET_EXEC: not a position-independent executable; link with -pie");
    case ET_REL: Fail("ET_REL: a relocatable object, not a linked position-independent executable");
    default: Fail("ELF type " + Decimal(header.e_type) + " is not a position-independent executable (ET_DYN)");
  }
  if (header.e_ehsize < sizeof header) Fail("ELF header size " + Decimal(header.e_ehsize) + " is smaller than 64");
  return header;
}

// Returns segments of every accepted type, not just loaded ones, because ReadRelocations looks for
// PT_DYNAMIC in the same list.
std::vector<ELF64_PHDR> ReadSegments(const ELF_INPUT& input, const ELF64_EHDR& header) {
  if (header.e_phnum == 0) Fail("no program headers: not a linked executable");
  if (header.e_phentsize != sizeof(ELF64_PHDR)) Fail("program header entry size " + Decimal(header.e_phentsize) + " is not 56");
  // The count has 16 bits, so the table is at most 65535 * 56 = 3669960 bytes and the product
  // cannot overflow.
  input.Require(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(ELF64_PHDR), "program header table");
  std::vector<ELF64_PHDR> segments;
  for (std::uint64_t index = 0; index < header.e_phnum; ++index) {
    ELF64_PHDR segment = input.At<ELF64_PHDR>(header.e_phoff + index * sizeof(ELF64_PHDR));
    std::string what = "segment " + Decimal(index);
    if (segment.p_type == PT_INTERP) Fail("has an interpreter (PT_INTERP, " + what + "): not a static PIE; link with --no-dynamic-linker");
    if (segment.p_type == PT_TLS) Fail("has thread-local storage (PT_TLS, " + what + "), which a UEFI image cannot have");
    // ReadRelocations relies on this check when it walks the dynamic segment. A segment without
    // file bytes may carry any offset, so its offset is not looked at.
    if (segment.p_filesz != 0) input.Require(segment.p_offset, segment.p_filesz, what);
    if (segment.p_type == PT_LOAD) {
      if (segment.p_filesz > segment.p_memsz) Fail(what + " has more file bytes than memory bytes");
      // An unsigned sum smaller than one of its terms has overflowed.
      if (segment.p_vaddr + segment.p_memsz < segment.p_vaddr) Fail(what + " wraps around the address space");
    }
    segments.push_back(segment);
  }
  return segments;
}

std::vector<SECTION> ReadSections(const ELF_INPUT& input, const ELF64_EHDR& header) {
  // ELF also stores a count of 0 when there are too many sections for the 16-bit field, so such a
  // file is refused here as well.
  if (header.e_shoff == 0 || header.e_shnum == 0) Fail("no section headers, which are needed to group sections by permission");
  if (header.e_shentsize != sizeof(ELF64_SHDR)) Fail("section header entry size " + Decimal(header.e_shentsize) + " is not 64");
  input.Require(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(ELF64_SHDR), "section header table");
  if (header.e_shstrndx == SHN_XINDEX || header.e_shstrndx >= header.e_shnum) {
    Fail("section name table index " + Decimal(header.e_shstrndx) + " is not a section");
  }
  // Does no check of its own; the index must be below e_shnum, which the table check above covers.
  auto headerAt = [&](std::uint64_t index) { return input.At<ELF64_SHDR>(header.e_shoff + index * sizeof(ELF64_SHDR)); };
  ELF64_SHDR names = headerAt(header.e_shstrndx);
  if (names.sh_type != SHT_STRTAB) Fail("section name table (section " + Decimal(header.e_shstrndx) + ") is not a string table");
  input.Require(names.sh_offset, names.sh_size, "section name table");
  std::span<const std::uint8_t> nameBytes = input.Slice(names.sh_offset, names.sh_size);

  std::vector<SECTION> sections;
  for (std::uint64_t index = 0; index < header.e_shnum; ++index) {
    SECTION section{{}, headerAt(index)};
    std::uint64_t nameOffset = section.Header.sh_name;
    if (nameOffset >= nameBytes.size()) Fail("name of section " + Decimal(index) + " lies outside the section name table");
    // Searches only inside the name table, so a name without a terminator is an error and is not
    // read on into other file bytes. Section 0 goes through this too, so the table cannot be
    // empty.
    auto nameEnd = std::find(nameBytes.begin() + nameOffset, nameBytes.end(), 0);
    if (nameEnd == nameBytes.end()) Fail("name of section " + Decimal(index) + " is not terminated");
    section.Name.assign(nameBytes.begin() + nameOffset, nameEnd);
    const ELF64_SHDR& shdr = section.Header;
    std::string what = "section " + section.Name;
    // Refused by type, whatever the flags say, because the addresses packed in such a section
    // would otherwise go without relocation.
    if (shdr.sh_type == SHT_RELR || shdr.sh_type == SHT_ANDROID_RELR) {
      Fail("has packed RELR relocations (" + what + "), which PE base relocations cannot express; link with --pack-dyn-relocs=none");
    }
    if (shdr.sh_type == SHT_ANDROID_REL || shdr.sh_type == SHT_ANDROID_RELA) {
      Fail("has packed Android relocations (" + what + "); link with --pack-dyn-relocs=none");
    }
    if ((shdr.sh_flags & SHF_ALLOC) != 0 && (shdr.sh_flags & SHF_TLS) != 0) {
      Fail("has thread-local storage (" + what + "), which a UEFI image cannot have");
    }
    // FillGroups slices section contents without another check and depends on this one. SHT_NOBITS
    // and SHT_NULL sections are left out because they have no bytes in the file.
    if (shdr.sh_type != SHT_NOBITS && shdr.sh_type != SHT_NULL) input.Require(shdr.sh_offset, shdr.sh_size, what);
    if (shdr.sh_addr + shdr.sh_size < shdr.sh_addr) Fail(what + " wraps around the address space");
    // shdr refers into section, so neither may be used after this move.
    sections.push_back(std::move(section));
  }
  return sections;
}

// Finds the file bytes behind an address range through the loaded segments, as a dynamic loader would.
std::uint64_t FileOffsetOf(const std::vector<ELF64_PHDR>& segments, std::uint64_t address, std::uint64_t size,
                           const std::string& what) {
  for (const ELF64_PHDR& segment : segments) {
    if (segment.p_type != PT_LOAD || address < segment.p_vaddr) continue;
    std::uint64_t delta = address - segment.p_vaddr;
    // For a segment at address 0x1000 with file offset 0x400 and 0x200 file bytes, address 0x1100
    // and size 0x100 give delta 0x100 and offset 0x500. A size of 0x118 does not fit, and a range
    // that spans two segments is not pieced together.
    if (delta <= segment.p_filesz && size <= segment.p_filesz - delta) return segment.p_offset + delta;
  }
  Fail(what + " at " + Hex(address) + " (size " + Hex(size) + ") is not in the file part of a loaded segment");
}

void ReadRelocationTable(const ELF_INPUT& input, const std::vector<ELF64_PHDR>& segments, std::uint64_t address,
                         std::uint64_t size, const std::string& what, std::vector<RELOCATION>& relocations) {
  // Keeps the loop below on whole records, so its last read ends exactly at the end of the table.
  if (size % sizeof(ELF64_RELA) != 0) Fail(what + " size " + Hex(size) + " is not a multiple of 24 bytes");
  std::uint64_t offset = FileOffsetOf(segments, address, size, what);
  // ReadSegments does not check the offset of a segment without file bytes, so the range found is
  // checked again before it is read.
  input.Require(offset, size, what);
  for (std::uint64_t at = offset; at < offset + size; at += sizeof(ELF64_RELA)) {
    ELF64_RELA rela = input.At<ELF64_RELA>(at);
    std::uint32_t type = ElfRelocationType(rela.r_info);
    // These ask for no change, so they are dropped and do not count towards RelocationCount.
    if (type == R_AARCH64_NONE) continue;
    if (type != R_AARCH64_RELATIVE) {
      Fail("unsupported relocation " + RelocationTypeName(type) + " at " + Hex(rela.r_offset) +
           ": only R_AARCH64_RELATIVE can become a PE base relocation");
    }
    // This type takes its value from the base and the addend alone, so a symbol index means the
    // record is malformed.
    if (ElfRelocationSymbol(rela.r_info) != 0) Fail("R_AARCH64_RELATIVE at " + Hex(rela.r_offset) + " names a symbol");
    relocations.push_back({rela.r_offset, rela.r_addend});
  }
}

std::vector<RELOCATION> ReadRelocations(const ELF_INPUT& input, const std::vector<ELF64_PHDR>& segments,
                                        const std::vector<SECTION>& sections) {
  const ELF64_PHDR* dynamic = nullptr;
  for (const ELF64_PHDR& segment : segments) {
    if (segment.p_type != PT_DYNAMIC) continue;
    if (dynamic != nullptr) Fail("has more than one dynamic segment (PT_DYNAMIC)");
    dynamic = &segment;
  }
  // Having no dynamic segment is fine when there is nothing to relocate. If a loaded relocation
  // section exists, going on would produce an image whose pointers stay wrong after loading.
  if (dynamic == nullptr) {
    for (const SECTION& section : sections) {
      bool relocationTable = section.Header.sh_type == SHT_RELA || section.Header.sh_type == SHT_REL;
      if (relocationTable && (section.Header.sh_flags & SHF_ALLOC) != 0) {
        Fail("has dynamic relocations (section " + section.Name + ") but no dynamic segment (PT_DYNAMIC)");
      }
    }
    return {};
  }
  // Makes each read below a whole 16-byte entry inside the range that ReadSegments checked.
  if (dynamic->p_filesz % sizeof(ELF64_DYN) != 0) Fail("dynamic segment size " + Hex(dynamic->p_filesz) + " is not a multiple of 16 bytes");

  bool terminated = false;
  // The tags may come in any order, so the loop only records them and the combinations are judged
  // after it.
  bool haveRela = false, haveRelaSize = false, haveRelaEntry = false, haveJumpTable = false;
  std::uint64_t rela = 0, relaSize = 0, relaEntry = 0, jumpTable = 0, jumpTableSize = 0;
  // A jump table without a DT_PLTREL tag is taken to hold RELA records.
  std::uint64_t pltRelocationKind = DT_RELA;
  // Stops at DT_NULL, so entries after the terminator are not looked at. An empty segment skips
  // the loop and is reported as unterminated.
  for (std::uint64_t at = dynamic->p_offset; at < dynamic->p_offset + dynamic->p_filesz && !terminated; at += sizeof(ELF64_DYN)) {
    ELF64_DYN entry = input.At<ELF64_DYN>(at);
    switch (entry.d_tag) {
      case DT_NULL: terminated = true; break;
      case DT_NEEDED: Fail("needs a shared library (DT_NEEDED): a UEFI image cannot import from other images");
      // The value is an image address, which ReadRelocationTable later turns into a file offset.
      case DT_RELA: haveRela = true; rela = entry.d_val; break;
      case DT_RELASZ: haveRelaSize = true; relaSize = entry.d_val; break;
      case DT_RELAENT: haveRelaEntry = true; relaEntry = entry.d_val; break;
      case DT_JMPREL: haveJumpTable = true; jumpTable = entry.d_val; break;
      case DT_PLTRELSZ: jumpTableSize = entry.d_val; break;
      case DT_PLTREL: pltRelocationKind = entry.d_val; break;
      case DT_REL:
      case DT_RELSZ: Fail("has REL relocations (DT_REL); only RELA relocations are supported");
      case DT_RELR:
      case DT_RELRSZ:
      case DT_RELRENT:
      case DT_ANDROID_RELR:
      case DT_ANDROID_RELRSZ:
        Fail("has packed RELR relocations (DT_RELR), which PE base relocations cannot express; link with --pack-dyn-relocs=none");
      case DT_ANDROID_REL:
      case DT_ANDROID_RELSZ:
      case DT_ANDROID_RELA:
      case DT_ANDROID_RELASZ: Fail("has packed Android relocations (DT_ANDROID_REL/RELA); link with --pack-dyn-relocs=none");
      // These two are refused just for being present, while the array sizes below are refused only
      // when they are not 0, so empty arrays pass.
      case DT_INIT:
      case DT_FINI: Fail("has an initializer or finalizer function (DT_INIT/DT_FINI) that firmware never runs");
      case DT_INIT_ARRAYSZ:
      case DT_FINI_ARRAYSZ:
      case DT_PREINIT_ARRAYSZ:
        if (entry.d_val != 0) Fail("has global constructors or destructors (DT_INIT_ARRAY/DT_FINI_ARRAY) that firmware never runs");
        break;
      default: break;
    }
  }
  if (!terminated) Fail("dynamic table has no DT_NULL terminator");

  std::vector<RELOCATION> relocations;
  if (haveRela) {
    if (!haveRelaSize) Fail("dynamic table has DT_RELA without DT_RELASZ");
    // The reader steps by sizeof(ELF64_RELA), so any other entry size would make it misread the
    // records after the first.
    if (!haveRelaEntry || relaEntry != sizeof(ELF64_RELA)) Fail("dynamic table has no DT_RELAENT of 24 bytes");
    ReadRelocationTable(input, segments, rela, relaSize, "relocation table (DT_RELA)", relocations);
  } else if (relaSize != 0) {
    Fail("dynamic table has DT_RELASZ without DT_RELA");
  }
  // This table is read in addition to DT_RELA. If the two cover the same records, the duplicates
  // reach ApplyRelocations, which reports them as overlapping.
  if (haveJumpTable && jumpTableSize != 0) {
    if (pltRelocationKind != DT_RELA) Fail("PLT relocations (DT_JMPREL) are REL relocations; only RELA relocations are supported");
    ReadRelocationTable(input, segments, jumpTable, jumpTableSize, "PLT relocation table (DT_JMPREL)", relocations);
  }
  return relocations;
}

// The dynamic-linking metadata the linker script puts after the image; firmware never reads it, so it is left out.
bool IsLinkMetadata(const SECTION& section) {
  switch (section.Header.sh_type) {
    case SHT_DYNAMIC:
    case SHT_DYNSYM:
    case SHT_STRTAB:
    case SHT_HASH:
    case SHT_GNU_HASH:
    case SHT_RELA:
    case SHT_REL:
    case SHT_NOTE:
    case SHT_GNU_VERDEF:
    case SHT_GNU_VERNEED:
    case SHT_GNU_VERSYM: return true;
    default: return false;
  }
}

// The execute flag is tested first, so read-only code becomes Code and not ReadOnly. A section
// that is both writable and executable is refused because no permission here stands for it.
PERMISSION PermissionOf(const SECTION& section) {
  std::uint64_t flags = section.Header.sh_flags;
  if ((flags & SHF_EXECINSTR) != 0) {
    if ((flags & SHF_WRITE) != 0) Fail("section " + section.Name + " is both writable and executable");
    return PERMISSION::Code;
  }
  // Data that is read-only once relocated (const tables of pointers, the GOT): firmware applies the base
  // relocations before it protects the image, so these pages can stay read-only.
  if ((flags & SHF_WRITE) == 0 || section.Name == ".data.rel.ro") return PERMISSION::ReadOnly;
  return PERMISSION::ReadWrite;
}

std::vector<GROUP> GroupSections(const std::vector<SECTION>& sections, std::uint64_t entry) {
  std::vector<const SECTION*> image;
  for (const SECTION& section : sections) {
    bool loaded = (section.Header.sh_flags & SHF_ALLOC) != 0 && section.Header.sh_type != SHT_NULL;
    // Empty sections are dropped, so a stray one cannot split a group or fail the alignment check.
    if (loaded && section.Header.sh_size != 0) image.push_back(&section);
  }
  // Grouping needs address order. Only metadata after the last other section is dropped next;
  // metadata between image sections stays and is grouped by its flags, because the addresses
  // around it cannot move.
  std::stable_sort(image.begin(), image.end(), [](const SECTION* a, const SECTION* b) { return a->Start() < b->Start(); });
  while (!image.empty() && IsLinkMetadata(*image.back())) image.pop_back();
  if (image.empty()) Fail("has no loadable sections");
  // The last section has the highest end as long as none overlap, which the loop below makes sure
  // of. The limit also lets later code cast image addresses to the 32-bit fields of PE.
  if (image.back()->End() > MAX_IMAGE_SIZE) {
    Fail("section " + image.back()->Name + " ends at " + Hex(image.back()->End()) + ", beyond the 1 GiB an image may span");
  }

  std::vector<GROUP> groups;
  const SECTION* previous = nullptr;
  for (const SECTION* section : image) {
    // Ends are exclusive, so a section may start exactly where the previous one ends.
    if (previous != nullptr && section->Start() < previous->End()) {
      Fail("sections " + previous->Name + " and " + section->Name + " overlap");
    }
    previous = section;
    PERMISSION permission = PermissionOf(*section);
    if (groups.empty() || groups.back().Permission != permission) {
      // A permission that already has a group has come back after another one. Code at 0x1000,
      // read-only data at 0x3000 and code again at 0x5000 fails at the third section.
      for (const GROUP& group : groups) {
        if (group.Permission == permission) {
          Fail("sections are not grouped by permission: " + section->Name + " (" + std::string(PermissionName(permission)) +
               ") is apart from " + group.Sections.front()->Name + "; link with UefiImage.ld");
        }
      }
      // Testing the first section of a group is enough, since the later ones have higher
      // addresses.
      if (section->Start() < HEADER_SIZE) {
        Fail("section " + section->Name + " at " + Hex(section->Start()) + " lies in the header page below 0x1000; link with UefiImage.ld");
      }
      // Memory permissions apply to whole pages, so two groups must not share one.
      if (section->Start() % PAGE_SIZE != 0) {
        Fail("section " + section->Name + " at " + Hex(section->Start()) + " starts the " + std::string(PermissionName(permission)) +
             " but is not aligned to 4 KiB; link with UefiImage.ld");
      }
      groups.push_back({permission, section->Start(), section->Start(), section->Start(), {}, {}});
    }
    GROUP& group = groups.back();
    group.Sections.push_back(section);
    group.End = section->End();
    // With .data from 0x5000 to 0x5100 and .bss up to 0x7000, End becomes 0x7000 and
    // InitializedEnd stays 0x5100. If a section with contents follows a zero-filled one,
    // InitializedEnd moves past both and the zeros are stored in the file.
    if (section->HasContents()) group.InitializedEnd = section->End();
  }

  // Tests the sections and not the group, so an entry point in a gap between two code sections is
  // refused.
  bool entryInCode = std::any_of(image.begin(), image.end(), [&](const SECTION* section) {
    return PermissionOf(*section) == PERMISSION::Code && section->Start() <= entry && entry < section->End();
  });
  if (!entryInCode) Fail("entry point " + Hex(entry) + " is not inside a code section");
  return groups;
}

void FillGroups(const ELF_INPUT& input, std::vector<GROUP>& groups) {
  std::uint64_t rawTotal = 0;
  // The total is known before the first buffer is allocated, so an oversized image fails without
  // using the memory.
  for (const GROUP& group : groups) rawTotal += AlignUp(group.InitializedEnd - group.Start);
  if (rawTotal > MAX_RAW_SIZE) Fail("image data of " + Hex(rawTotal) + " bytes is more than the 256 MiB an image may hold");
  for (GROUP& group : groups) {
    // Starting from zeros gives the right contents for gaps, for zero-filled sections between
    // others and for the page padding. A group with no file contents gets an empty buffer.
    group.Raw.assign(AlignUp(group.InitializedEnd - group.Start), 0);
    for (const SECTION* section : group.Sections) {
      if (!section->HasContents()) continue;
      std::span<const std::uint8_t> contents = input.Slice(section->Header.sh_offset, section->Header.sh_size);
      std::copy(contents.begin(), contents.end(), group.Raw.begin() + (section->Start() - group.Start));
    }
  }
}

// Writes each relocation's value at image base 0 (the addend) so the loader only has to add its load address.
void ApplyRelocations(std::vector<RELOCATION>& relocations, std::vector<GROUP>& groups) {
  // Sorts the caller's vector in place; the overlap test below and the page blocks of
  // BuildBaseRelocations both depend on this order.
  std::sort(relocations.begin(), relocations.end(), [](const RELOCATION& a, const RELOCATION& b) { return a.Offset < b.Offset; });
  for (std::size_t index = 0; index < relocations.size(); ++index) {
    std::uint64_t offset = relocations[index].Offset;
    // Each patch covers 8 bytes, so 0x3000 and 0x3004 collide while 0x3000 and 0x3008 do not. Two
    // records for the same address also fail here.
    if (index > 0 && offset - relocations[index - 1].Offset < sizeof(std::uint64_t)) {
      Fail("relocations at " + Hex(relocations[index - 1].Offset) + " and " + Hex(offset) + " overlap");
    }
    // All 8 bytes must lie before InitializedEnd: with an end of 0x5100, offset 0x50F8 passes and
    // 0x50F9 fails. The subtraction comes after the comparison that keeps it from wrapping.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const GROUP& candidate) {
      return candidate.Start <= offset && offset < candidate.InitializedEnd &&
             sizeof(std::uint64_t) <= candidate.InitializedEnd - offset;
    });
    if (group == groups.end()) Fail("relocation at " + Hex(offset) + " does not patch initialized image data");
    // A negative addend keeps its two's complement bits, so adding the load address modulo 2^64
    // still gives the right result.
    std::uint64_t value = static_cast<std::uint64_t>(relocations[index].Addend);
    std::memcpy(group->Raw.data() + (offset - group->Start), &value, sizeof value);
  }
}

// The .reloc contents: one block per 4 KiB page, each padded to a multiple of 4 bytes with an ABSOLUTE entry.
std::vector<std::uint8_t> BuildBaseRelocations(const std::vector<RELOCATION>& relocations) {
  std::vector<std::uint8_t> table;
  std::size_t index = 0;
  // Each pass takes at least one relocation, so the loop ends. With unsorted input one page could
  // get several blocks.
  while (index < relocations.size()) {
    std::uint64_t page = relocations[index].Offset & ~(PAGE_SIZE - 1);
    std::vector<std::uint16_t> entries;
    for (; index < relocations.size() && (relocations[index].Offset & ~(PAGE_SIZE - 1)) == page; ++index) {
      // The top 4 bits hold the type and the low 12 the offset in the page: a relocation at 0x3008
      // becomes 0xA008 in the block for page 0x3000.
      entries.push_back(static_cast<std::uint16_t>(IMAGE_REL_BASED_DIR64 << 12 | (relocations[index].Offset & (PAGE_SIZE - 1))));
    }
    if (entries.size() % 2 != 0) entries.push_back(IMAGE_REL_BASED_ABSOLUTE << 12);
    // SizeOfBlock counts the header and the padding entry: three relocations give four entries and
    // 8 + 4 * 2 = 16 bytes.
    IMAGE_BASE_RELOCATION block{static_cast<std::uint32_t>(page),
                                static_cast<std::uint32_t>(sizeof(IMAGE_BASE_RELOCATION) + entries.size() * sizeof(std::uint16_t))};
    std::size_t at = table.size();
    table.resize(at + block.SizeOfBlock);
    std::memcpy(table.data() + at, &block, sizeof block);
    std::memcpy(table.data() + at + sizeof block, entries.data(), entries.size() * sizeof(std::uint16_t));
  }
  return table;
}

// One entry of the section table with the bytes that go into the file for it.
struct PE_SECTION {
  const char* Name;
  std::uint32_t VirtualAddress;
  // Size before any rounding; WritePe uses it as VirtualSize only for the last section.
  std::uint64_t NaturalSize;
  std::uint32_t Characteristics;
  // Borrowed from a group or from the relocation table, both of which outlive the call to WritePe.
  const std::vector<std::uint8_t>* Raw;
};

std::vector<std::uint8_t> WritePe(const std::vector<GROUP>& groups, const std::vector<std::uint8_t>& baseRelocations,
                                  std::uint64_t entry, std::uint16_t subsystem) {
  std::vector<PE_SECTION> pe;
  for (const GROUP& group : groups) {
    PE_SECTION section{nullptr, static_cast<std::uint32_t>(group.Start), group.End - group.Start, 0, &group.Raw};
    // A data group with an empty buffer is purely zero-filled and is marked so. Code is given its
    // own flag below whatever this says.
    std::uint32_t contents = group.Raw.empty() ? IMAGE_SCN_CNT_UNINITIALIZED_DATA : IMAGE_SCN_CNT_INITIALIZED_DATA;
    switch (group.Permission) {
      case PERMISSION::Code:
        section.Name = ".text";
        section.Characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
        break;
      case PERMISSION::ReadOnly:
        section.Name = ".rdata";
        section.Characteristics = contents | IMAGE_SCN_MEM_READ;
        break;
      case PERMISSION::ReadWrite:
        section.Name = ".data";
        section.Characteristics = contents | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;
        break;
    }
    pe.push_back(section);
  }
  // Uses the last group's End, not its InitializedEnd, so .reloc lies beyond the zero-filled data.
  // GroupSections does not return an empty list, so back() is valid.
  std::uint32_t relocationAddress = static_cast<std::uint32_t>(AlignUp(groups.back().End));
  if (!baseRelocations.empty()) {
    pe.push_back({".reloc", relocationAddress, baseRelocations.size(),
                  IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_DISCARDABLE, &baseRelocations});
  }

  constexpr std::uint32_t ntOffset = sizeof(IMAGE_DOS_HEADER);
  constexpr std::uint32_t sectionTableOffset = ntOffset + sizeof(IMAGE_NT_HEADERS64);
  // Four is the most there can be: one section per permission and .reloc. Another kind of section
  // must raise this number.
  static_assert(sectionTableOffset + 4 * sizeof(IMAGE_SECTION_HEADER) <= HEADER_SIZE);

  IMAGE_NT_HEADERS64 nt{};
  nt.Signature = IMAGE_NT_SIGNATURE;
  nt.FileHeader.Machine = IMAGE_FILE_MACHINE_ARM64;
  nt.FileHeader.NumberOfSections = static_cast<std::uint16_t>(pe.size());
  nt.FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
  // IMAGE_FILE_RELOCS_STRIPPED stays unset even when there is no .reloc, because the image can
  // still load anywhere and merely has nothing to patch.
  nt.FileHeader.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE;
  IMAGE_OPTIONAL_HEADER64& optional = nt.OptionalHeader;
  optional.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  optional.AddressOfEntryPoint = static_cast<std::uint32_t>(entry);
  // Must match the values ApplyRelocations stored, which are those for base 0; with another base
  // the loader would add the wrong difference.
  optional.ImageBase = 0;
  optional.SectionAlignment = PAGE_SIZE;
  optional.FileAlignment = PAGE_SIZE;
  optional.SizeOfHeaders = HEADER_SIZE;
  optional.Subsystem = subsystem;
  // Code is never written and data never executed, so firmware may map the sections with these permissions.
  optional.DllCharacteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  optional.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  if (!baseRelocations.empty()) {
    // Gives the exact table size, not the size rounded to a page, because a loader walks blocks up
    // to this size and would take the zero padding for a block.
    optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {relocationAddress, static_cast<std::uint32_t>(baseRelocations.size())};
  }

  std::vector<IMAGE_SECTION_HEADER> table;
  std::uint64_t fileOffset = HEADER_SIZE;
  for (std::size_t index = 0; index < pe.size(); ++index) {
    const PE_SECTION& section = pe[index];
    IMAGE_SECTION_HEADER header{};
    // Fills the rest of the 8-byte field with zeros; the field needs no terminator when a name
    // uses all 8.
    std::strncpy(reinterpret_cast<char*>(header.Name), section.Name, sizeof header.Name);
    header.VirtualAddress = section.VirtualAddress;
    // Each section reaches up to the next one, so the sections cover the image without holes.
    std::uint64_t virtualSize = index + 1 < pe.size() ? pe[index + 1].VirtualAddress - section.VirtualAddress : section.NaturalSize;
    // With .text at 0x1000 and the next section at 0x4000 this is 0x3000, even if the code itself
    // is only 0x1234 bytes long.
    header.VirtualSize = static_cast<std::uint32_t>(virtualSize);
    // Group buffers are whole pages already, so the rounding changes only .reloc: a 16-byte table
    // takes 0x1000 bytes in the file.
    header.SizeOfRawData = static_cast<std::uint32_t>(AlignUp(section.Raw->size()));
    // A section without raw data gets 0 and does not move fileOffset, so the next section takes
    // the place it would have had.
    header.PointerToRawData = header.SizeOfRawData == 0 ? 0 : static_cast<std::uint32_t>(fileOffset);
    header.Characteristics = section.Characteristics;
    fileOffset += header.SizeOfRawData;
    table.push_back(header);

    std::uint64_t pages = AlignUp(virtualSize);
    if ((section.Characteristics & IMAGE_SCN_CNT_CODE) != 0) {
      optional.SizeOfCode += header.SizeOfRawData;
      if (optional.BaseOfCode == 0) optional.BaseOfCode = section.VirtualAddress;
    } else {
      optional.SizeOfInitializedData += header.SizeOfRawData;
    }
    // Counts the pages the loader fills with zeros, for writable sections only: 0x2000 of memory
    // with 0x1000 of raw data adds 0x1000. Gaps after code or read-only data are not counted.
    if (pages > header.SizeOfRawData && (section.Characteristics & IMAGE_SCN_MEM_WRITE) != 0) {
      optional.SizeOfUninitializedData += static_cast<std::uint32_t>(pages - header.SizeOfRawData);
    }
    // Overwritten in each pass. Sections are in address order, so the last one sets the final
    // size, rounded to a page.
    optional.SizeOfImage = static_cast<std::uint32_t>(AlignUp(section.VirtualAddress + virtualSize));
  }

  // fileOffset now equals the whole file size. Starting from zeros supplies the padding after the
  // headers and after .reloc.
  std::vector<std::uint8_t> file(fileOffset, 0);
  IMAGE_DOS_HEADER dos{};
  dos.e_magic = IMAGE_DOS_SIGNATURE;
  dos.e_lfanew = ntOffset;
  std::memcpy(file.data(), &dos, sizeof dos);
  std::memcpy(file.data() + ntOffset, &nt, sizeof nt);
  std::memcpy(file.data() + sectionTableOffset, table.data(), table.size() * sizeof(IMAGE_SECTION_HEADER));
  for (std::size_t index = 0; index < pe.size(); ++index) {
    // For an empty buffer the target is offset 0, but nothing is copied, so the headers stay
    // intact.
    std::copy(pe[index].Raw->begin(), pe[index].Raw->end(), file.begin() + table[index].PointerToRawData);
  }
  return file;
}

}  // namespace

// The result holds either an image or an error text. The subsystem is checked before the input, so
// a wrong one is reported even for a file that is not ELF.
CONVERSION_RESULT ConvertElfToPe(std::span<const std::uint8_t> elf, std::uint16_t subsystem) {
  CONVERSION_RESULT result;
  if (subsystem != IMAGE_SUBSYSTEM_EFI_APPLICATION && subsystem != IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    result.Error = "subsystem " + Decimal(subsystem) + " is neither 10 (EFI application) nor 11 (EFI boot-service driver)";
    return result;
  }
  try {
    ELF_INPUT input(elf);
    ELF64_EHDR header = ReadFileHeader(input);
    std::vector<ELF64_PHDR> segments = ReadSegments(input, header);
    std::vector<SECTION> sections = ReadSections(input, header);
    std::vector<RELOCATION> relocations = ReadRelocations(input, segments, sections);
    std::vector<GROUP> groups = GroupSections(sections, header.e_entry);
    FillGroups(input, groups);
    ApplyRelocations(relocations, groups);
    // The relocation table is built only after ApplyRelocations has sorted the list. It is a
    // temporary that lives until WritePe returns, which is as long as WritePe's pointer to it is
    // used.
    result.Image = WritePe(groups, BuildBaseRelocations(relocations), header.e_entry, subsystem);
    // Counts patched addresses, so the padding entries in .reloc are not included.
    result.RelocationCount = relocations.size();
  } catch (const CONVERSION_ERROR& error) {
    result.Error = error.Problem;
  } catch (const std::bad_alloc&) {
    result.Error = "out of memory";
  }
  if (!result.Error.empty()) result.Image.clear();
  return result;
}

}  // namespace elftope
