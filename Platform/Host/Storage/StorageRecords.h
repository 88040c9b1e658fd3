// The records behind the storage's protocols: each protocol is the first member of its record (or of a
// small record that points at its owner), so an entry function recovers the record from This.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "Platform/Host/Storage/Storage.h"

namespace host {

struct Storage::FILE_SYSTEM {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  Storage* Owner = nullptr;
  std::string Folder;
  FILE_SYSTEM_OPTIONS Options;
  std::vector<UINT8> DevicePath;
};

struct Storage::OPEN_FILE {
  EFI_FILE_PROTOCOL Protocol;
  Storage* Owner = nullptr;
  FILE_SYSTEM* System = nullptr;
  std::vector<std::string> Components;  // below the volume's folder
  std::string Name;
  bool Directory = false;
  std::vector<UINT8> Contents;                                     // a file's bytes
  std::vector<std::tuple<std::string, UINT64, bool>> Entries;      // a directory's: name, size, directory
  UINT64 Position = 0;                                             // byte, or entry for a directory
};

template <typename PROTOCOL, typename OWNER>
struct BOUND_PROTOCOL {
  PROTOCOL Protocol;
  OWNER* Owner;
};

}  // namespace host
