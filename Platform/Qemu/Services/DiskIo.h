// EFI_DISK_IO_PROTOCOL over U-Boot's block I/O, which U-Boot 2023.01 offers without disk I/O: hard-drive
// short-form paths are expanded by finding the partition among the disk I/O handles.
#pragma once

#include "Uefi/Types.h"

// Installs a disk I/O protocol on every handle with block I/O and without disk I/O. *installed receives how
// many were installed. Each instance is a pool record that stays with its handle.
EFI_STATUS DiskIoInstall(UINTN* installed);
