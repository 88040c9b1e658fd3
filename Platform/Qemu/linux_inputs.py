#!/usr/bin/env python3
"""The real inputs of a Linux boot on QEMU: Debian's arm64 cloud kernel and busybox-static:arm64, fetched
with apt-get download (the arm64 packages: a plain download on this machine would fetch amd64), unpacked
with dpkg-deb -x (never installed) and cached; an initramfs whose /init reports what the kernel received;
QEMU virt's own device trees (dumpdtb).

The cache is a folder outside the source tree (the build tree, or KERNBOOT_LINUX_CACHE); nothing here is
ever committed. Parallel runs share the cache under a lock, so the download happens once.
"""
import argparse
import fcntl
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

KERNEL_METAPACKAGE = "linux-image-cloud-arm64:arm64"
BUSYBOX_PACKAGE = "busybox-static:arm64"

# What /init prints; the checks read these lines back from the serial log.
INIT_MARKER = "KERNBOOT-INIT: started"
INIT_DONE = "KERNBOOT-INIT: done"

# /init runs busybox applets by name through the one binary, so the archive needs no links. It prints the
# command line, the /chosen initrd range (two big-endian 64-bit cells in hexadecimal) and the processors,
# then powers off; QEMU's -no-reboot makes that the end of the run.
INIT_SCRIPT = f"""#!/bin/busybox sh
B=/bin/busybox
$B mount -t proc proc /proc
$B mount -t sysfs sys /sys
$B echo "{INIT_MARKER}"
$B echo "KERNBOOT-INIT: cmdline [$($B cat /proc/cmdline)]"
start=$($B od -An -tx1 /proc/device-tree/chosen/linux,initrd-start 2>/dev/null | $B tr -d ' \\n')
end=$($B od -An -tx1 /proc/device-tree/chosen/linux,initrd-end 2>/dev/null | $B tr -d ' \\n')
$B echo "KERNBOOT-INIT: initrd [$start-$end]"
$B echo "KERNBOOT-INIT: processors [$($B grep -c ^processor /proc/cpuinfo)] online [$($B cat /sys/devices/system/cpu/online)]"
$B echo "{INIT_DONE}"
$B poweroff -f
"""


class InputError(Exception):
    """An input that cannot be made: a package that cannot be resolved or fetched, a missing tool."""


def default_cache():
    configured = os.environ.get("KERNBOOT_LINUX_CACHE")
    if configured:
        return configured
    return os.path.join(os.path.expanduser("~"), ".cache", "kernboot-linux")


def run(command, **options):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)
    if result.returncode != 0:
        raise InputError(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()[-400:]}")
    return result.stdout


def kernel_package():
    """The versioned kernel package the metapackage depends on, e.g. linux-image-6.1.0-59-cloud-arm64:arm64."""
    text = run(["apt-cache", "depends", KERNEL_METAPACKAGE])
    found = re.search(r"Depends:\s*(linux-image-[0-9][^\s:]*-cloud-arm64)", text)
    if found is None:
        raise InputError(f"{KERNEL_METAPACKAGE} names no kernel package (apt-cache depends said: {text.strip()})")
    return found.group(1) + ":arm64"


def download(package, folder):
    """apt-get download into folder; returns the .deb's path."""
    before = set(os.listdir(folder))
    run(["apt-get", "download", "-q", package], cwd=folder)
    fetched = [name for name in set(os.listdir(folder)) - before if name.endswith(".deb")]
    if len(fetched) != 1:
        raise InputError(f"apt-get download {package} left {fetched} in {folder}")
    return os.path.join(folder, fetched[0])


class Inputs:
    """The cached inputs: paths of the kernel Image, busybox and the initramfs."""

    def __init__(self, cache):
        self.cache = cache
        self.kernel = os.path.join(cache, "Image")
        # The same kernel's unsigned build (its package's -unsigned twin): the Image without the certificate
        # table the shipped one carries. Fetched on first use by fetch_unsigned.
        self.unsigned_kernel = os.path.join(cache, "Image-unsigned")
        self.busybox = os.path.join(cache, "busybox")
        self.initramfs = os.path.join(cache, "initramfs.cpio")
        self.version_file = os.path.join(cache, "kernel-package")

    def complete(self):
        return all(os.path.exists(path) for path in (self.kernel, self.busybox, self.initramfs, self.version_file))

    @property
    def kernel_package(self):
        with open(self.version_file) as text:
            return text.read().strip()


def fetch(cache=None):
    """Makes (once) and returns the cached inputs."""
    cache = cache or default_cache()
    os.makedirs(cache, exist_ok=True)
    inputs = Inputs(cache)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if inputs.complete():
            return inputs
        for tool in ("apt-get", "apt-cache", "dpkg-deb"):
            if shutil.which(tool) is None:
                raise InputError(f"{tool} is missing")
        work = tempfile.mkdtemp(prefix="fetch-", dir=cache)
        try:
            def download_both():
                for name in os.listdir(work):
                    os.remove(os.path.join(work, name))
                package = kernel_package()
                return package, [(download(name, work), target)
                                 for name, target in ((package, "kernel"), (BUSYBOX_PACKAGE, "busybox"))]
            try:
                package, debs = download_both()
            except InputError:
                # Package lists older than the mirror name versions it no longer has: refresh them once.
                if os.geteuid() != 0:
                    raise
                run(["apt-get", "-o", "DPkg::Lock::Timeout=300", "update", "-q"])
                package, debs = download_both()
            for deb, target in debs:
                unpacked = os.path.join(work, target)
                run(["dpkg-deb", "-x", deb, unpacked])
            images = [name for name in os.listdir(os.path.join(work, "kernel", "boot")) if name.startswith("vmlinuz-")]
            if len(images) != 1:
                raise InputError(f"{package} holds {images} in /boot, not one vmlinuz")
            image = os.path.join(work, "kernel", "boot", images[0])
            with open(image, "rb") as kernel:
                head = kernel.read(64)
            if head[0x38:0x3c] != b"ARM\x64":
                raise InputError(f"{image} is not a raw arm64 Image (no ARM\\x64 magic at 0x38)")
            shutil.copyfile(os.path.join(work, "busybox", "bin", "busybox"), inputs.busybox + ".new")
            os.replace(inputs.busybox + ".new", inputs.busybox)
            write_initramfs(inputs.initramfs, inputs.busybox)
            shutil.copyfile(image, inputs.kernel + ".new")
            os.replace(inputs.kernel + ".new", inputs.kernel)
            with open(inputs.version_file, "w") as text:
                text.write(package + "\n")
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return inputs


def fetch_unsigned(inputs):
    """Makes (once) the unsigned build of the cached kernel, inputs.unsigned_kernel, from the package whose
    name is the cached kernel's with -unsigned."""
    with open(os.path.join(inputs.cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(inputs.unsigned_kernel):
            return inputs.unsigned_kernel
        package = inputs.kernel_package.replace(":arm64", "-unsigned:arm64")
        work = tempfile.mkdtemp(prefix="fetch-", dir=inputs.cache)
        try:
            run(["dpkg-deb", "-x", download(package, work), os.path.join(work, "kernel")])
            boot = os.path.join(work, "kernel", "boot")
            images = [name for name in os.listdir(boot) if name.startswith("vmlinuz-")]
            if len(images) != 1:
                raise InputError(f"{package} holds {images} in /boot, not one vmlinuz")
            shutil.copyfile(os.path.join(boot, images[0]), inputs.unsigned_kernel + ".new")
            os.replace(inputs.unsigned_kernel + ".new", inputs.unsigned_kernel)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return inputs.unsigned_kernel


def cpio_entry(name, mode, data=b"", rdev=(0, 0), ino=1):
    """One newc record: the 110-byte ASCII header, the name, the data, each padded to 4 bytes."""
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
    header = b"070701" + b"".join(f"{value:08x}".encode() for value in fields)
    record = header + name.encode() + b"\0"
    record += b"\0" * (-len(record) % 4)
    record += data + b"\0" * (-len(data) % 4)
    return record


def write_initramfs(path, busybox):
    """The initramfs: /init, /bin/busybox, the mount points and /dev/console (the kernel opens it for init's
    output; an archive made without root can still carry the device node)."""
    with open(busybox, "rb") as binary:
        busybox_bytes = binary.read()
    entries = [
        ("bin", stat.S_IFDIR | 0o755, b"", (0, 0)),
        ("dev", stat.S_IFDIR | 0o755, b"", (0, 0)),
        ("dev/console", stat.S_IFCHR | 0o600, b"", (5, 1)),
        ("proc", stat.S_IFDIR | 0o755, b"", (0, 0)),
        ("sys", stat.S_IFDIR | 0o755, b"", (0, 0)),
        ("bin/busybox", stat.S_IFREG | 0o755, busybox_bytes, (0, 0)),
        ("init", stat.S_IFREG | 0o755, INIT_SCRIPT.encode(), (0, 0)),
    ]
    archive = b"".join(cpio_entry(name, mode, data, rdev, index + 1)
                       for index, (name, mode, data, rdev) in enumerate(entries))
    archive += cpio_entry("TRAILER!!!", 0, b"", (0, 0), 0)
    archive += b"\0" * (-len(archive) % 512)
    with open(path + ".new", "wb") as out:
        out.write(archive)
    os.replace(path + ".new", path)


def dump_tree(path, smp=1, memory="256M", virtualization=False, firmware=None):
    """QEMU virt's own device tree for that machine, compacted by dtc (dumpdtb pads it to 1 MiB). The
    firmware must be the run's: with firmware QEMU enables ACPI and replaces the PL061 GPIO at 0x09030000 by
    its ACPI event device, so a tree dumped without it names a device the machine does not have."""
    machine = "virt,virtualization=on" if virtualization else "virt"
    raw = path + ".raw"
    command = ["qemu-system-aarch64", "-M", f"{machine},dumpdtb={raw}", "-cpu", "cortex-a57", "-smp", str(smp),
               "-m", memory, "-nographic", "-nic", "none"]
    if firmware is not None:
        command += ["-bios", firmware]
    run(command)
    run(["dtc", "-q", "-I", "dtb", "-O", "dtb", "-o", path, raw])
    os.remove(raw)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", default=None, help=f"cache folder (default {default_cache()})")
    args = parser.parse_args()
    try:
        inputs = fetch(args.cache)
    except InputError as error:
        print(f"linux_inputs: FAILED: {error}", file=sys.stderr)
        return 1
    print(f"linux_inputs: {inputs.kernel_package} and busybox-static in {inputs.cache}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
