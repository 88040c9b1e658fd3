// The host platform's variable file: the input is the file. What FileProblem accepts must load into a
// platform without a throw, and what it refuses must be refused by the load too; the file is never changed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "Platform/Host/Platform.h"
#include "Platform/Host/Variables.h"

namespace {

// The input's file, removed when the fuzzer ends.
struct INPUT_FILE {
  std::string Path = "/tmp/variable-file-fuzz-" + std::to_string(getpid());
  ~INPUT_FILE() {
    std::remove(Path.c_str());
    std::remove((Path + ".new").c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const INPUT_FILE input;
  const std::string& file = input.Path;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  std::string problem = host::VariableService::FileProblem(file);
  host::PLATFORM_OPTIONS options;
  options.VariableFile = file;
  bool loaded = false;
  try {
    host::Platform platform(options);
    loaded = true;
    for (const host::VARIABLE& variable : platform.Variables().All()) {
      if ((variable.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  if (loaded != problem.empty()) std::abort();
  std::ifstream in(file, std::ios::binary);
  if (std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) != bytes) std::abort();
  return 0;
}
