#!/usr/bin/env python3
"""The setup browser on U-Boot, driven over the serial console as a person would: our platform image,
Velinet as a driver, then QemuSetup.efi, which binds Velinet to the machine's virtio NIC and opens the form
browser on its form. The keys switch the interface to a static address, mask, gateway and DNS servers and
save; the stored configuration variable then holds them, and (on a tap device in a namespace of the test,
as root) Linux pings the address just saved."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "Platform", "Qemu"))
import uboot_run  # noqa: E402

IMAGES = None
RUN_TIMEOUT = 60
DOWN = "\x1b[B"
ENTER = "\r"
F10 = "\x1b[21~"


def run(script, nic=None, load_options="", prefix=()):
    steps, files = uboot_run.start_steps(IMAGES, (uboot_run.PLATFORM_IMAGE, "Velinet.efi"))
    files["QemuSetup.efi"] = uboot_run.image_file(IMAGES, "QemuSetup.efi")
    steps += ["load virtio 0:1 ${kernel_addr_r} QemuSetup.efi", f"setenv bootargs {load_options}",
              "bootefi ${kernel_addr_r}"]
    workdir = tempfile.mkdtemp(prefix="qemu-setup-")
    try:
        return uboot_run.boot(steps, files, RUN_TIMEOUT, workdir, nic=nic or uboot_run.user_nic(),
                              prefix=prefix, serial_script=script)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def save_script(address, mask, gateway, dns):
    """Configured on (the text fields appear), then each field (Down to it, Enter, the text, Enter), then
    Save Changes and Exit; each step waits for what the previous keys drew."""
    return [("F10=Save and Exit", ENTER),
            ("Local IP Address", DOWN + DOWN + ENTER + address + ENTER),
            (f"[{address}]", DOWN + ENTER + mask + ENTER),
            (f"[{mask}]", DOWN + ENTER + gateway + ENTER),
            (f"[{gateway}]", DOWN + ENTER + dns + ENTER),
            (f"[{dns}]", DOWN + ENTER)]


def sh(command):
    return subprocess.run(command, shell=True, capture_output=True, text=True)


class Tap:
    """A network namespace of this process holding a tap device with an address of its own subnet; QEMU runs
    inside it. Removed at the end."""

    def __init__(self):
        self.name = f"vstap{os.getpid() % 100000}"
        self.netns = f"vsetup{os.getpid()}"
        self.subnet = f"10.97.{os.getpid() % 250}"
        self.prefix = ["ip", "netns", "exec", self.netns]

    def __enter__(self):
        made = sh(f"ip netns add {self.netns} && ip netns exec {self.netns} sh -c '"
                  f"ip tuntap add dev {self.name} mode tap && "
                  f"sysctl -qw net.ipv6.conf.{self.name}.disable_ipv6=1 && "
                  f"ip addr add {self.subnet}.1/24 dev {self.name} && ip link set {self.name} up && "
                  f"ip link set lo up'")
        if made.returncode != 0:
            sh(f"ip netns delete {self.netns}")
            raise RuntimeError(f"no namespace with a tap device (root needed): {made.stderr}")
        return self

    def __exit__(self, *_):
        sh(f"ip netns delete {self.netns}")

    def ping(self, address):
        return sh(f"ip netns exec {self.netns} ping -c 1 -W 1 -I {self.name} {address}")


class SetupOverTheSerialConsole(unittest.TestCase):
    def assertInLog(self, result, marker):
        self.assertIn(marker, result.log, f"'{marker}' is not in the serial log:\n{result.log[-6000:]}")

    def test_the_form_switches_the_interface_to_a_static_address_and_stores_it(self):
        result = run(save_script("10.0.2.77", "255.255.255.0", "10.0.2.2", "10.0.2.3 10.0.2.4"))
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


    def test_linux_pings_the_address_saved_in_the_form(self):
        with Tap() as tap:
            address = f"{tap.subnet}.77"
            answered = []

            # Pings from the start: only the address saved in the form can answer them.
            def ping():
                deadline = time.monotonic() + RUN_TIMEOUT
                while time.monotonic() < deadline and not answered:
                    reply = tap.ping(address)
                    if reply.returncode == 0:
                        answered.append(reply.stdout)
                    time.sleep(0.2)

            pinger = threading.Thread(target=ping)
            pinger.start()
            result = run(save_script(address, "255.255.255.0", f"{tap.subnet}.1", f"{tap.subnet}.53"),
                         nic=uboot_run.tap_nic(tap.name), load_options="serve=6", prefix=tap.prefix)
            pinger.join()
            self.assertIsNone(result.failure, result.log[-6000:])
            self.assertInLog(result, "QemuSetup: saved")
            self.assertInLog(result, f"policy static, address {address}/255.255.255.0")
            self.assertInLog(result, "QemuSetup: serving for 6 s")
            self.assertTrue(answered, f"Linux's pings to {address} were not answered:\n{result.log[-3000:]}")
            self.assertIn(f"from {address}", answered[0])


def main():
    global IMAGES
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", required=True)
    options, rest = parser.parse_known_args()
    IMAGES = options.images
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
