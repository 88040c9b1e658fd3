// The driver's and its controllers' names: the controller-name table that the component-name protocols
// build on demand, freed when a service is torn down.
#include "Velinet/Names.h"

#include "Support/NameTable.h"

namespace {

constinit NAME_TABLE_ENTRY* mControllerNameTable = nullptr;

}  // namespace

void ControllerNameTableRelease() {
  if (mControllerNameTable == nullptr) return;
  NameTableFree(mControllerNameTable);
  mControllerNameTable = nullptr;
}
