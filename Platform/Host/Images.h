// Images on the host platform: an image is an entry function linked into the host program, given an image
// handle that carries EFI_LOADED_IMAGE_PROTOCOL (load options, device path, Unload) and started the way
// firmware starts it, with Exit unwinding back to StartImage.
#pragma once

#include <csetjmp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Uefi/LoadedImage.h"

namespace host {

class Platform;

struct IMAGE_OPTIONS {
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  std::string Name;                    // for diagnostics
  bool Driver = false;                 // a boot-service driver (code and data in boot-services memory)
  std::vector<UINT8> LoadOptions;      // the raw load options, e.g. Ucs2Bytes(u"-k kernel")
  std::vector<UINT8> FilePath;         // device path of the file, relative to DeviceHandle
  std::vector<UINT8> DevicePath;       // the full device path for the loaded-image device-path protocol
  EFI_HANDLE DeviceHandle = nullptr;
  EFI_HANDLE ParentHandle = nullptr;   // the firmware's own image when null
  VOID* ImageBase = nullptr;
  UINT64 ImageSize = 0;
};

class ImageService {
 public:
  explicit ImageService(Platform& platform);
  ~ImageService();

  // The platform's side.
  EFI_HANDLE Create(const IMAGE_OPTIONS& options);
  // Makes LoadImage find an image: by its device path (SourceBuffer NULL) or by its bytes (SourceBuffer).
  void RegisterLoadable(const IMAGE_OPTIONS& options, std::vector<UINT8> devicePath, std::vector<UINT8> content = {});
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage(EFI_HANDLE image);
  bool IsImage(EFI_HANDLE image) const { return images_.count(image) != 0; }
  EFI_HANDLE Running() const;  // the image whose entry is running now, or null

  // Boot services.
  EFI_STATUS LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL* devicePath,
                       VOID* sourceBuffer, UINTN sourceSize, EFI_HANDLE* imageHandle);
  EFI_STATUS StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData);
  // Does not return when it ends the running image.
  EFI_STATUS Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16* exitData);
  EFI_STATUS UnloadImage(EFI_HANDLE imageHandle);

  // Ends the running image as ResetSystem does on real hardware: StartImage returns the given status.
  [[noreturn]] void AbandonRunning(EFI_STATUS status);

 private:
  struct IMAGE_RECORD {
    EFI_LOADED_IMAGE_PROTOCOL LoadedImage = {};
    IMAGE_OPTIONS Options;
    EFI_HANDLE Handle = nullptr;
    bool Started = false;
    std::jmp_buf ExitJump;
    EFI_STATUS ExitStatus = EFI_SUCCESS;
    UINTN ExitDataSize = 0;
    CHAR16* ExitData = nullptr;
  };
  struct LOADABLE {
    IMAGE_OPTIONS Options;
    std::vector<UINT8> DevicePath;
    std::vector<UINT8> Content;
  };

  void Remove(EFI_HANDLE image);

  Platform& platform_;
  std::map<EFI_HANDLE, std::unique_ptr<IMAGE_RECORD>> images_;
  std::vector<IMAGE_RECORD*> running_;  // innermost last
  std::vector<LOADABLE> loadable_;
};

}  // namespace host
