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

  // Loads the file when one is named and exists (an empty file is a new store); throws std::runtime_error
  // with FileProblem's text when it is not a variable file, so that a damaged store is reported instead of
  // overwritten. A program taking the file from its user asks FileProblem first.
  VariableService(Platform& platform, std::string file);

  // What keeps file from serving as the store, in words ("is a directory", "is damaged (...)", "cannot be
  // written in /x: Permission denied"); empty when it can: a sound store, an empty file, or no file yet in a
  // directory where one can be written. Nothing is changed.
  static std::string FileProblem(const std::string& file);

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
  // Why the last write of the file failed (the change was not made: SetVariable said EFI_DEVICE_ERROR);
  // empty when every write succeeded.
  const std::string& SaveError() const { return saveError_; }

 private:
  bool Visible(const VARIABLE& variable) const;
  UINTN NonVolatileBytes() const;
  void Load();
  bool Save();

  Platform& platform_;
  std::string file_;
  std::vector<VARIABLE> variables_;  // in creation order, which GetNextVariableName follows
  std::string saveError_;
};

}  // namespace host
