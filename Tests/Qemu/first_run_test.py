#!/usr/bin/env python3
"""Boots U-Boot's UEFI under QEMU with the qemu-virt images: our platform image, Velinet as a driver, the
driver check, then Kernboot as an application with load options; checks that Velinet's driver binding is
published, each image's lines are in the serial log, and that a run in which an image asserts is stopped at
the assertion rather than left to its time-out."""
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
# A run takes about a second; the time-out only bounds a run that hangs.
RUN_TIMEOUT = 30


def run(steps, files, env=None):
    workdir = tempfile.mkdtemp(prefix="qemu-first-run-")
    try:
        return uboot_run.boot(steps, files, RUN_TIMEOUT, workdir, env)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


class LogChecks(unittest.TestCase):
    result = None

    def assertInLog(self, marker):
        self.assertIn(marker, self.result.log, f"'{marker}' is not in the serial log:\n{self.result.log}")


class FirstRunOnUBoot(LogChecks):
    @classmethod
    def setUpClass(cls):
        steps, files, env = uboot_run.platform_image_steps(IMAGES, LOAD_OPTIONS)
        cls.result = run(steps, files, env)

    def test_run_powers_off_by_itself_and_nothing_faulted(self):
        self.assertIsNone(self.result.failure, self.result.log)
        self.assertEqual(self.result.status, 0, self.result.log)
        for fault in ("ASSERT", "Synchronous Abort", "EFI LOAD FAILED", "Unhandled", "Resetting"):
            self.assertNotIn(fault, self.result.log)

    def test_our_platform_image_supplies_what_uboot_lacks_and_finds_what_it_has(self):
        for line in ("QemuPlatform: the firmware has HII string", "QemuPlatform: the firmware has HII database",
                     "QemuPlatform: the deferred-procedure-call protocol installed",
                     "QemuPlatform: HII configuration routing installed",
                     "QemuPlatform: HII database for forms in front of the firmware's",
                     "QemuPlatform: the form browser installed"):
            self.assertInLog(line)

    def test_our_deferred_call_queue_dispatches_by_tpl_on_uboot(self):
        # Queued at TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY; they must run highest TPL first, each at its own.
        self.assertInLog("DriverCheck: deferred calls ran at 0x10 0x08 0x04\r")

    def test_velinet_publishes_its_driver_binding_with_relocated_entries(self):
        # Entries inside the image show that U-Boot applied Velinet's base relocations to the binding.
        bindings = uboot_run.binding_lines(self.result.log)
        velinet = [(version, inside) for version, path, inside in bindings if path.endswith("Velinet.efi")]
        self.assertEqual(velinet, [(0x0A, True)], f"driver bindings listed: {bindings}\n{self.result.log}")

    def test_each_image_writes_its_debug_line_to_the_pl011(self):
        self.assertInLog("Velinet: debug output ready")
        self.assertInLog("Kernboot: debug output ready")

    def test_kernboot_shows_its_load_options(self):
        self.assertInLog(f"Kernboot: load options: [{LOAD_OPTIONS}]")

    def test_kernboot_reports_a_bad_start_with_its_message_and_status_line(self):
        # The first run's load options begin with a flag: the kernel path must come first.
        self.assertInLog("Path to the Linux kernel not defined.")
        self.assertInLog("Linux boot loader error - Not Found.")

    def test_the_demo_check_finds_nothing_wrong(self):
        self.assertEqual(uboot_run.first_run_problems(self.result, LOAD_OPTIONS), [])


class AssertingImageStopsTheRun(LogChecks):
    """Velinet started without our platform image cannot find HII configuration routing: its start-up
    asserts and spins, and the run must end there, saying so, instead of at the time-out."""

    @classmethod
    def setUpClass(cls):
        steps, files = uboot_run.start_steps(IMAGES, ("Velinet.efi", uboot_run.CHECK_IMAGE))
        cls.result = run(steps, files)

    def test_run_stops_at_the_assertion_and_names_it(self):
        self.assertTrue(self.result.asserted, f"failure: {self.result.failure}\n{self.result.log}")
        self.assertIn("ASSERT [Velinet] Hii.cpp", self.result.failure)
        self.assertInLog("uboot_run: an image asserted, QEMU stopped: ASSERT [Velinet]")

    def test_nothing_after_the_assertion_ran(self):
        self.assertNotIn("DriverCheck:", self.result.log)
        self.assertNotIn(uboot_run.POWEROFF_MARKER, self.result.log)

    def test_the_demo_check_reports_the_assertion(self):
        problems = uboot_run.first_run_problems(self.result, LOAD_OPTIONS)
        self.assertTrue(problems and problems[0].startswith("an image asserted"), problems)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", required=True)
    args, rest = parser.parse_known_args()
    IMAGES = args.images
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
