// The host platform's storage, as tests see it: simple file systems over host folders, disks over image
// files with their MBR or GPT partitions (block I/O and disk I/O on the disk and on each partition), firmware
// volumes, a PXE base code with its load-file service, USB I/O handles and the DXE services' dispatcher.
//
//   host::Storage& storage = host::Storage::Of(platform);
//   EFI_HANDLE volume = storage.AddFileSystem("/tmp/dir", host::DevicePathBuilder().Vendor(1, guid).Build());
//   host::Disk& disk = storage.AddDisk("/tmp/disk.img", diskPath);   // partitions: disk.Partitions()
//   storage.AddFileSystem("/tmp/dir", {}, disk.Partitions()[0].Handle);  // a file system on a partition
//   storage.FailRead(3);                                    // the third read from now fails
//   storage.InstallDxeServices(2);                          // Dispatch succeeds twice, then EFI_NOT_FOUND
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Host/Platform.h"
#include "Uefi/BlockIo.h"
#include "Uefi/DxeServices.h"
#include "Uefi/FirmwareVolume2.h"
#include "Uefi/LoadFile.h"
#include "Uefi/SimpleFileSystem.h"
#include "Uefi/UsbIo.h"

namespace host {

struct FILE_SYSTEM_OPTIONS {
  // Each Read hands out at most this many bytes (0: all that is asked), as a file system may.
  UINTN MaximumReadBytes = 0;
};

// One partition of a disk: its handle (device path = the disk's + HD node) and where it lies.
struct PARTITION {
  EFI_HANDLE Handle = nullptr;
  UINT32 Number = 0;
  UINT64 StartLba = 0;
  UINT64 Blocks = 0;
  HARDDRIVE_DEVICE_PATH Node = {};
  std::vector<UINT8> DevicePath;
};

class Disk {
 public:
  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<PARTITION>& Partitions() const { return partitions_; }

 private:
  friend class Storage;
  EFI_HANDLE handle_ = nullptr;
  std::vector<PARTITION> partitions_;
};

struct FIRMWARE_FILE {
  EFI_GUID Name = {};
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_FREEFORM;
  std::vector<UINT8> Contents;       // the file's bytes, without a file header
  bool HasPe32Section = false;
  std::vector<UINT8> Pe32Section;    // the PE32 section's body, when HasPe32Section
  // Bytes the file gains once its size has been asked for (a volume written meanwhile): a read into the
  // caller's buffer of the size it was told is then cut short with EFI_WARN_BUFFER_TOO_SMALL.
  UINTN GrowsBy = 0;
};

// How the load-file service answers EFI_ALREADY_STARTED (a PXE session of someone else still running).
enum class PXE_BUSY { Never, Once, Always };

struct PXE_OPTIONS {
  PXE_BUSY Busy = PXE_BUSY::Never;
  // The file the load-file service downloads (for every path it is given).
  std::vector<UINT8> File;
  // When not 0: a load into a buffer brings only this many bytes (a file that shrank since its size was
  // asked for); when above the file's size, the load answers EFI_BUFFER_TOO_SMALL again (one that grew).
  UINTN LoadedBytes = 0;
};

struct PXE_COUNTS {
  UINTN LoadFileCalls = 0;
  UINTN StopCalls = 0;
};

class Storage : public Component {
 public:
  explicit Storage(Platform& platform);
  ~Storage() override;

  // The platform's storage, made on first use.
  static Storage& Of(Platform& platform);

  // A read-only simple file system over folder (file names are taken case-sensitively, '\' separated,
  // never above folder). On handle when given (it keeps its device path), else on a new handle with
  // devicePath.
  EFI_HANDLE AddFileSystem(const std::string& folder, const std::vector<UINT8>& devicePath,
                           EFI_HANDLE handle = nullptr, const FILE_SYSTEM_OPTIONS& options = {});
  // A disk over the image file (read into memory), with block I/O and disk I/O, and one child handle per
  // partition of its MBR (types other than 0) or its GPT (a protective MBR of type 0xEE).
  Disk& AddDisk(const std::string& imageFile, const std::vector<UINT8>& devicePath, UINT32 blockSize = 512);
  EFI_HANDLE AddFirmwareVolume(const std::vector<UINT8>& devicePath, const std::vector<FIRMWARE_FILE>& files);
  EFI_HANDLE AddPxe(const std::vector<UINT8>& devicePath, const PXE_OPTIONS& options);
  const PXE_COUNTS& PxeCounts(EFI_HANDLE handle) const;
  // A handle with EFI_USB_IO_PROTOCOL and devicePath (whose USB class or WWID nodes the short forms match).
  EFI_HANDLE AddUsb(const std::vector<UINT8>& devicePath);

  // Installs a DXE services table whose Dispatch succeeds successes times and then answers EFI_NOT_FOUND.
  void InstallDxeServices(UINTN successes);
  UINTN DispatchCalls() const { return dispatchCalls_; }

  // Reads (a file's Read, the firmware-volume reads that copy data, block and disk reads, LoadFile into a
  // buffer): FailRead(n) makes the n-th from now fail with EFI_DEVICE_ERROR (0: none).
  void FailRead(UINT64 n) { failReadAt_ = n == 0 ? 0 : readCount_ + n; }
  UINT64 ReadCount() const { return readCount_; }
  // Files and directories opened and not yet closed.
  size_t OpenFiles() const;
  // The name the last file Open was given, as given.
  const std::u16string& LastOpenName() const { return lastOpenName_; }

  // Internal: the protocol entry functions reach the storage through these.
  struct FILE_SYSTEM;
  struct OPEN_FILE;
  struct BLOCK_DEVICE;
  struct VOLUME;
  struct PXE;
  Platform& Host() { return platform_; }
  bool NextReadFails();
  void Adopt(std::unique_ptr<OPEN_FILE> file);
  void Close(OPEN_FILE* file);
  EFI_STATUS NextDispatch();
  void SetLastOpenName(const CHAR16* name) { lastOpenName_ = name; }

 private:
  Platform& platform_;
  std::list<std::unique_ptr<FILE_SYSTEM>> fileSystems_;
  std::list<std::unique_ptr<BLOCK_DEVICE>> blockDevices_;
  std::list<std::unique_ptr<Disk>> disks_;
  std::list<std::unique_ptr<VOLUME>> volumes_;
  std::list<std::unique_ptr<PXE>> pxes_;
  std::list<std::unique_ptr<EFI_USB_IO_PROTOCOL>> usbs_;
  std::list<std::vector<UINT8>> usbPaths_;
  std::list<std::unique_ptr<OPEN_FILE>> openFiles_;
  std::unique_ptr<EFI_DXE_SERVICES> dxe_;
  UINTN dispatchSuccesses_ = 0;
  UINTN dispatchCalls_ = 0;
  UINT64 readCount_ = 0;
  UINT64 failReadAt_ = 0;
  std::u16string lastOpenName_;
};

}  // namespace host
