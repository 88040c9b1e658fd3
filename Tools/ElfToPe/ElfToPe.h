// The ELF-to-PE conversion: turns the static AArch64 PIE that ld.lld links with UefiImage.ld into a PE32+ UEFI image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace elftope {

// What a conversion produced: the PE32+ file, or the reason the ELF cannot become one.
struct CONVERSION_RESULT {
  std::vector<std::uint8_t> Image;  // the PE32+ file; empty when Error is set
  std::string Error;                // names the problem; empty on success
  std::size_t RelocationCount = 0;  // IMAGE_REL_BASED_DIR64 entries written to .reloc

  bool Succeeded() const { return Error.empty(); }
};

// Converts the ELF bytes to a PE32+ image of the given subsystem (10: EFI application, 11: EFI boot-service
// driver). Every input is bounds-checked: a malformed or unconvertible file yields an Error, never a crash.
CONVERSION_RESULT ConvertElfToPe(std::span<const std::uint8_t> elf, std::uint16_t subsystem);

}  // namespace elftope
