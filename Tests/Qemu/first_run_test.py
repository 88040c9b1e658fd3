#!/usr/bin/env python3
"""Boots U-Boot's UEFI under QEMU with the qemu-virt images: Velinet as a driver, then Kernboot as an
application with load options, and checks the serial log for each image's line."""
import argparse
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "Platform", "Qemu"))
import uboot_run  # noqa: E402

IMAGES = None
LOAD_OPTIONS = "-k Image -i initrd.cpio -d virt.dtb -c console=ttyAMA0 root=/dev/vda"


class FirstRunOnUBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        workdir = tempfile.mkdtemp(prefix="qemu-first-run-")
        try:
            steps, files, env = uboot_run.image_steps(IMAGES, LOAD_OPTIONS)
            cls.log, cls.status = uboot_run.boot(steps, files, 60, workdir, env)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def assertInLog(self, marker):
        self.assertIn(marker, self.log, f"'{marker}' is not in the serial log:\n{self.log}")

    def test_qemu_powers_off_by_itself(self):
        self.assertEqual(self.status, 0, self.log)
        self.assertInLog("poweroff")

    def test_velinet_entry_runs_as_a_driver(self):
        self.assertInLog("Velinet: driver image entered")

    def test_both_images_write_debug_output_to_the_pl011(self):
        self.assertInLog("Velinet: debug output ready")
        self.assertInLog("Kernboot: debug output ready")

    def test_kernboot_shows_its_load_options(self):
        self.assertInLog(f"Kernboot: load options: [{LOAD_OPTIONS}]")

    def test_kernboot_links_libfdt(self):
        self.assertInLog("Kernboot: built-in device tree is valid")

    def test_nothing_faulted(self):
        for fault in ("Synchronous Abort", "EFI LOAD FAILED", "Unhandled", "resetting"):
            self.assertNotIn(fault, self.log)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", required=True)
    args, rest = parser.parse_known_args()
    IMAGES = args.images
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
