// The ElfToPe command: ElfToPe --subsystem <10|11> <in.elf> <out.efi>; on any error it names the problem and leaves
// no output file behind.
#include "ElfToPe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace {

constexpr std::string_view USAGE = "usage: ElfToPe --subsystem <10|11> <in.elf> <out.efi>\n"
                                   "  10: EFI application, 11: EFI boot-service driver\n";

// Returns 2 so a caller can tell a bad command line from a failed conversion, which exits with 1.
// It runs before any file is touched, so an existing output survives.
int Usage(std::string_view problem) {
  std::cerr << "ElfToPe: " << problem << "\n" << USAGE;
  return 2;
}

// Replaces whatever bytes held and sets problem only when returning false. An empty file reads
// successfully as an empty vector, leaving ConvertElfToPe to judge it.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    problem = "cannot read";
    return false;
  }
  return true;
}

// Writes beside the destination and renames, so a reader never sees a partly written image.
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& problem) {
  // The temporary sits in the destination's directory, so the rename stays within one filesystem,
  // and the process ID keeps concurrent runs from sharing a name.
  std::string temporary = path + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing here flushes the last buffered bytes while the stream state can still be tested.
    // Left to the destructor, a full disk at that point would go unreported and a truncated file
    // would be renamed into place.
    if (out) out.close();
    if (!out) {
      problem = std::string("cannot write: ") + std::strerror(errno);
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    problem = "cannot rename " + temporary + ": " + error.message();
    // Reusing error is harmless because problem already holds the rename's message.
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The count of 5 includes the program name, and it is tested first so that argv[1] is read only
  // when present.
  if (argc != 5 || std::string_view(argv[1]) != "--subsystem") return Usage("expected --subsystem <10|11> <in.elf> <out.efi>");
  std::string_view subsystemText = argv[2];
  if (subsystemText != "10" && subsystemText != "11") return Usage("subsystem must be 10 or 11, not '" + std::string(subsystemText) + "'");
  // Only the two accepted strings get this far, so anything other than "10" is "11".
  std::uint16_t subsystem = subsystemText == "10" ? 10 : 11;
  std::string input = argv[3];
  std::string output = argv[4];

  // A failed conversion also removes an image left from an earlier run, so no stale image passes for this one.
  auto fail = [&](const std::string& file, const std::string& problem) {
    // Removing a file that does not exist is no error, and any other removal failure is dropped so
    // that the original problem is the one reported.
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    std::cerr << "ElfToPe: " << file << ": " << problem << "\n";
    return 1;
  };

  std::vector<std::uint8_t> elf;
  std::string problem;
  if (!ReadFile(input, elf, problem)) return fail(input, problem);
  elftope::CONVERSION_RESULT result = elftope::ConvertElfToPe(elf, subsystem);
  if (!result.Succeeded()) return fail(input, result.Error);
  if (!WriteFile(output, result.Image, problem)) return fail(output, problem);
  return 0;
}
