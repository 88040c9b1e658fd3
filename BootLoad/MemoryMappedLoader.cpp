// The memory-mapped row: a copy of the memory range that a memory-mapped node names.
#include "BootLoad/Loaders.h"
#include "Support/DevicePath.h"
#include "Support/Memory.h"
#include "Support/Unaligned.h"

namespace {

// The minimum length covers both address fields, so the load can read them from a node that passes
// here without another length check.
const EFI_DEVICE_PATH_PROTOCOL* MemoryMappedNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return NodeOfKind(node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH));
}

}  // namespace

bool MemoryMappedLoaderIsSupported(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                   const EFI_DEVICE_PATH_PROTOCOL* remainingPath) {
  (void)handle;
  return MemoryMappedNode(devicePath) != nullptr || MemoryMappedNode(remainingPath) != nullptr;
}

EFI_STATUS MemoryMappedLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE handle,
                                  const EFI_DEVICE_PATH_PROTOCOL* remainingPath, EFI_ALLOCATE_TYPE type,
                                  EFI_PHYSICAL_ADDRESS* address, UINTN* size) {
  (void)handle;
  // The remaining path is looked at first; the whole path is only the fallback when the remainder
  // does not start with a memory-mapped node.
  const EFI_DEVICE_PATH_PROTOCOL* node = MemoryMappedNode(remainingPath);
  if (node == nullptr) node = MemoryMappedNode(devicePath);
  if (node == nullptr) return EFI_UNSUPPORTED;
  const auto* range = reinterpret_cast<const MEMMAP_DEVICE_PATH*>(node);
  // Nodes are packed back to back in a path, so the two addresses may be misaligned.
  UINT64 start = ReadUnaligned64(&range->StartingAddress);
  UINT64 end = ReadUnaligned64(&range->EndingAddress);
  // An end at or below the start names no bytes (and end - start would wrap).
  if (end <= start) return EFI_INVALID_PARAMETER;
  // The byte at the end address is not counted: 0x1000 to 0x3000 gives 0x2000 bytes.
  UINTN rangeSize = end - start;
  // A local copy carries the requested address in and the allocated one out, so *address stays
  // unchanged on failure.
  EFI_PHYSICAL_ADDRESS pages = *address;
  EFI_STATUS status = LoaderAllocatePages(type, rangeSize, true, &pages);
  if (EFI_ERROR(status)) return status;
  MemCopy(reinterpret_cast<VOID*>(static_cast<UINTN>(pages)), reinterpret_cast<const VOID*>(static_cast<UINTN>(start)),
          rangeSize);
  *address = pages;
  *size = rangeSize;
  return EFI_SUCCESS;
}
