#!/usr/bin/env python3
"""Boots U-Boot's UEFI under QEMU with our platform image and checks what it gives Kernboot's loaders there:
device-path-from-text that turns U-Boot's own text of every one of its device paths back into the same
bytes (the image checks each path itself and prints the count), the HOB list, the DXE services table, and
disk I/O, through which Kernboot expands a hard-drive short form to U-Boot's partition and loads from it; and
a memory-mapped path, which no U-Boot handle matches, loaded all the same."""
import argparse
import os
import re
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "Platform", "Qemu"))
import uboot_run  # noqa: E402

IMAGES = None
RUN_TIMEOUT = 30


class PlatformImageOnUBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        steps, files = uboot_run.start_steps(IMAGES, [uboot_run.PLATFORM_IMAGE])
        workdir = tempfile.mkdtemp(prefix=f"qemu-platform-image-{os.getpid()}-")
        try:
            cls.result = uboot_run.boot(steps, files, RUN_TIMEOUT, workdir)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def test_run_ends_cleanly(self):
        self.assertIsNone(self.result.failure, self.result.log)

    def test_device_path_from_text_gives_the_firmwares_bytes_for_every_path(self):
        match = re.search(r"device path from text gives the firmware's bytes for (\d+) of (\d+) paths", self.result.log)
        self.assertIsNotNone(match, self.result.log)
        same, total = int(match.group(1)), int(match.group(2))
        # At least the root, the virtio disk and its partition.
        self.assertGreaterEqual(total, 3, self.result.log)
        self.assertEqual(same, total, self.result.log)

    def test_hob_list_and_dxe_services_are_installed(self):
        self.assertIn("QemuPlatform: the HOB list (memory of the device tree) installed", self.result.log)
        self.assertIn("QemuPlatform: the DXE services table (nothing to dispatch) installed", self.result.log)


def run_kernboot(arguments):
    """Our platform image, then Kernboot with arguments; the disk holds a small file named Image."""
    steps, files, env = uboot_run.platform_image_steps(IMAGES, arguments)
    workdir = tempfile.mkdtemp(prefix=f"qemu-short-form-{os.getpid()}-")
    try:
        image = os.path.join(workdir, "Image")
        with open(image, "wb") as out:
            out.write(bytes(range(256)) * 64)
        files["Image"] = image
        return uboot_run.boot(steps, files, RUN_TIMEOUT, workdir, env)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def short_form(signature):
    # A short form names the partition by number and signature only; its start and size are not compared.
    return f"HD(1,MBR,0x{signature:08X},0x0,0x0)"


class LoadingOnUBoot(unittest.TestCase):
    def test_short_form_kernel_path_loads_from_the_partition(self):
        disk = short_form(uboot_run.DISK_SIGNATURE)
        # The kernel loads through the expanded path; the initrd that does not exist then stops the boot.
        result = run_kernboot(f"{disk}/Image -f {disk}/NoSuchInitrd")
        self.assertIn("ERROR: Did not find initrd image (Not Found)", result.log, result.log)
        self.assertNotIn("Did not find Linux kernel", result.log, result.log)

    def test_memory_range_with_no_handle_loads(self):
        # No U-Boot handle matches a path that begins with a memory-mapped node: the range is copied as it is.
        disk = short_form(uboot_run.DISK_SIGNATURE)
        result = run_kernboot(f"MemoryMapped(0x2,0x40000000,0x40010000) -f {disk}/NoSuchInitrd")
        self.assertIn("ERROR: Did not find initrd image (Not Found)", result.log, result.log)
        self.assertNotIn("Did not find Linux kernel", result.log, result.log)

    def test_short_form_of_another_disk_is_not_found(self):
        result = run_kernboot(f"{short_form(uboot_run.DISK_SIGNATURE + 1)}/Image")
        self.assertIn("ERROR: Did not find Linux kernel (Not Found)", result.log, result.log)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", required=True)
    arguments, rest = parser.parse_known_args()
    IMAGES = arguments.images
    unittest.main(argv=[sys.argv[0]] + rest)
