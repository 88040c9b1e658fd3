// Connecting the drivers along a device path, and connecting every controller.
#include "BootLoad/Connect.h"

#include "BootLoad/Loaders.h"
#include "BootLoad/Settings.h"
#include "Support/DevicePath.h"
#include "Support/Library.h"
#include "Support/Memory.h"

namespace {

bool StartsWithMemoryMappedNode(const EFI_DEVICE_PATH_PROTOCOL* path) {
  return NodeOfKind(path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH)) != nullptr;
}

struct CONNECT_RESULT {
  bool Located;                             // some handle matches a leading part of the path
  EFI_HANDLE Handle;                        // the deepest one found
  EFI_DEVICE_PATH_PROTOCOL* RemainingPath;  // the nodes after it
  bool Reached;                             // the walk reached the end of the path without a failure
};

// Walks the path down: locate the deepest handle, connect its drivers with the rest of the path, and again,
// until the whole path is matched or a step fails. Meeting the same handle twice means the connect made
// nothing deeper: the dispatcher may bring the driver that is missing, and when it has nothing to run the
// walk cannot go further.
CONNECT_RESULT WalkAlongPath(EFI_DEVICE_PATH_PROTOCOL* path) {
  CONNECT_RESULT result = {false, nullptr, path, false};
  EFI_HANDLE previous = nullptr;
  for (UINTN round = 0; round < MaximumConnectRounds; ++round) {
    EFI_DEVICE_PATH_PROTOCOL* remaining = path;
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &remaining, &handle))) {
      return result;
    }
    result = {true, handle, remaining, false};
    if (handle == previous && EFI_ERROR(DxeDispatch())) return result;
    previous = handle;
    if (EFI_ERROR(gBS->ConnectController(handle, nullptr, remaining, FALSE))) return result;
    if (IsDevicePathEnd(remaining)) {
      result.Reached = true;
      return result;
    }
  }
  return result;
}

[[nodiscard]] EFI_STATUS ConnectPath(EFI_DEVICE_PATH_PROTOCOL** devicePath, EFI_HANDLE* handle,
                                     EFI_DEVICE_PATH_PROTOCOL** remainingPath, bool mayExpand) {
  EFI_DEVICE_PATH_PROTOCOL* path = *devicePath;
  if (!IsDevicePathValid(path, 0)) return EFI_INVALID_PARAMETER;
  CONNECT_RESULT walk = WalkAlongPath(path);
  bool connected = walk.Reached;
  if (walk.Reached) {
    // The whole path is matched: the last handle's drivers get one more connect with what is left.
    EFI_DEVICE_PATH_PROTOCOL* remaining = path;
    EFI_HANDLE last = nullptr;
    if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &remaining, &last))) {
      walk.Handle = last;
      walk.RemainingPath = remaining;
      connected = !EFI_ERROR(gBS->ConnectController(last, nullptr, remaining, FALSE));
    }
  }
  // A short form names a device by what it is, not where it sits. Only a path that begins with one is
  // expanded, and only once: a full partition path holds a hard-drive node too, and when its connect fails,
  // expanding it would give the same path again and again.
  if (!connected && mayExpand && IsShortFormNode(path)) {
    EFI_HANDLE expandedHandle = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* expanded = nullptr;
    EFI_STATUS status = ResolveShortFormPath(path, &expandedHandle, &expanded);
    if (EFI_ERROR(status)) return status;
    status = ConnectPath(&expanded, handle, remainingPath, false);
    if (EFI_ERROR(status)) {
      PoolFree(expanded);
      return status;
    }
    *devicePath = expanded;
    return EFI_SUCCESS;
  }
  if (!walk.Located) {
    // No driver serves a memory range: such a path has no handle and the memory-mapped row loads it.
    if (!StartsWithMemoryMappedNode(path)) return EFI_NOT_FOUND;
    walk.Handle = nullptr;
    walk.RemainingPath = path;
  }
  *handle = walk.Handle;
  if (remainingPath != nullptr) *remainingPath = walk.RemainingPath;
  return EFI_SUCCESS;
}

}  // namespace

[[nodiscard]] EFI_STATUS DxeDispatch() {
  if (gDS == nullptr || gDS->Dispatch == nullptr) return EFI_NOT_FOUND;
  return gDS->Dispatch();
}

EFI_STATUS ConnectAlongPath(EFI_DEVICE_PATH_PROTOCOL** devicePath, EFI_HANDLE* handle,
                            EFI_DEVICE_PATH_PROTOCOL** remainingPath) {
  if (devicePath == nullptr || *devicePath == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  return ConnectPath(devicePath, handle, remainingPath, true);
}

EFI_STATUS ConnectEverything() {
  for (UINTN round = 0; round < MaximumConnectEverythingRounds; ++round) {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) break;
    for (UINTN index = 0; index < count; ++index) gBS->ConnectController(handles[index], nullptr, nullptr, TRUE);
    PoolFree(handles);
    if (EFI_ERROR(DxeDispatch())) break;
  }
  return EFI_SUCCESS;
}
