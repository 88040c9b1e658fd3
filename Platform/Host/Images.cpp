// Images: loaded-image records, StartImage with Exit, and UnloadImage.
#include "Platform/Host/Images.h"

#include <cstring>

#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Platform.h"

namespace host {

// Keeps one heap record per image handle and drives it from creation through start to removal.
// Create fills the record and publishes its loaded-image protocols; LoadImage picks a registered
// entry by bytes or path and hands a copy of its options to Create. StartImage pushes the record
// on running_ and calls the entry under setjmp, so that Exit and AbandonRunning can jump back to
// the innermost StartImage. Remove undoes Create, and images_ owns the memory the published
// protocols point into until then.
ImageService::ImageService(Platform& platform) : platform_(platform) {}

ImageService::~ImageService() = default;

EFI_HANDLE ImageService::Create(const IMAGE_OPTIONS& options) {
  // The record lives on the heap because the protocol database is given the address of its
  // LoadedImage, which must not move when images_ changes.
  auto record = std::make_unique<IMAGE_RECORD>();
  record->Options = options;
  EFI_LOADED_IMAGE_PROTOCOL& loaded = record->LoadedImage;
  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.ParentHandle = options.ParentHandle != nullptr ? options.ParentHandle : platform_.FirmwareHandle();
  loaded.SystemTable = platform_.SystemTable();
  loaded.DeviceHandle = options.DeviceHandle;
  // The pointers below go into the record's own copy of the options, so they outlive the caller's
  // options and end with the record.
  IMAGE_OPTIONS& kept = record->Options;
  loaded.FilePath = kept.FilePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(kept.FilePath.data());
  loaded.LoadOptionsSize = static_cast<UINT32>(kept.LoadOptions.size());
  loaded.LoadOptions = kept.LoadOptions.empty() ? nullptr : kept.LoadOptions.data();
  loaded.ImageBase = options.ImageBase;
  loaded.ImageSize = options.ImageSize;
  loaded.ImageCodeType = options.Driver ? EfiBootServicesCode : EfiLoaderCode;
  loaded.ImageDataType = options.Driver ? EfiBootServicesData : EfiLoaderData;
  loaded.Unload = nullptr;

  // A null handle makes the first install create a new one; the device-path install then adds to
  // that same handle.
  EFI_HANDLE handle = nullptr;
  ProtocolDatabase& protocols = platform_.Protocols();
  protocols.InstallProtocolInterface(&handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &loaded);
  if (!kept.DevicePath.empty()) {
    protocols.InstallProtocolInterface(&handle, &gEfiLoadedImageDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                       kept.DevicePath.data());
  }
  record->Handle = handle;
  images_[handle] = std::move(record);
  return handle;
}

void ImageService::RegisterLoadable(const IMAGE_OPTIONS& options, std::vector<UINT8> devicePath,
                                    std::vector<UINT8> content) {
  // Entries are searched in registration order, so of two with the same path or content the
  // earlier one is loaded.
  loadable_.push_back(LOADABLE{options, std::move(devicePath), std::move(content)});
}

EFI_LOADED_IMAGE_PROTOCOL* ImageService::LoadedImage(EFI_HANDLE image) {
  // A handle that was never created here, or whose image has been removed, gives null.
  auto found = images_.find(image);
  return found == images_.end() ? nullptr : &found->second->LoadedImage;
}

EFI_HANDLE ImageService::Running() const { return running_.empty() ? nullptr : running_.back()->Handle; }

EFI_STATUS ImageService::LoadImage(BOOLEAN, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL* devicePath,
                                   VOID* sourceBuffer, UINTN sourceSize, EFI_HANDLE* imageHandle) {
  if (imageHandle == nullptr || !IsImage(parentImageHandle)) return EFI_INVALID_PARAMETER;
  size_t pathSize = devicePath == nullptr ? 0 : DevicePathSize(devicePath);
  const LOADABLE* chosen = nullptr;
  for (const LOADABLE& candidate : loadable_) {
    // A source buffer decides alone: the path is then not compared, and an empty buffer matches
    // nothing and ends in EFI_LOAD_ERROR.
    if (sourceBuffer != nullptr) {
      if (candidate.Content.size() == sourceSize && sourceSize != 0 &&
          std::memcmp(candidate.Content.data(), sourceBuffer, sourceSize) == 0) {
        chosen = &candidate;
        break;
      }
    } else if (pathSize != 0 && candidate.DevicePath.size() == pathSize &&
               std::memcmp(candidate.DevicePath.data(), devicePath, pathSize) == 0) {
      chosen = &candidate;
      break;
    }
  }
  if (chosen == nullptr) {
    // Not an image the platform knows: what firmware says of a buffer that is no image, or of a path
    // that leads to no file.
    return sourceBuffer != nullptr ? EFI_LOAD_ERROR : EFI_NOT_FOUND;
  }
  // Working on a copy leaves the registered entry unchanged, so the same image can be loaded again
  // under another parent or path.
  IMAGE_OPTIONS options = chosen->Options;
  options.ParentHandle = parentImageHandle;
  // Without a path, an image loaded from a buffer keeps the device and file paths it was
  // registered with.
  if (pathSize != 0) {
    const UINT8* bytes = reinterpret_cast<const UINT8*>(devicePath);
    options.DevicePath.assign(bytes, bytes + pathSize);
    // The file path is what follows the device that carries it.
    EFI_DEVICE_PATH_PROTOCOL* remaining = devicePath;
    EFI_HANDLE device = nullptr;
    // On success remaining has moved past the nodes that name the device, so what is copied from
    // there is the file part alone.
    if (!EFI_ERROR(platform_.Protocols().LocateDevicePath(&gEfiDevicePathProtocolGuid, &remaining, &device))) {
      options.DeviceHandle = device;
      size_t remainingSize = DevicePathSize(remaining);
      const UINT8* tail = reinterpret_cast<const UINT8*>(remaining);
      options.FilePath.assign(tail, tail + remainingSize);
    } else {
      // No device carries the path: the whole of it becomes the file path, and DeviceHandle stays
      // as registered.
      options.FilePath = options.DevicePath;
    }
  }
  *imageHandle = Create(options);
  return EFI_SUCCESS;
}

EFI_STATUS ImageService::StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData) {
  auto found = images_.find(imageHandle);
  if (found == images_.end() || found->second->Started) return EFI_INVALID_PARAMETER;
  IMAGE_RECORD* record = found->second.get();
  if (record->Options.Entry == nullptr) return EFI_INVALID_PARAMETER;
  // Set before the entry runs, because Exit treats an image that is not started as one to unload.
  // It is not cleared later, so a driver that stays loaded cannot be started twice.
  record->Started = true;
  running_.push_back(record);
  EFI_STATUS status;
  // setjmp gives 0 on the direct call, which runs the entry; a longjmp from Exit or AbandonRunning
  // arrives here again with 1 and takes the status from the record.
  if (setjmp(record->ExitJump) == 0) {
    status = record->Options.Entry(imageHandle, platform_.SystemTable());
    record->ExitDataSize = 0;
    record->ExitData = nullptr;
  } else {
    status = record->ExitStatus;
  }
  // Exit accepts the innermost image alone, so the last element is this image on both ways back.
  running_.pop_back();
  if (exitDataSize != nullptr) *exitDataSize = record->ExitDataSize;
  if (exitData != nullptr) {
    *exitData = record->ExitData;
  } else if (record->ExitData != nullptr) {
    // The caller who passes no place for the exit data cannot free it, so it is freed here;
    // otherwise the caller takes the pool block over.
    platform_.Memory().FreePool(record->ExitData);
  }
  // An application, and a driver whose entry failed, is unloaded when it returns.
  if (!record->Options.Driver || EFI_ERROR(status)) Remove(imageHandle);
  // The status is a local because Remove may just have destroyed the record.
  return status;
}

EFI_STATUS ImageService::Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16* exitData) {
  auto found = images_.find(imageHandle);
  if (found == images_.end()) return EFI_INVALID_PARAMETER;
  IMAGE_RECORD* record = found->second.get();
  // An image that was loaded but not started has no frame to unwind to; Exit just unloads it and
  // returns.
  if (!record->Started) {
    Remove(imageHandle);
    return EFI_SUCCESS;
  }
  // Jumping to an outer image would skip the inner StartImage frames and leave their records on
  // running_. A driver whose entry has already returned is refused here too.
  if (running_.empty() || running_.back() != record) return EFI_INVALID_PARAMETER;
  record->ExitStatus = exitStatus;
  record->ExitDataSize = exitData != nullptr ? exitDataSize : 0;
  record->ExitData = exitData;
  // Nothing with a destructor is alive between here and StartImage's setjmp.
  std::longjmp(record->ExitJump, 1);
}

void ImageService::AbandonRunning(EFI_STATUS status) {
  // Requires a running image, since back() on an empty vector is undefined; callers can test
  // Running() first.
  IMAGE_RECORD* record = running_.back();
  record->ExitStatus = status;
  record->ExitDataSize = 0;
  record->ExitData = nullptr;
  std::longjmp(record->ExitJump, 1);
}

EFI_STATUS ImageService::UnloadImage(EFI_HANDLE imageHandle) {
  auto found = images_.find(imageHandle);
  if (found == images_.end()) return EFI_INVALID_PARAMETER;
  IMAGE_RECORD* record = found->second.get();
  // An image that never started has nothing to undo, so its Unload function is not asked.
  if (record->Started) {
    EFI_IMAGE_UNLOAD unload = record->LoadedImage.Unload;
    if (unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS status = unload(imageHandle);
    // A refusal leaves the image loaded with its protocols in place.
    if (EFI_ERROR(status)) return status;
  }
  Remove(imageHandle);
  return EFI_SUCCESS;
}

// Closes what the image opened and takes its loaded-image protocols away; the handle goes with its last
// protocol.
void ImageService::Remove(EFI_HANDLE image) {
  auto found = images_.find(image);
  if (found == images_.end()) return;
  IMAGE_RECORD* record = found->second.get();
  ProtocolDatabase& protocols = platform_.Protocols();
  protocols.CloseOpensBy(image);
  // Mirrors Create, which installs the device-path protocol only for a path that is not empty.
  if (!record->Options.DevicePath.empty()) {
    protocols.UninstallProtocolInterface(image, &gEfiLoadedImageDevicePathProtocolGuid, record->Options.DevicePath.data());
  }
  protocols.UninstallProtocolInterface(image, &gEfiLoadedImageProtocolGuid, &record->LoadedImage);
  // Erased last: until the uninstalls above are done, the database still points into this record.
  images_.erase(found);
}

}  // namespace host
