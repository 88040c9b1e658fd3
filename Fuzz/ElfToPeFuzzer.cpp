// Fuzzes ElfToPe's conversion: any input is an error with a reason or a PE32+ image, never a crash, and an
// image starts with the DOS header whose e_lfanew points at the PE signature inside it.
//
// Input: the ELF file; its size's lowest bit picks the subsystem (10 application, 11 boot-service driver).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ElfToPe.h"
#include "PeFormat.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::uint16_t subsystem =
      (size & 1) != 0 ? elftope::IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER : elftope::IMAGE_SUBSYSTEM_EFI_APPLICATION;
  elftope::CONVERSION_RESULT result = elftope::ConvertElfToPe(std::span<const std::uint8_t>(data, size), subsystem);
  if (!result.Succeeded()) {
    if (!result.Image.empty()) Fail("an error came with an image");
    return 0;
  }
  const std::vector<std::uint8_t>& image = result.Image;
  if (image.size() < sizeof(elftope::IMAGE_DOS_HEADER)) Fail("an image shorter than its DOS header");
  elftope::IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, image.data(), sizeof(dos));
  if (dos.e_magic != elftope::IMAGE_DOS_SIGNATURE) Fail("an image without MZ");
  if (dos.e_lfanew > image.size() || image.size() - dos.e_lfanew < sizeof(std::uint32_t)) {
    Fail("e_lfanew points outside the image");
  }
  std::uint32_t signature = 0;
  std::memcpy(&signature, image.data() + dos.e_lfanew, sizeof(signature));
  if (signature != elftope::IMAGE_NT_SIGNATURE) Fail("no PE signature at e_lfanew");
  return 0;
}
