// UEFI variables of the host platform, optionally backed by a file so that non-volatile variables outlive
// a host program's run.
#pragma once

#include <string>
#include <vector>

#include "Uefi/SystemTable.h"

namespace host {

class Platform;

struct VARIABLE {
  std::u16string Name;
  EFI_GUID Guid = {};
  UINT32 Attributes = 0;
  std::vector<UINT8> Data;
};

class VariableService {
 public:
  static constexpr UINTN MaximumVariableSize = 64 * 1024;       // name and data of one variable
  static constexpr UINTN MaximumStorageSize = 1024 * 1024;      // all non-volatile variables together
  static constexpr size_t MaximumNameCharacters = 1024;

  // Loads the file when one is named and exists; throws std::runtime_error when it is not a variable file,
  // so that a damaged store is reported instead of overwritten.
  VariableService(Platform& platform, std::string file);

  // Runtime services.
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);
  EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                         const VOID* data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                               UINT64* maximumSize);

  // The platform's side.
  const std::vector<VARIABLE>& All() const { return variables_; }
  const VARIABLE* Find(std::u16string_view name, const EFI_GUID& guid) const;
  void Set(std::u16string_view name, const EFI_GUID& guid, UINT32 attributes, std::vector<UINT8> data);

 private:
  bool Visible(const VARIABLE& variable) const;
  UINTN NonVolatileBytes() const;
  void Load();
  void Save() const;

  Platform& platform_;
  std::string file_;
  std::vector<VARIABLE> variables_;  // in creation order, which GetNextVariableName follows
};

}  // namespace host
