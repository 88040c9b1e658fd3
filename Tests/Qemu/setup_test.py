#!/usr/bin/env python3
"""The setup browser on U-Boot, driven over the serial console as a person would: our platform image,
Velinet as a driver, then QemuSetup.efi, which binds Velinet to the machine's virtio NIC (QEMU's user-mode
network) and opens the form browser on its form. The keys switch the interface to a static address, mask,
gateway and DNS server and save; the stored configuration variable then holds them."""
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
RUN_TIMEOUT = 60
DOWN = "\x1b[B"
ENTER = "\r"
F10 = "\x1b[21~"


def run(script):
    steps, files = uboot_run.start_steps(IMAGES, (uboot_run.PLATFORM_IMAGE, "Velinet.efi", "QemuSetup.efi"))
    workdir = tempfile.mkdtemp(prefix="qemu-setup-")
    try:
        return uboot_run.boot(steps, files, RUN_TIMEOUT, workdir, nic=uboot_run.user_nic(), serial_script=script)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


class SetupOverTheSerialConsole(unittest.TestCase):
    def assertInLog(self, result, marker):
        self.assertIn(marker, result.log, f"'{marker}' is not in the serial log:\n{result.log[-6000:]}")

    def test_the_form_switches_the_interface_to_a_static_address_and_stores_it(self):
        # Each step waits for what the previous keys drew, then types: Configured on (the text fields
        # appear), then each field (Down to it, Enter, the text, Enter), then Save Changes and Exit.
        script = [("F10=Save and Exit", ENTER),
                  ("Local IP Address", DOWN + DOWN + ENTER + "10.0.2.77" + ENTER),
                  ("[10.0.2.77]", DOWN + ENTER + "255.255.255.0" + ENTER),
                  ("[255.255.255.0]", DOWN + ENTER + "10.0.2.2" + ENTER),
                  ("[10.0.2.2]", DOWN + ENTER + "10.0.2.3 10.0.2.4" + ENTER),
                  ("[10.0.2.3 10.0.2.4]", DOWN + ENTER)]
        result = run(script)
        self.assertIsNone(result.failure, result.log[-6000:])
        self.assertNotIn("ASSERT", result.log)
        self.assertInLog(result, "QemuSetup: 1 form set")
        self.assertInLog(result, "IPv4 Network Configuration")
        self.assertInLog(result, "QemuSetup: saved")
        self.assertInLog(result, "QemuSetup: stored 525400123456: policy static, address 10.0.2.77/255.255.255.0, "
                                 "gateway 10.0.2.2, dns 10.0.2.3 10.0.2.4")

    def test_a_refused_field_shows_its_pop_up_and_esc_leaves_without_saving(self):
        # A mask with a hole is refused by Velinet with its pop-up; a key closes it, Esc leaves the form.
        script = [("F10=Save and Exit", ENTER),
                  ("Local IP Address", DOWN + DOWN + DOWN + ENTER + "255.0.255.0" + ENTER),
                  ("Invalid Subnet Mask!", ENTER),
                  ("The value was refused", "\x1b"),
                  ]
        result = run(script)
        self.assertIsNone(result.failure, result.log[-6000:])
        self.assertInLog(result, "QemuSetup: left without saving")
        # What Velinet stored at its start (the DHCP policy) is all there is.
        self.assertInLog(result, "QemuSetup: stored 525400123456: policy dhcp\r")
        self.assertNotIn("policy static", result.log)


def main():
    global IMAGES
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", required=True)
    options, rest = parser.parse_known_args()
    IMAGES = options.images
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
