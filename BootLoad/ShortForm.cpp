// Short-form device paths: paths that begin at a USB device (by class or by WWID) or at a hard-drive
// partition, expanded to the full path of the device they name.
#include "BootLoad/Connect.h"
#include "BootLoad/Loaders.h"
#include "Support/DevicePath.h"
#include "Support/Library.h"
#include "Support/Memory.h"
#include "Support/Unaligned.h"
#include "Uefi/BlockIo.h"
#include "Uefi/UsbIo.h"

namespace {

constexpr UINT16 WildcardId = 0xFFFF;
constexpr UINT8 WildcardCode = 0xFF;

typedef bool (*SHORT_FORM_IS_KIND)(const EFI_DEVICE_PATH_PROTOCOL* node);
// Finds the device whose path holds a node matching shortForm: its handle and the node within its path.
typedef EFI_STATUS (*SHORT_FORM_EXPAND)(const EFI_DEVICE_PATH_PROTOCOL* shortForm, EFI_HANDLE* handle,
                                        EFI_DEVICE_PATH_PROTOCOL** newPath);

struct SHORT_FORM_KIND {
  SHORT_FORM_IS_KIND IsKind;
  SHORT_FORM_EXPAND Expand;
};

const EFI_DEVICE_PATH_PROTOCOL* UsbClassNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return NodeOfKind(node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH));
}
const EFI_DEVICE_PATH_PROTOCOL* UsbWwidNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return NodeOfKind(node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH));
}
const EFI_DEVICE_PATH_PROTOCOL* HardDriveNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return NodeOfKind(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH));
}

bool IsUsbKind(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return UsbClassNode(node) != nullptr || UsbWwidNode(node) != nullptr;
}
bool IsHardDriveKind(const EFI_DEVICE_PATH_PROTOCOL* node) { return HardDriveNode(node) != nullptr; }

const UINT8* Bytes(const EFI_DEVICE_PATH_PROTOCOL* node) { return reinterpret_cast<const UINT8*>(node); }

bool IdMatches(UINT16 wanted, UINT16 actual) { return wanted == WildcardId || wanted == actual; }
bool CodeMatches(UINT8 wanted, UINT8 actual) { return wanted == WildcardCode || wanted == actual; }

// The serial number of a WWID node: its 16-bit characters up to a terminator or the node's end.
UINTN SerialLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  const UINT8* serial = Bytes(node) + sizeof(USB_WWID_DEVICE_PATH);
  UINTN capacity = (DevicePathNodeLength(node) - sizeof(USB_WWID_DEVICE_PATH)) / sizeof(CHAR16);
  UINTN length = 0;
  while (length < capacity && ReadUnaligned16(serial + length * sizeof(CHAR16)) != 0) ++length;
  return length;
}

// A WWID node names one device: vendor, product and serial number. The serial numbers are compared as the
// strings they are, each read only inside its own node: one that is the other's beginning names another
// device.
bool UsbWwidMatches(const EFI_DEVICE_PATH_PROTOCOL* wanted, const EFI_DEVICE_PATH_PROTOCOL* candidate) {
  const UINT8* w = Bytes(wanted);
  const UINT8* c = Bytes(candidate);
  if (ReadUnaligned16(w + 6) != ReadUnaligned16(c + 6) || ReadUnaligned16(w + 8) != ReadUnaligned16(c + 8)) {
    return false;
  }
  UINTN length = SerialLength(wanted);
  if (SerialLength(candidate) != length) return false;
  return MemEqual(w + sizeof(USB_WWID_DEVICE_PATH), c + sizeof(USB_WWID_DEVICE_PATH), length * sizeof(CHAR16));
}

// A class node names any device of a kind; each field may be the wildcard.
bool UsbClassMatches(const EFI_DEVICE_PATH_PROTOCOL* wanted, const EFI_DEVICE_PATH_PROTOCOL* candidate) {
  const UINT8* w = Bytes(wanted);
  const UINT8* c = Bytes(candidate);
  return IdMatches(ReadUnaligned16(w + 4), ReadUnaligned16(c + 4)) &&
         IdMatches(ReadUnaligned16(w + 6), ReadUnaligned16(c + 6)) && CodeMatches(w[8], c[8]) &&
         CodeMatches(w[9], c[9]) && CodeMatches(w[10], c[10]);
}

bool UsbNodeMatches(const EFI_DEVICE_PATH_PROTOCOL* wanted, const EFI_DEVICE_PATH_PROTOCOL* candidate) {
  if (UsbWwidNode(wanted) != nullptr) return UsbWwidNode(candidate) != nullptr && UsbWwidMatches(wanted, candidate);
  return UsbClassNode(candidate) != nullptr && UsbClassMatches(wanted, candidate);
}

bool HardDriveMatches(const EFI_DEVICE_PATH_PROTOCOL* wanted, const EFI_DEVICE_PATH_PROTOCOL* candidate) {
  if (HardDriveNode(candidate) == nullptr) return false;
  const auto* w = reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(wanted);
  const auto* c = reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(candidate);
  return w->SignatureType == c->SignatureType && MemEqual(w->Signature, c->Signature, sizeof(w->Signature)) &&
         ReadUnaligned32(&w->PartitionNumber) == ReadUnaligned32(&c->PartitionNumber);
}

typedef bool (*NODE_MATCHES)(const EFI_DEVICE_PATH_PROTOCOL* wanted, const EFI_DEVICE_PATH_PROTOCOL* candidate);

// The first handle carrying protocol whose device path holds a node that matches shortForm; the new path is
// that handle's path followed by the nodes after shortForm.
[[nodiscard]] EFI_STATUS ExpandOver(const EFI_GUID& protocol, const EFI_DEVICE_PATH_PROTOCOL* shortForm,
                                    NODE_MATCHES matches, EFI_HANDLE* handle, EFI_DEVICE_PATH_PROTOCOL** newPath) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = gBS->LocateHandleBuffer(ByProtocol, &protocol, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;
  status = EFI_NOT_FOUND;
  for (UINTN index = 0; index < count && status == EFI_NOT_FOUND; ++index) {
    const EFI_DEVICE_PATH_PROTOCOL* candidatePath = DevicePathFromHandle(handles[index]);
    if (!IsDevicePathValid(candidatePath, 0)) continue;
    for (const EFI_DEVICE_PATH_PROTOCOL* node = candidatePath; !IsDevicePathEnd(node);
         node = NextDevicePathNode(node)) {
      if (!matches(shortForm, node)) continue;
      EFI_DEVICE_PATH_PROTOCOL* joined = AppendDevicePath(candidatePath, NextDevicePathNode(shortForm));
      if (joined == nullptr) {
        status = EFI_OUT_OF_RESOURCES;
        break;
      }
      *handle = handles[index];
      *newPath = joined;
      status = EFI_SUCCESS;
      break;
    }
  }
  PoolFree(handles);
  return status;
}

[[nodiscard]] EFI_STATUS ExpandUsb(const EFI_DEVICE_PATH_PROTOCOL* shortForm, EFI_HANDLE* handle,
                                   EFI_DEVICE_PATH_PROTOCOL** newPath) {
  return ExpandOver(gEfiUsbIoProtocolGuid, shortForm, UsbNodeMatches, handle, newPath);
}

[[nodiscard]] EFI_STATUS ExpandHardDrive(const EFI_DEVICE_PATH_PROTOCOL* shortForm, EFI_HANDLE* handle,
                           EFI_DEVICE_PATH_PROTOCOL** newPath) {
  EFI_STATUS status = ExpandOver(gEfiDiskIoProtocolGuid, shortForm, HardDriveMatches, handle, newPath);
  // No disk at all is the same as no matching partition.
  return EFI_ERROR(status) && status != EFI_OUT_OF_RESOURCES ? EFI_NOT_FOUND : status;
}

constexpr SHORT_FORM_KIND mShortFormKinds[] = {
    {IsUsbKind, ExpandUsb},
    {IsHardDriveKind, ExpandHardDrive},
};

const SHORT_FORM_KIND* KindOf(const EFI_DEVICE_PATH_PROTOCOL* node) {
  for (const SHORT_FORM_KIND& kind : mShortFormKinds) {
    if (kind.IsKind(node)) return &kind;
  }
  return nullptr;
}

}  // namespace

bool IsShortFormNode(const EFI_DEVICE_PATH_PROTOCOL* node) { return KindOf(node) != nullptr; }

bool HasShortFormNode(const EFI_DEVICE_PATH_PROTOCOL* devicePath) {
  if (!IsDevicePathValid(devicePath, 0)) return false;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = devicePath; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (IsShortFormNode(node)) return true;
  }
  return false;
}

EFI_STATUS ResolveShortFormPath(const EFI_DEVICE_PATH_PROTOCOL* devicePath, EFI_HANDLE* handle,
                                EFI_DEVICE_PATH_PROTOCOL** newPath) {
  if (handle == nullptr || newPath == nullptr || !IsDevicePathValid(devicePath, 0)) return EFI_INVALID_PARAMETER;
  const EFI_DEVICE_PATH_PROTOCOL* node = devicePath;
  const SHORT_FORM_KIND* kind = nullptr;
  for (; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    kind = KindOf(node);
    if (kind != nullptr) break;
  }
  if (kind == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = kind->Expand(node, handle, newPath);
  if (status != EFI_NOT_FOUND) return status;
  // The device may sit behind a controller no one has connected yet.
  ConnectEverything();
  return kind->Expand(node, handle, newPath);
}
