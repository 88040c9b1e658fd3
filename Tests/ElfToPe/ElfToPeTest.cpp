// ElfToPe on a real AArch64 fixture: the PE headers as llvm-readobj shows them, the image mapped at two bases by a
// small PE loader, the refusal of malformed or unconvertible ELF files, and the linker script's constructor check.
#include "ElfFormat.h"
#include "ElfToPe.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace elftope;
namespace fs = std::filesystem;
using BYTES = std::vector<std::uint8_t>;

// Takes the stream from start to end in binary mode. An unreadable path throws instead of yielding
// an empty vector, while a file that exists but is empty gives an empty vector.
BYTES ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return BYTES(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const BYTES& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Catches a failed open as well as a failed write, since a stream that did not open stays in its
  // failed state through write().
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct COMMAND_RESULT {
  int ExitCode;
  std::string Output;  // stdout and stderr
};

// The command goes through the shell, so callers must quote paths that may hold spaces. The pipe
// is drained until fread returns 0 and only then closed; a child with more output than the pipe
// can hold would otherwise never finish.
COMMAND_RESULT RunCommand(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  int status = pclose(pipe);
  // Death by signal is folded into the exit code the way shells report it: signal 11 becomes 139
  // and signal 6 becomes 134. Tests that demand exactly 1 or 2 therefore also fail when the tool
  // crashes.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

// Single quotes keep spaces and shell characters literal. The path itself must not contain a
// single quote, which would end the quoting early.
std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// A directory of its own for each test (CTest runs the tests in parallel), removed afterwards.
class SCRATCH_DIRECTORY {
 public:
  // Must run while a test is active, because current_test_info() is null outside one and the name
  // is built from it. The directory is emptied first, so files left under the same test name and
  // process id cannot leak into this run.
  SCRATCH_DIRECTORY() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    Path = fs::temp_directory_path() /
           ("ElfToPeTests." + std::string(test->test_suite_name()) + "." + test->name() + "." + std::to_string(getpid()));
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~SCRATCH_DIRECTORY() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would terminate the whole test program.
    std::error_code ignored;
    fs::remove_all(Path, ignored);
  }
  fs::path Path;
};

// Only builds the command line; RunCommand executes it. The subsystem number is passed on
// unchecked, so refusing a bad value is left to the tool.
std::string Convert(int subsystem, const fs::path& in, const fs::path& out) {
  return std::string(ELF_TO_PE) + " --subsystem " + std::to_string(subsystem) + " " + Quote(in) + " " + Quote(out);
}

// ---- What the LLVM tools say about the fixture ELF: entry, symbols, RELATIVE relocations.

struct ELF_FACTS {
  std::uint64_t Entry = 0;
  std::map<std::string, std::uint64_t> Symbols;
  // Keyed by offset, so its keys can be compared directly with the set of slots that LoadPe
  // patched.
  std::map<std::uint64_t, std::uint64_t> Relative;  // offset -> addend
};

// Recognizes rows of the llvm-readelf text by their word count and marker words, which gives the
// tests a reading of the ELF that does not depend on the converter. A failing tool throws, so that
// empty facts are never mistaken for an empty file.
ELF_FACTS ReadElfFacts(const fs::path& elf) {
  COMMAND_RESULT result = RunCommand(std::string(LLVM_READELF) + " --file-headers --relocs --symbols " + Quote(elf));
  if (result.ExitCode != 0) throw std::runtime_error("llvm-readelf failed: " + result.Output);
  ELF_FACTS facts;
  std::istringstream lines(result.Output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (line.find("Entry point address:") != std::string::npos) facts.Entry = std::stoull(words.back(), nullptr, 16);
    // A RELATIVE relocation names no symbol, so its row has just four words: offset, info, type
    // and addend. The numbers are hexadecimal without a prefix: a row with offset 3010 and addend
    // 2000 is stored as Relative[0x3010] = 0x2000.
    if (words.size() == 4 && words[2] == "R_AARCH64_RELATIVE") {
      facts.Relative[std::stoull(words[0], nullptr, 16)] = std::stoull(words[3], nullptr, 16);
    }
    // A named symbol has eight words: number with a colon, value, size, type, binding, visibility,
    // section index and name. The column heading also has eight and ends its first word in a
    // colon, so it is excluded by name; parsing its second word as a number would throw. Unnamed
    // symbols have seven words and drop out.
    if (words.size() == 8 && words[0] != "Num:" && words[0].back() == ':' && words[3] != "SECTION") {
      facts.Symbols[words[7]] = std::stoull(words[1], nullptr, 16);
    }
  }
  return facts;
}

// ---- What llvm-readobj says about the PE image.

struct PE_SECTION_FACTS {
  std::string Name;
  std::uint64_t VirtualSize = 0, VirtualAddress = 0, RawDataSize = 0, PointerToRawData = 0;
};

struct PE_FACTS {
  std::map<std::string, std::string> Fields;  // first occurrence of each "Key: value" outside the section table
  std::vector<PE_SECTION_FACTS> Sections;
  std::size_t Dir64 = 0, OtherRelocations = 0, Imports = 0;
  // The complete tool output, for things printed without a "Key: value" form, such as the
  // characteristics flags.
  std::string Text;

  // Base 0 accepts both decimal and 0x-prefixed values, as the tool prints some of each. A missing
  // key throws from at(), so an absent header field cannot pass as zero.
  std::uint64_t Number(const std::string& key) const { return std::stoull(Fields.at(key), nullptr, 0); }
};

// Reads the llvm-readobj text line by line with one piece of state, inSections, which decides
// whether a key describes the image or the section being read.
PE_FACTS ReadPeFacts(const fs::path& efi) {
  COMMAND_RESULT result = RunCommand(std::string(LLVM_READOBJ) + " --file-headers --sections --coff-basereloc --coff-imports " + Quote(efi));
  if (result.ExitCode != 0) throw std::runtime_error("llvm-readobj failed: " + result.Output);
  PE_FACTS facts;
  facts.Text = result.Output;
  std::istringstream lines(result.Output);
  bool inSections = false;
  for (std::string line; std::getline(lines, line);) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::string trimmed = line.substr(start);
    // Section keys repeat for each section, so between these two markers they go into Sections
    // instead of Fields. This relies on the tool printing the section table before the base
    // relocations.
    if (trimmed == "Sections [") inSections = true;
    if (trimmed == "BaseReloc [") inSections = false;
    if (trimmed.rfind("Import {", 0) == 0 || trimmed.rfind("DelayImport {", 0) == 0) ++facts.Imports;
    // ABSOLUTE entries only pad a relocation block and are counted nowhere. Every other type that
    // is not DIR64 raises OtherRelocations, which the header test requires to be zero.
    if (trimmed == "Type: DIR64") ++facts.Dir64;
    else if (trimmed.rfind("Type: ", 0) == 0 && trimmed != "Type: ABSOLUTE") ++facts.OtherRelocations;
    std::size_t colon = trimmed.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = trimmed.substr(0, colon), value = trimmed.substr(colon + 2);
    if (!inSections) {
      facts.Fields.emplace(key, value);
      continue;
    }
    // The tool prints the name followed by its raw bytes in parentheses, so the text is cut at the
    // first space. Each Name line starts a new record, and the number lines after it fill that
    // record through back().
    if (key == "Name") facts.Sections.push_back({value.substr(0, value.find(' '))});
    // Lines that come before the first Name have no record to go into, and back() on an empty
    // vector is undefined.
    if (facts.Sections.empty()) continue;
    PE_SECTION_FACTS& section = facts.Sections.back();
    if (key == "VirtualSize") section.VirtualSize = std::stoull(value, nullptr, 0);
    if (key == "VirtualAddress") section.VirtualAddress = std::stoull(value, nullptr, 0);
    if (key == "RawDataSize") section.RawDataSize = std::stoull(value, nullptr, 0);
    if (key == "PointerToRawData") section.PointerToRawData = std::stoull(value, nullptr, 0);
  }
  return facts;
}

// ---- A small PE loader, as firmware does it: map the sections, then apply the base relocations.

template <typename T>
T Get(const BYTES& bytes, std::uint64_t offset) {
  // The offset is compared first so that the subtraction cannot wrap. With 100 bytes and offset
  // 96, an 8-byte read is refused because only 4 bytes remain. Adding offset and size instead
  // could overflow for huge offsets.
  if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) throw std::runtime_error("read outside the buffer at " + std::to_string(offset));
  T value;
  // Copying avoids unaligned access, since file offsets need not suit T. The bytes are taken in
  // host order, so a little-endian host is assumed for the ELF and PE fields.
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Counterpart of Get with the same bounds rule: it overwrites bytes in place and never grows the
// buffer.
template <typename T>
void Put(BYTES& bytes, std::uint64_t offset, T value) {
  if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) throw std::runtime_error("write outside the buffer at " + std::to_string(offset));
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

struct LOADED_IMAGE {
  BYTES Memory;  // the image as mapped at Base, indexed by RVA
  std::set<std::uint64_t> Patched;  // RVAs of the DIR64 slots
  std::uint64_t Base;
  // An RVA as stored in the header; Base has not been added.
  std::uint32_t Entry;
};

// Headers and sections are copied first, because the relocation blocks are then read from the
// mapped memory and not from the file. Malformed input throws, which gtest reports as a failure of
// the running test.
LOADED_IMAGE LoadPe(const BYTES& file, std::uint64_t base) {
  if (Get<std::uint16_t>(file, 0) != 0x5A4D) throw std::runtime_error("no MZ signature");
  // The DOS header keeps the file offset of the PE signature at 0x3C.
  std::uint32_t nt = Get<std::uint32_t>(file, 0x3C);
  if (Get<std::uint32_t>(file, nt) != 0x00004550) throw std::runtime_error("no PE signature");
  // The 20-byte COFF header follows the 4-byte signature: its section count is at 4 + 2 = 6, its
  // optional header size at 4 + 16 = 20, and the optional header itself begins at 4 + 20 = 24.
  std::uint16_t sectionCount = Get<std::uint16_t>(file, nt + 6);
  std::uint16_t optionalSize = Get<std::uint16_t>(file, nt + 20);
  std::uint64_t optional = nt + 24;
  if (Get<std::uint16_t>(file, optional) != 0x20B) throw std::runtime_error("not PE32+");
  std::uint64_t imageBase = Get<std::uint64_t>(file, optional + 24);
  // Offset 56 is SizeOfImage and offset 16 the entry point. The buffer starts out as zeros, so
  // gaps between sections and the tail of a section without file data read as zero with no further
  // step.
  LOADED_IMAGE image{BYTES(Get<std::uint32_t>(file, optional + 56), 0), {}, base, Get<std::uint32_t>(file, optional + 16)};
  std::uint32_t headerSize = Get<std::uint32_t>(file, optional + 60);
  std::copy(file.begin(), file.begin() + headerSize, image.Memory.begin());
  for (std::uint64_t index = 0; index < sectionCount; ++index) {
    // Section headers are 40 bytes each and start where the optional header ends, which is taken
    // from its declared size and not from a constant.
    std::uint64_t header = optional + optionalSize + index * 40;
    std::uint32_t virtualSize = Get<std::uint32_t>(file, header + 8), rva = Get<std::uint32_t>(file, header + 12);
    std::uint32_t rawSize = Get<std::uint32_t>(file, header + 16), rawPointer = Get<std::uint32_t>(file, header + 20);
    // Widened to 64 bits before the addition, since two 32-bit values could wrap and slip under
    // the limit.
    if (std::uint64_t{rva} + virtualSize > image.Memory.size()) throw std::runtime_error("section beyond SizeOfImage");
    // Raw data may be longer than the section because of file alignment, or shorter because of
    // bss. With a virtual size of 0x2345 and a raw size of 0x1000, 0x1000 bytes are copied and the
    // other 0x1345 stay zero.
    std::uint32_t copied = std::min(virtualSize, rawSize);
    if (std::uint64_t{rawPointer} + copied > file.size()) throw std::runtime_error("section data beyond the file");
    std::copy(file.begin() + rawPointer, file.begin() + rawPointer + copied, image.Memory.begin() + rva);
  }
  // In PE32+ the data directories start at offset 112 and take 8 bytes each; number 5 is the base
  // relocation table, with its RVA first and its size 4 bytes later. A size of zero skips the loop
  // below.
  std::uint32_t relocations = Get<std::uint32_t>(file, optional + 112 + 5 * 8);
  std::uint32_t relocationsSize = Get<std::uint32_t>(file, optional + 112 + 5 * 8 + 4);
  for (std::uint64_t block = relocations; block < std::uint64_t{relocations} + relocationsSize;) {
    std::uint32_t page = Get<std::uint32_t>(image.Memory, block);
    std::uint32_t blockSize = Get<std::uint32_t>(image.Memory, block + 4);
    // A size below 8 cannot even hold the block's own header, and a size of zero would keep the
    // outer loop on the same block forever.
    if (blockSize < 8 || blockSize % 4 != 0) throw std::runtime_error("bad base-relocation block size " + std::to_string(blockSize));
    for (std::uint64_t entry = block + 8; entry < block + blockSize; entry += 2) {
      std::uint16_t value = Get<std::uint16_t>(image.Memory, entry);
      // The top 4 bits hold the type and the low 12 the offset in the page. For page 0x3000, the
      // entry 0xA018 means type 10 at slot 0x3018.
      if (value >> 12 == 0) continue;  // ABSOLUTE: padding
      if (value >> 12 != 10) throw std::runtime_error("base relocation type " + std::to_string(value >> 12) + " is not DIR64");
      std::uint64_t slot = page + (value & 0xFFF);
      // The difference is unsigned, so a base below imageBase works too through wraparound.
      Put<std::uint64_t>(image.Memory, slot, Get<std::uint64_t>(image.Memory, slot) + (base - imageBase));
      // A slot listed twice appears once here but has had the difference added twice, so it shows
      // up as a wrong pointer value and not as a wrong set.
      image.Patched.insert(slot);
    }
    block += blockSize;
  }
  return image;
}

// ---- The converted fixture.

class ElfToPeImage : public testing::Test {
 protected:
  void SetUp() override {
    Elf = ReadBytes(FIXTURE_ELF);
    Facts = ReadElfFacts(FIXTURE_ELF);
  }

  // Success must be silent as well as exit with 0. Each call overwrites the same Fixture.efi,
  // which stays in Scratch for callers that want to inspect the file itself. If no file was
  // produced, ReadBytes throws.
  BYTES ConvertFixture(int subsystem) {
    fs::path efi = Scratch.Path / "Fixture.efi";
    COMMAND_RESULT result = RunCommand(Convert(subsystem, FIXTURE_ELF, efi));
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_EQ(result.Output, "");
    return ReadBytes(efi);
  }

  // Throws for an unknown name, where indexing the map would quietly add the symbol at address 0.
  std::uint64_t Symbol(const std::string& name) const {
    auto found = Facts.Symbols.find(name);
    if (found == Facts.Symbols.end()) throw std::runtime_error("fixture has no symbol " + name);
    return found->second;
  }

  // Constructed with the fixture object, at which point gtest has already set the current test
  // that the directory is named after.
  SCRATCH_DIRECTORY Scratch;
  BYTES Elf;
  ELF_FACTS Facts;
};

TEST_F(ElfToPeImage, HeadersDescribeAnArm64EfiImageWithBaseRelocationsAndNoImports) {
  // Without this, the relocation counts below could match trivially at zero.
  ASSERT_GT(Facts.Relative.size(), 10u) << "the fixture should carry relocations";
  const std::pair<int, const char*> subsystems[] = {{10, "IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA)"},
                                                    {11, "IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)"}};
  for (auto [subsystem, subsystemText] : subsystems) {
    SCOPED_TRACE("subsystem " + std::to_string(subsystem));
    // The returned bytes are not needed; the call matters for its own expectations and for the
    // file that ReadPeFacts reads next.
    ConvertFixture(subsystem);
    PE_FACTS pe = ReadPeFacts(Scratch.Path / "Fixture.efi");
    EXPECT_EQ(pe.Fields["Format"], "COFF-ARM64");
    EXPECT_EQ(pe.Fields["Machine"], "IMAGE_FILE_MACHINE_ARM64 (0xAA64)");
    EXPECT_EQ(pe.Fields["Magic"], "0x20B");
    EXPECT_EQ(pe.Fields["Subsystem"], subsystemText);
    // A stripped image could not be moved from its preferred base, so the flag must be absent
    // although ImageBase is 0.
    EXPECT_EQ(pe.Text.find("RELOCS_STRIPPED"), std::string::npos);
    EXPECT_NE(pe.Text.find("IMAGE_FILE_EXECUTABLE_IMAGE"), std::string::npos);
    // With a base of 0, an RVA equals the ELF address. The comparisons of PE fields with ELF
    // symbols and addends throughout these tests depend on that.
    EXPECT_EQ(pe.Number("ImageBase"), 0u);
    EXPECT_EQ(pe.Number("SectionAlignment"), 4096u);
    EXPECT_EQ(pe.Number("FileAlignment"), 4096u);
    EXPECT_EQ(pe.Number("SizeOfHeaders"), 4096u);
    EXPECT_EQ(pe.Number("AddressOfEntryPoint"), Facts.Entry);
    // Checked against the symbol as well, because the ELF header alone would also agree if the
    // fixture had been linked with some other entry.
    EXPECT_EQ(pe.Number("AddressOfEntryPoint"), Symbol("FixtureEntry"));

    std::vector<std::string> names;
    for (const PE_SECTION_FACTS& section : pe.Sections) {
      names.push_back(section.Name);
      EXPECT_EQ(section.VirtualAddress % 4096, 0u) << section.Name;
      EXPECT_EQ(section.PointerToRawData % 4096, 0u) << section.Name;
      EXPECT_EQ(section.RawDataSize % 4096, 0u) << section.Name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{".text", ".rdata", ".data", ".reloc"}));
    // Fatal, unlike the name check before it, because the code below indexes the sections and
    // takes the last one.
    ASSERT_EQ(pe.Sections.size(), 4u);
    // Each section must end at or before the start of the next, which proves both ascending order
    // and no overlap.
    for (std::size_t index = 1; index < pe.Sections.size(); ++index) {
      EXPECT_LE(pe.Sections[index - 1].VirtualAddress + pe.Sections[index - 1].VirtualSize, pe.Sections[index].VirtualAddress);
    }
    const PE_SECTION_FACTS& last = pe.Sections.back();
    // Rounds the end of the last section up to a whole page: an end of 0x6234 gives 0x7000, and
    // 0x7000 stays as it is.
    EXPECT_EQ(pe.Number("SizeOfImage"), (last.VirtualAddress + last.VirtualSize + 4095) / 4096 * 4096);
    // bss lies in .data beyond its file bytes: the loader zero-fills it.
    EXPECT_GE(pe.Sections[2].VirtualAddress + pe.Sections[2].VirtualSize, Symbol("Scratch") + 8192);

    EXPECT_EQ(pe.Number("BaseRelocationTableRVA"), last.VirtualAddress);
    // Dir64 counts printed entries, so a slot emitted twice would make the numbers differ.
    EXPECT_EQ(pe.Dir64, Facts.Relative.size());
    EXPECT_EQ(pe.OtherRelocations, 0u);
    EXPECT_EQ(pe.Imports, 0u);
    EXPECT_EQ(pe.Number("ImportTableRVA"), 0u);
  }
}

// Maps one image twice and compares the copies byte by byte, so a missed pointer, a patch too many
// and a wrong value each fail.
TEST_F(ElfToPeImage, LoadingAtTwoBasesMovesEveryRelocatedPointerByTheBaseDifference) {
  BYTES pe = ConvertFixture(11);
  // Both bases are page-aligned. The second does not fit in 32 bits, so a pointer cut to its low
  // half would be noticed.
  constexpr std::uint64_t firstBase = 0x40000000, secondBase = 0x7F1234567000;
  LOADED_IMAGE first = LoadPe(pe, firstBase), second = LoadPe(pe, secondBase);

  std::set<std::uint64_t> elfOffsets;
  for (auto [offset, addend] : Facts.Relative) elfOffsets.insert(offset);
  // Fatal because the walk below looks up each patched slot with at(), which would throw for a
  // slot the ELF does not list.
  ASSERT_EQ(first.Patched, elfOffsets) << "the DIR64 slots must be exactly the ELF's R_AARCH64_RELATIVE targets";
  ASSERT_EQ(first.Memory.size(), second.Memory.size());

  // A patched slot is compared as one 8-byte pointer and skipped whole; anything else advances by
  // a single byte and must be the same in both copies.
  for (std::uint64_t rva = 0; rva < first.Memory.size();) {
    if (first.Patched.count(rva) != 0) {
      std::uint64_t firstValue = Get<std::uint64_t>(first.Memory, rva), secondValue = Get<std::uint64_t>(second.Memory, rva);
      EXPECT_EQ(secondValue - firstValue, secondBase - firstBase) << "pointer at RVA " << std::hex << rva;
      // Taking off the base must leave the ELF addend, since the image base is 0 and sections keep
      // their ELF addresses.
      EXPECT_EQ(firstValue - firstBase, Facts.Relative.at(rva)) << "pointer at RVA " << std::hex << rva;
      rva += 8;
      continue;
    }
    ASSERT_EQ(first.Memory[rva], second.Memory[rva]) << "unrelocated byte at RVA " << std::hex << rva;
    ++rva;
  }
}

TEST_F(ElfToPeImage, MappedImageHoldsTheElfContentsAndPointersReachTheirTargets) {
  BYTES pe = ConvertFixture(10);
  constexpr std::uint64_t base = 0x8000000000;
  LOADED_IMAGE image = LoadPe(pe, base);

  // Every byte of the image's ELF sections sits at its ELF address, except the relocated slots; bss is zero.
  std::set<std::uint64_t> patchedBytes;
  // A slot covers 8 bytes: the one at 0x3010 excludes 0x3010 to 0x3017 from the plain comparison,
  // as those hold addend plus base after loading.
  for (std::uint64_t slot : image.Patched) {
    for (std::uint64_t at = slot; at < slot + 8; ++at) patchedBytes.insert(at);
  }
  ELF64_EHDR header = Get<ELF64_EHDR>(Elf, 0);
  for (std::uint64_t index = 0; index < header.e_shnum; ++index) {
    ELF64_SHDR section = Get<ELF64_SHDR>(Elf, header.e_shoff + index * sizeof(ELF64_SHDR));
    // Loaded sections of other types, such as the relocation table or the dynamic table, are not
    // compared; only program data and bss must appear in the image.
    bool imageData = (section.sh_flags & SHF_ALLOC) != 0 && (section.sh_type == SHT_PROGBITS || section.sh_type == SHT_NOBITS);
    if (!imageData) continue;
    for (std::uint64_t at = 0; at < section.sh_size; ++at) {
      std::uint64_t rva = section.sh_addr + at;
      if (patchedBytes.count(rva) != 0) continue;
      // A NOBITS section has no bytes in the file, so its sh_offset must not be used for a read.
      std::uint8_t expected = section.sh_type == SHT_NOBITS ? 0 : Elf[section.sh_offset + at];
      ASSERT_EQ(image.Memory.at(rva), expected) << "byte at RVA " << std::hex << rva;
    }
  }

  // Takes the load base off again, so the result is an RVA that can be compared with a symbol
  // value or used as an index into Memory.
  auto pointerAt = [&](std::uint64_t rva) { return Get<std::uint64_t>(image.Memory, rva) - base; };
  std::uint64_t dataTable = Symbol("DataTable"), constTable = Symbol("ConstTable"), spread = Symbol("Spread");
  EXPECT_EQ(pointerAt(dataTable + 0), Symbol("Greeting"));
  EXPECT_EQ(pointerAt(dataTable + 8), Symbol("Square"));
  EXPECT_EQ(pointerAt(dataTable + 16), Symbol("Answer"));
  EXPECT_EQ(pointerAt(dataTable + 32), Symbol("Twice"));
  EXPECT_EQ(Get<std::uint64_t>(image.Memory, dataTable + 40), 0u) << "a null pointer is not relocated";
  EXPECT_EQ(pointerAt(constTable + 24), Symbol("Greeting"));
  EXPECT_EQ(pointerAt(constTable + 32), Symbol("Twice"));
  EXPECT_EQ(pointerAt(constTable + 40), Symbol("Answer"));
  EXPECT_EQ(pointerAt(spread), Symbol("Answer"));
  // This slot lies 4112 bytes after the one at spread, so the two are always in different 4 KiB
  // pages and need separate relocation blocks. Its target is 16 bytes into Scratch, which shows
  // that an offset within a symbol is kept.
  EXPECT_EQ(pointerAt(spread + 8 + 4104), Symbol("Scratch") + 16);
  // Follows the relocated pointer to the data behind it; the two string checks below do the same
  // for text.
  EXPECT_EQ(Get<std::int32_t>(image.Memory, pointerAt(dataTable + 16)), 42);
  EXPECT_STREQ(reinterpret_cast<const char*>(&image.Memory.at(pointerAt(dataTable + 0))), "velinet");
  EXPECT_STREQ(reinterpret_cast<const char*>(&image.Memory.at(pointerAt(constTable + 0))), "square");
  EXPECT_EQ(image.Entry, Symbol("FixtureEntry"));
}

// ---- Refusals: mutations of the good fixture, each named and each expected to leave no file behind.

std::uint64_t SegmentHeader(const BYTES& elf, std::uint32_t type) {
  ELF64_EHDR header = Get<ELF64_EHDR>(elf, 0);
  for (std::uint64_t index = 0; index < header.e_phnum; ++index) {
    std::uint64_t at = header.e_phoff + index * sizeof(ELF64_PHDR);
    // Returns the file offset of the first matching header, not a copy of it, so that a mutation
    // can overwrite fields in place.
    if (Get<ELF64_PHDR>(elf, at).p_type == type) return at;
  }
  throw std::runtime_error("fixture has no segment of type " + std::to_string(type));
}

std::uint64_t SectionHeader(const BYTES& elf, const std::string& name) {
  ELF64_EHDR header = Get<ELF64_EHDR>(elf, 0);
  ELF64_SHDR names = Get<ELF64_SHDR>(elf, header.e_shoff + header.e_shstrndx * sizeof(ELF64_SHDR));
  for (std::uint64_t index = 0; index < header.e_shnum; ++index) {
    std::uint64_t at = header.e_shoff + index * sizeof(ELF64_SHDR);
    // sh_name is an offset into the section name table: with that table at 0x5000, a value of 7
    // points to the string at 0x5007.
    if (reinterpret_cast<const char*>(&elf.at(names.sh_offset + Get<ELF64_SHDR>(elf, at).sh_name)) == name) return at;
  }
  throw std::runtime_error("fixture has no section " + name);
}

// Finds the first entry with the tag inside the dynamic segment's file bytes and returns its file
// offset. Asking for DT_NULL yields the terminator, which one refusal case overwrites.
std::uint64_t DynamicEntry(const BYTES& elf, std::int64_t tag) {
  ELF64_PHDR dynamic = Get<ELF64_PHDR>(elf, SegmentHeader(elf, PT_DYNAMIC));
  for (std::uint64_t at = dynamic.p_offset; at < dynamic.p_offset + dynamic.p_filesz; at += sizeof(ELF64_DYN)) {
    if (Get<ELF64_DYN>(elf, at).d_tag == tag) return at;
  }
  throw std::runtime_error("fixture has no dynamic tag " + std::to_string(tag));
}

// File offset of the first record in .rela.dyn. Changing this one record is enough for the
// relocation cases, as a single bad entry must refuse the whole file.
std::uint64_t FirstRelocation(const BYTES& elf) { return Get<ELF64_SHDR>(elf, SectionHeader(elf, ".rela.dyn")).sh_offset; }

// Callers spell out T because it sets how many bytes are written. It must match the width of the
// field, or neighbouring bytes change or part of the old value remains.
template <typename T>
void PutField(BYTES& elf, std::uint64_t recordAt, std::size_t fieldOffset, T value) {
  Put<T>(elf, recordAt + fieldOffset, value);
}

// r_info holds the symbol index in its high 32 bits and the type in its low 32. Writing the type
// as a 64-bit value also clears the index: type 257 gives 0x101.
void SetRelocationType(BYTES& elf, std::uint32_t type) {
  PutField<std::uint64_t>(elf, FirstRelocation(elf), offsetof(ELF64_RELA, r_info), type);
}

struct REFUSAL {
  const char* Name;
  // Edits the caller's copy in place and may also shorten or clear it.
  std::function<void(BYTES&)> Mutate;
  std::string Expected;  // part of the error text that names the problem
};

TEST(ElfToPeRefusal, RefusesMalformedOrUnconvertibleElfNamingTheProblemAndLeavingNoOutput) {
  const BYTES good = ReadBytes(FIXTURE_ELF);
  const ELF64_EHDR header = Get<ELF64_EHDR>(good, 0);
  // Lets one case cut the file 10 bytes into the section header table, wherever the linker placed
  // it.
  const std::uint64_t shoff = header.e_shoff;
  // Most cases change one field so that the file differs from a good one in just that respect. To
  // add a record without moving anything, an existing one is relabelled: PT_GNU_STACK becomes
  // PT_INTERP, and DT_DEBUG becomes DT_NEEDED, DT_RELR or DT_REL. Truncation lengths select the
  // structure that breaks: 40 bytes is less than the 64-byte ELF header, while 100 leaves that
  // header whole.
  const REFUSAL cases[] = {
      {"not an ELF file", [](BYTES& e) { e[1] = 'X'; }, "not an ELF file"},
      {"32-bit ELF", [](BYTES& e) { e[EI_CLASS] = 1; }, "not a 64-bit ELF"},
      {"big-endian ELF", [](BYTES& e) { e[EI_DATA] = 2; }, "not a little-endian ELF"},
      {"x86-64 machine", [](BYTES& e) { PutField<std::uint16_t>(e, 0, offsetof(ELF64_EHDR, e_machine), EM_X86_64); }, "machine x86-64 (62) is not AArch64"},
      {"32-bit ARM machine", [](BYTES& e) { PutField<std::uint16_t>(e, 0, offsetof(ELF64_EHDR, e_machine), EM_ARM); }, "is not AArch64"},
      {"ET_EXEC", [](BYTES& e) { PutField<std::uint16_t>(e, 0, offsetof(ELF64_EHDR, e_type), ET_EXEC); }, "ET_EXEC: not a position-independent executable"},
      {"ET_REL", [](BYTES& e) { PutField<std::uint16_t>(e, 0, offsetof(ELF64_EHDR, e_type), ET_REL); }, "ET_REL"},
      {"empty file", [](BYTES& e) { e.clear(); }, "truncated"},
      {"truncated in the ELF header", [](BYTES& e) { e.resize(40); }, "shorter than an ELF header"},
      {"truncated in the program headers", [](BYTES& e) { e.resize(100); }, "program header table"},
      {"truncated in the code", [](BYTES& e) { e.resize(0x1040); }, "segment 0"},
      {"truncated in the section headers", [=](BYTES& e) { e.resize(shoff + 10); }, "section header table"},
      {"truncated by one byte", [](BYTES& e) { e.pop_back(); }, "runs past the end of the file"},
      {"program header count beyond the file", [](BYTES& e) { PutField<std::uint16_t>(e, 0, offsetof(ELF64_EHDR, e_phnum), 0xFFFF); }, "program header table"},
      {"segment outside the file", [](BYTES& e) { PutField<std::uint64_t>(e, SegmentHeader(e, PT_LOAD), offsetof(ELF64_PHDR, p_offset), 0x10000000); }, "segment 0 (offset 0x10000000"},
      {"section outside the file", [](BYTES& e) { PutField<std::uint64_t>(e, SectionHeader(e, ".text"), offsetof(ELF64_SHDR, sh_offset), 0x7FFFFFFFFFFFFFFF); }, "section .text (offset 0x7fffffffffffffff"},
      {"interpreter segment", [](BYTES& e) { PutField<std::uint32_t>(e, SegmentHeader(e, 0x6474E551 /* PT_GNU_STACK */), 0, PT_INTERP); }, "interpreter (PT_INTERP"},
      {"needed library", [](BYTES& e) { PutField<std::int64_t>(e, DynamicEntry(e, 21 /* DT_DEBUG */), 0, DT_NEEDED); }, "DT_NEEDED"},
      {"RELR dynamic tag", [](BYTES& e) { PutField<std::int64_t>(e, DynamicEntry(e, 21 /* DT_DEBUG */), 0, DT_RELR); }, "packed RELR relocations (DT_RELR)"},
      {"RELR section", [](BYTES& e) { PutField<std::uint32_t>(e, SectionHeader(e, ".rela.dyn"), offsetof(ELF64_SHDR, sh_type), SHT_RELR); }, "packed RELR relocations (section .rela.dyn)"},
      {"REL relocations", [](BYTES& e) { PutField<std::int64_t>(e, DynamicEntry(e, 21 /* DT_DEBUG */), 0, DT_REL); }, "REL relocations (DT_REL)"},
      {"ABS64 relocation", [](BYTES& e) { SetRelocationType(e, R_AARCH64_ABS64); }, "R_AARCH64_ABS64 (257)"},
      {"GLOB_DAT relocation", [](BYTES& e) { SetRelocationType(e, R_AARCH64_GLOB_DAT); }, "R_AARCH64_GLOB_DAT (1025)"},
      {"JUMP_SLOT relocation", [](BYTES& e) { SetRelocationType(e, R_AARCH64_JUMP_SLOT); }, "R_AARCH64_JUMP_SLOT (1026)"},
      {"relocation outside the image", [](BYTES& e) { PutField<std::uint64_t>(e, FirstRelocation(e), offsetof(ELF64_RELA, r_offset), 0x7FFF0000); }, "relocation at 0x7fff0000 does not patch initialized image data"},
      {"relocation in bss", [](BYTES& e) { PutField<std::uint64_t>(e, FirstRelocation(e), offsetof(ELF64_RELA, r_offset), Get<ELF64_SHDR>(e, SectionHeader(e, ".bss")).sh_addr); }, "does not patch initialized image data"},
      {"relocation table outside the segments", [](BYTES& e) { PutField<std::uint64_t>(e, DynamicEntry(e, DT_RELA), offsetof(ELF64_DYN, d_val), 0x7FFF0000); }, "relocation table (DT_RELA) at 0x7fff0000"},
      {"dynamic table without terminator", [](BYTES& e) { PutField<std::int64_t>(e, DynamicEntry(e, DT_NULL), 0, 21 /* DT_DEBUG */); }, "no DT_NULL terminator"},
      {"global constructors", [](BYTES& e) { PutField<std::uint64_t>(e, DynamicEntry(e, DT_INIT_ARRAYSZ), offsetof(ELF64_DYN, d_val), 8); }, "global constructors or destructors"},
      {"thread-local storage", [](BYTES& e) { PutField<std::uint64_t>(e, SectionHeader(e, ".data"), offsetof(ELF64_SHDR, sh_flags), SHF_ALLOC | SHF_WRITE | SHF_TLS); }, "thread-local storage (section .data)"},
      {"writable code", [](BYTES& e) { PutField<std::uint64_t>(e, SectionHeader(e, ".text"), offsetof(ELF64_SHDR, sh_flags), SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR); }, "section .text is both writable and executable"},
      {"permissions not grouped", [](BYTES& e) { PutField<std::uint64_t>(e, SectionHeader(e, ".rodata"), offsetof(ELF64_SHDR, sh_flags), SHF_ALLOC | SHF_WRITE); }, "not grouped by permission"},
      {"section in the header page", [](BYTES& e) { PutField<std::uint64_t>(e, SectionHeader(e, ".text"), offsetof(ELF64_SHDR, sh_addr), 0); }, "lies in the header page"},
      {"unaligned section", [](BYTES& e) { PutField<std::uint64_t>(e, SectionHeader(e, ".rodata"), offsetof(ELF64_SHDR, sh_addr), 0x2010); }, "not aligned to 4 KiB"},
      {"entry outside the code", [](BYTES& e) { PutField<std::uint64_t>(e, 0, offsetof(ELF64_EHDR, e_entry), 0x2000); }, "entry point 0x2000 is not inside a code section"},
      {"section beyond 1 GiB", [](BYTES& e) { PutField<std::uint64_t>(e, SectionHeader(e, ".bss"), offsetof(ELF64_SHDR, sh_size), 0x100000000); }, "beyond the 1 GiB"},
  };

  for (const REFUSAL& refusal : cases) {
    SCOPED_TRACE(refusal.Name);
    // Declared inside the loop, so each case starts with an empty directory; the previous one, at
    // the same path, is removed at the end of its iteration.
    SCRATCH_DIRECTORY scratch;
    BYTES elf = good;
    refusal.Mutate(elf);
    fs::path in = scratch.Path / "in.elf", out = scratch.Path / "out.efi";
    WriteBytes(in, elf);
    WriteBytes(out, BYTES{'s', 't', 'a', 'l', 'e'});  // an image left by an earlier run must not survive a failure
    COMMAND_RESULT result = RunCommand(Convert(11, in, out));
    // Exactly 1: a crash gives 128 or more, and a rejected command line gives 2.
    EXPECT_EQ(result.ExitCode, 1) << result.Output;
    // rfind with position 0 matches only at the start, so nothing may be printed ahead of the tool
    // name and the input path.
    EXPECT_EQ(result.Output.rfind("ElfToPe: " + in.string() + ": ", 0), 0u) << result.Output;
    EXPECT_NE(result.Output.find(refusal.Expected), std::string::npos) << result.Output;
    // Lists whatever is left instead of testing for out.efi alone, so a temporary file of any name
    // is caught too.
    std::vector<fs::path> left{fs::directory_iterator(scratch.Path), fs::directory_iterator()};
    EXPECT_EQ(left, std::vector<fs::path>{in}) << "the output and any temporary file must be gone";
  }
}

TEST(ElfToPeRefusal, RejectsBadArgumentsWithUsage) {
  SCRATCH_DIRECTORY scratch;
  fs::path out = scratch.Path / "out.efi";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(ELF_TO_PE), "usage: ElfToPe --subsystem <10|11> <in.elf> <out.efi>"},
      {std::string(ELF_TO_PE) + " --subsystem 12 " + FIXTURE_ELF + " " + Quote(out), "subsystem must be 10 or 11"},
      {std::string(ELF_TO_PE) + " --machine 11 " + FIXTURE_ELF + " " + Quote(out), "usage:"},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    COMMAND_RESULT result = RunCommand(command);
    // Bad arguments exit with 2, which keeps them apart from the 1 used for an input that cannot
    // be converted.
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_NE(result.Output.find(expected), std::string::npos) << result.Output;
    EXPECT_FALSE(fs::exists(out));
  }
  // The arguments are well formed here, so a missing input counts as a failed conversion, with
  // exit code 1 and the path in the message.
  fs::path missing = scratch.Path / "missing.elf";
  COMMAND_RESULT result = RunCommand(Convert(10, missing, out));
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Output.find("ElfToPe: " + missing.string() + ": cannot open"), std::string::npos) << result.Output;
  EXPECT_FALSE(fs::exists(out));
}

// ---- The conversion over bytes: no input crashes it (run under AddressSanitizer and UBSan).

TEST(ElfToPeConversion, RefusesEveryTruncationOfAGoodImage) {
  const BYTES good = ReadBytes(FIXTURE_ELF);
  // Calls the conversion directly instead of starting the tool, so thousands of inputs stay
  // affordable and a sanitizer in this process sees each one.
  CONVERSION_RESULT whole = ConvertElfToPe(good, 11);
  // The whole file must convert first; otherwise the refusals below would prove nothing about
  // truncation.
  ASSERT_TRUE(whole.Succeeded()) << whole.Error;
  // Runs from an empty input up to a file that lacks only its last byte.
  for (std::size_t length = 0; length < good.size(); ++length) {
    CONVERSION_RESULT result = ConvertElfToPe(std::span(good).first(length), 11);
    ASSERT_FALSE(result.Succeeded()) << "truncated to " << length << " bytes";
    ASSERT_TRUE(result.Image.empty());
  }
}

TEST(ElfToPeConversion, SurvivesCorruptionOfEveryHeaderAndTableByte) {
  const BYTES good = ReadBytes(FIXTURE_ELF);
  const ELF64_EHDR header = Get<ELF64_EHDR>(good, 0);
  // Half-open ranges of file offsets. The first covers the ELF header and the program headers
  // together, the second the section headers; the dynamic table and the relocation records are
  // added below.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
      {0, header.e_phoff + header.e_phnum * sizeof(ELF64_PHDR)},
      {header.e_shoff, header.e_shoff + header.e_shnum * sizeof(ELF64_SHDR)}};
  ELF64_PHDR dynamic = Get<ELF64_PHDR>(good, SegmentHeader(good, PT_DYNAMIC));
  ranges.push_back({dynamic.p_offset, dynamic.p_offset + dynamic.p_filesz});
  ELF64_SHDR relocations = Get<ELF64_SHDR>(good, SectionHeader(good, ".rela.dyn"));
  ranges.push_back({relocations.sh_offset, relocations.sh_offset + relocations.sh_size});

  std::size_t refused = 0;
  for (auto [begin, end] : ranges) {
    for (std::uint64_t at = begin; at < end; ++at) {
      // All bits clear, all bits set, only the top bit set, and the lowest bit flipped: 0x40 is
      // tried as 0x00, 0xFF, 0x80 and 0x41. The first three may equal the original byte, and some
      // fields do not matter to the conversion, so success is a valid outcome.
      for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}, std::uint8_t(good[at] ^ 0x01)}) {
        BYTES elf = good;
        elf[at] = value;
        CONVERSION_RESULT result = ConvertElfToPe(elf, 10);
        // Success and an error text must exclude each other: a refusal has to say why, and a
        // success must not carry a message.
        ASSERT_NE(result.Succeeded(), !result.Error.empty());
        if (result.Succeeded()) {
          // Even the smallest image contains the 4096-byte header page.
          ASSERT_GE(result.Image.size(), 4096u) << "byte " << at << " set to " << int(value);
        } else {
          ++refused;
        }
      }
    }
  }
  // Guards against a conversion that accepts everything, which the checks in the loop would not
  // notice.
  EXPECT_GT(refused, 0u);
}

// ---- The linker script.

TEST(UefiImageLinkerScript, LinkFailsWhenImageCodeHasGlobalConstructors) {
  SCRATCH_DIRECTORY scratch;
  fs::path elf = scratch.Path / "Constructor.elf";
  // Names the entry function that the object defines, so the link has a valid entry and is not
  // refused for lacking one.
  COMMAND_RESULT result = RunCommand(std::string(IMAGE_LINK_COMMAND) + " -e ConstructorEntry " + CONSTRUCTOR_OBJECT + " -o " + Quote(elf));
  EXPECT_NE(result.ExitCode, 0) << result.Output;
  // The exit code alone is not enough, since a missing object or a bad option would also fail the
  // link; the text ties the failure to the script's own check.
  EXPECT_NE(result.Output.find("image code has global constructors or destructors"), std::string::npos) << result.Output;
}

}  // namespace
