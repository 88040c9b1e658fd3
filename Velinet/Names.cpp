// The driver's and its controllers' names: the controller-name table that the component-name protocols
// build on demand, freed when a service is torn down.
#include "Velinet/Names.h"

#include "Support/Debug.h"
#include "Support/NameTable.h"

namespace {

constinit NAME_TABLE_ENTRY* mControllerNameTable = nullptr;

}  // namespace

void ControllerNameTableRelease() {
  if (mControllerNameTable == nullptr) return;
  EFI_STATUS status = NameTableFree(mControllerNameTable);
  ASSERT_EFI_ERROR(status);  // a table of ours frees
  mControllerNameTable = nullptr;
}
