// HII package bytes for tests and fuzzers: a strings package in the form the host database exports (one
// UCS-2 block per string, the end block) and a package list around packages.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "Uefi/Hii.h"

namespace host {

inline std::vector<UINT8> HiiStringsPackage(const std::string& language, const std::vector<std::u16string>& strings) {
  std::vector<UINT8> bytes(46, 0);
  bytes.insert(bytes.end(), language.begin(), language.end());
  bytes.push_back(0);
  const UINT32 headerSize = static_cast<UINT32>(bytes.size());
  std::memcpy(bytes.data() + 4, &headerSize, 4);
  std::memcpy(bytes.data() + 8, &headerSize, 4);
  bytes[44] = 1;  // the language's name: string 1
  for (const auto& text : strings) {
    bytes.push_back(0x14);  // a UCS-2 string block
    for (CHAR16 character : text) {
      bytes.push_back(static_cast<UINT8>(character));
      bytes.push_back(static_cast<UINT8>(character >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
  }
  bytes.push_back(0);  // the end block
  const UINT32 word = static_cast<UINT32>(bytes.size()) | UINT32{EFI_HII_PACKAGE_STRINGS} << 24;
  std::memcpy(bytes.data(), &word, 4);
  return bytes;
}

inline std::vector<UINT8> HiiPackageList(const EFI_GUID& guid, const std::vector<std::vector<UINT8>>& packages) {
  std::vector<UINT8> bytes(20, 0);
  std::memcpy(bytes.data(), &guid, sizeof(guid));
  for (const auto& package : packages) bytes.insert(bytes.end(), package.begin(), package.end());
  bytes.insert(bytes.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  const UINT32 total = static_cast<UINT32>(bytes.size());
  std::memcpy(bytes.data() + 16, &total, 4);
  return bytes;
}

}  // namespace host
