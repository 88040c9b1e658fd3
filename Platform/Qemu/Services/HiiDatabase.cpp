// Our HII database in front of U-Boot's: lists with forms packages registered there without them and kept
// whole here; every other operation is the firmware's.
#include "Platform/Qemu/Services/HiiDatabase.h"

extern EFI_BOOT_SERVICES* gQemuBootServices;

namespace {

// A list that holds a forms package: the firmware's handle for the rest of it, and the whole list.
struct FORM_LIST {
  FORM_LIST* Next;
  EFI_HII_HANDLE Handle;
  EFI_HANDLE Driver;
  UINT8* Bytes;
  UINTN Size;
};

constinit EFI_HII_DATABASE_PROTOCOL* mFirmware = nullptr;
constinit EFI_HANDLE mFirmwareHandle = nullptr;
constinit FORM_LIST* mLists = nullptr;

VOID* Allocate(UINTN size) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(gQemuBootServices->AllocatePool(EfiBootServicesData, size, &buffer))) return nullptr;
  return buffer;
}

void Free(VOID* buffer) {
  if (buffer != nullptr) (void)gQemuBootServices->FreePool(buffer);
}

void Copy(UINT8* to, const UINT8* from, UINTN size) {
  for (UINTN index = 0; index < size; ++index) to[index] = from[index];
}

UINT32 Read32(const UINT8* at) {
  return at[0] | static_cast<UINT32>(at[1]) << 8 | static_cast<UINT32>(at[2]) << 16 | static_cast<UINT32>(at[3]) << 24;
}

void Write32(UINT8* at, UINT32 value) {
  for (UINTN index = 0; index < 4; ++index) at[index] = static_cast<UINT8>(value >> (8 * index));
}

// Walks the packages of a list: false when one runs past the list or no end package closes it; *forms says
// whether a forms package is among them.
bool Wellformed(const UINT8* list, UINT32 total, bool* forms) {
  *forms = false;
  if (total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4) return false;
  for (UINT32 at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); total - at >= 4;) {
    const UINT32 word = Read32(list + at);
    const UINT32 length = word & 0xFFFFFF;
    const UINT8 type = static_cast<UINT8>(word >> 24);
    if (length < 4 || length > total - at) return false;
    if (type == EFI_HII_PACKAGE_END) return true;
    if (type == EFI_HII_PACKAGE_FORMS) *forms = true;
    at += length;
  }
  return false;
}

FORM_LIST* Find(EFI_HII_HANDLE handle) {
  for (FORM_LIST* list = mLists; list != nullptr; list = list->Next) {
    if (list->Handle == handle) return list;
  }
  return nullptr;
}

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL*, const EFI_HII_PACKAGE_LIST_HEADER* PackageList,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE* Handle) {
  if (PackageList == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  const auto* bytes = reinterpret_cast<const UINT8*>(PackageList);
  const UINT32 total = Read32(bytes + 16);
  bool forms = false;
  if (!Wellformed(bytes, total, &forms)) return EFI_INVALID_PARAMETER;
  if (!forms) return mFirmware->NewPackageList(mFirmware, PackageList, DriverHandle, Handle);

  // The firmware gets the list without its forms packages; this database keeps all of it.
  auto* record = static_cast<FORM_LIST*>(Allocate(sizeof(FORM_LIST)));
  auto* whole = static_cast<UINT8*>(Allocate(total));
  auto* rest = static_cast<UINT8*>(Allocate(total));
  if (record == nullptr || whole == nullptr || rest == nullptr) {
    Free(record);
    Free(whole);
    Free(rest);
    return EFI_OUT_OF_RESOURCES;
  }
  Copy(whole, bytes, total);
  UINT32 kept = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  Copy(rest, bytes, kept);
  for (UINT32 at = kept;;) {
    const UINT32 word = Read32(bytes + at);
    const UINT32 length = word & 0xFFFFFF;
    const UINT8 type = static_cast<UINT8>(word >> 24);
    if (type != EFI_HII_PACKAGE_FORMS) {
      Copy(rest + kept, bytes + at, length);
      kept += length;
    }
    if (type == EFI_HII_PACKAGE_END) break;
    at += length;
  }
  Write32(rest + 16, kept);
  EFI_HII_HANDLE handle = nullptr;
  EFI_STATUS status = mFirmware->NewPackageList(mFirmware, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(rest),
                                                DriverHandle, &handle);
  Free(rest);
  if (EFI_ERROR(status)) {
    Free(record);
    Free(whole);
    return status;
  }
  *record = {mLists, handle, DriverHandle, whole, total};
  mLists = record;
  *Handle = handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE Handle) {
  EFI_STATUS status = mFirmware->RemovePackageList(mFirmware, Handle);
  for (FORM_LIST** link = &mLists; *link != nullptr; link = &(*link)->Next) {
    if ((*link)->Handle != Handle) continue;
    FORM_LIST* gone = *link;
    *link = gone->Next;
    Free(gone->Bytes);
    Free(gone);
    break;
  }
  return status;
}

EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE Handle,
                                    const EFI_HII_PACKAGE_LIST_HEADER* PackageList) {
  return mFirmware->UpdatePackageList(mFirmware, Handle, PackageList);
}

EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL*, UINT8 PackageType, const EFI_GUID* PackageGuid,
                                   UINTN* HandleBufferLength, EFI_HII_HANDLE* Handle) {
  // The firmware has never seen a forms package: lists of that type are this database's to give.
  if (PackageType != EFI_HII_PACKAGE_FORMS) {
    return mFirmware->ListPackageLists(mFirmware, PackageType, PackageGuid, HandleBufferLength, Handle);
  }
  if (HandleBufferLength == nullptr || PackageGuid != nullptr) return EFI_INVALID_PARAMETER;
  if (*HandleBufferLength != 0 && Handle == nullptr) return EFI_INVALID_PARAMETER;
  UINTN count = 0;
  for (FORM_LIST* list = mLists; list != nullptr; list = list->Next) ++count;
  if (count == 0) return EFI_NOT_FOUND;
  const UINTN needed = count * sizeof(EFI_HII_HANDLE);
  if (*HandleBufferLength < needed) {
    *HandleBufferLength = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Oldest first, as they were registered.
  UINTN index = count;
  for (FORM_LIST* list = mLists; list != nullptr; list = list->Next) Handle[--index] = list->Handle;
  *HandleBufferLength = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE Handle, UINTN* BufferSize,
                                     EFI_HII_PACKAGE_LIST_HEADER* Buffer) {
  FORM_LIST* list = Handle != nullptr ? Find(Handle) : nullptr;
  if (list == nullptr) return mFirmware->ExportPackageLists(mFirmware, Handle, BufferSize, Buffer);
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (*BufferSize < list->Size) {
    *BufferSize = list->Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  Copy(reinterpret_cast<UINT8*>(Buffer), list->Bytes, list->Size);
  *BufferSize = list->Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL*, UINT8 PackageType,
                                        const EFI_GUID* PackageGuid, EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                        EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE* NotifyHandle) {
  return mFirmware->RegisterPackageNotify(mFirmware, PackageType, PackageGuid, PackageNotifyFn, NotifyType,
                                          NotifyHandle);
}

EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL*, EFI_HANDLE NotificationHandle) {
  return mFirmware->UnregisterPackageNotify(mFirmware, NotificationHandle);
}

EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL*, UINT16* KeyGuidBufferLength,
                                      EFI_GUID* KeyGuidBuffer) {
  return mFirmware->FindKeyboardLayouts(mFirmware, KeyGuidBufferLength, KeyGuidBuffer);
}

EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID* KeyGuid,
                                    UINT16* KeyboardLayoutLength, EFI_HII_KEYBOARD_LAYOUT* KeyboardLayout) {
  return mFirmware->GetKeyboardLayout(mFirmware, KeyGuid, KeyboardLayoutLength, KeyboardLayout);
}

EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID* KeyGuid) {
  return mFirmware->SetKeyboardLayout(mFirmware, KeyGuid);
}

EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE PackageListHandle,
                                       EFI_HANDLE* DriverHandle) {
  FORM_LIST* list = Find(PackageListHandle);
  if (list == nullptr) return mFirmware->GetPackageListHandle(mFirmware, PackageListHandle, DriverHandle);
  if (DriverHandle == nullptr) return EFI_INVALID_PARAMETER;
  *DriverHandle = list->Driver;
  return EFI_SUCCESS;
}

constinit EFI_HII_DATABASE_PROTOCOL mDatabase = {
    NewPackageList,        RemovePackageList,   UpdatePackageList, ListPackageLists,
    ExportPackageLists,    RegisterPackageNotify, UnregisterPackageNotify, FindKeyboardLayouts,
    GetKeyboardLayout,     SetKeyboardLayout,   GetPackageListHandle};

}  // namespace

EFI_STATUS HiiDatabaseStandInFront() {
  mFirmware = nullptr;
  mFirmwareHandle = nullptr;
  mLists = nullptr;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      gQemuBootServices->LocateHandleBuffer(ByProtocol, &gEfiHiiDatabaseProtocolGuid, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status == EFI_OUT_OF_RESOURCES ? status : EFI_NOT_FOUND;
  EFI_HANDLE handle = handles[0];
  (void)gQemuBootServices->FreePool(handles);
  VOID* firmware = nullptr;
  status = gQemuBootServices->HandleProtocol(handle, &gEfiHiiDatabaseProtocolGuid, &firmware);
  if (EFI_ERROR(status)) return status;
  if (firmware == &mDatabase) return EFI_ALREADY_STARTED;
  mFirmware = static_cast<EFI_HII_DATABASE_PROTOCOL*>(firmware);
  status = gQemuBootServices->ReinstallProtocolInterface(handle, &gEfiHiiDatabaseProtocolGuid, firmware, &mDatabase);
  if (EFI_ERROR(status)) {
    mFirmware = nullptr;
    return status;
  }
  mFirmwareHandle = handle;
  return EFI_SUCCESS;
}

void HiiDatabaseStepBack() {
  if (mFirmwareHandle != nullptr) {
    (void)gQemuBootServices->ReinstallProtocolInterface(mFirmwareHandle, &gEfiHiiDatabaseProtocolGuid, &mDatabase,
                                                        mFirmware);
  }
  while (mLists != nullptr) {
    FORM_LIST* gone = mLists;
    mLists = gone->Next;
    Free(gone->Bytes);
    Free(gone);
  }
  mFirmware = nullptr;
  mFirmwareHandle = nullptr;
}

EFI_HII_DATABASE_PROTOCOL* QemuHiiDatabase() { return &mDatabase; }
