#!/usr/bin/env python3
"""The QEMU + U-Boot run: builds a FAT disk image with the EFI images (mtools, no mounting), writes a
U-Boot environment into a pflash image, boots U-Boot's UEFI on QEMU virt and captures the serial log.

U-Boot runs non-interactively: bootcmd loads each image from the disk, starts it with bootefi and ends
with poweroff, so QEMU exits by itself. Every run has a time-out.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

UBOOT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
FLASH_SIZE = 64 * 1024 * 1024   # QEMU virt wants each pflash bank to be exactly 64 MiB
ENV_SIZE = 0x40000              # U-Boot's environment at the start of the second bank
DISK_SIZE = 32 * 1024 * 1024
PARTITION_START = 2048          # in 512-byte sectors


def write_env(path, variables):
    """A U-Boot environment: CRC32 of the data area, then key=value\\0 pairs, padded with zeros."""
    data = b"".join(f"{key}={value}".encode() + b"\0" for key, value in variables.items()) + b"\0"
    if len(data) > ENV_SIZE - 4:
        raise SystemExit("uboot_run: the environment does not fit its flash area")
    data = data.ljust(ENV_SIZE - 4, b"\0")
    with open(path, "wb") as flash:
        flash.write(zlib.crc32(data).to_bytes(4, "little") + data)
        flash.truncate(FLASH_SIZE)


def write_disk(path, files):
    """An MBR disk with one FAT partition holding the given files (name -> host path)."""
    sectors = DISK_SIZE // 512
    with open(path, "wb") as disk:
        disk.truncate(DISK_SIZE)
        mbr = bytearray(512)
        entry = bytes([0x00, 0, 0, 0, 0x0C, 0, 0, 0])
        entry += PARTITION_START.to_bytes(4, "little") + (sectors - PARTITION_START).to_bytes(4, "little")
        mbr[446:462] = entry
        mbr[510:512] = b"\x55\xaa"
        disk.write(mbr)
    target = f"{path}@@{PARTITION_START * 512}"
    subprocess.run(["mformat", "-i", target, "-T", str(sectors - PARTITION_START),
                    "-h", "64", "-s", "32", "-v", "VELINET", "::"], check=True,
                   stdout=subprocess.DEVNULL)
    for name, source in files.items():
        subprocess.run(["mcopy", "-i", target, source, f"::/{name}"], check=True)


def boot(steps, files, timeout, workdir, extra_env=None):
    """Boots U-Boot with a bootcmd made of the given U-Boot commands and returns the serial log."""
    disk = os.path.join(workdir, "disk.img")
    env = os.path.join(workdir, "env.img")
    write_disk(disk, files)
    variables = {"bootdelay": "0", "kernel_addr_r": "0x40400000", "bootcmd": "; ".join(steps + ["poweroff"])}
    variables.update(extra_env or {})
    write_env(env, variables)
    command = [
        "qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "1G", "-nographic",
        "-nic", "none", "-no-reboot", "-bios", UBOOT,
        "-drive", f"if=pflash,unit=1,format=raw,file={env}",
        "-drive", f"if=none,id=disk0,format=raw,file={disk},snapshot=on",
        "-device", "virtio-blk-device,drive=disk0",
    ]
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=timeout)
        return result.stdout.decode("utf-8", "replace"), result.returncode
    except subprocess.TimeoutExpired as expired:
        log = (expired.stdout or b"").decode("utf-8", "replace")
        return log + f"\nuboot_run: QEMU did not power off within {timeout} s\n", -1


def image_steps(images, load_options):
    """Starts Velinet as a driver, then Kernboot as an application with its load options."""
    steps = ["virtio scan"]
    files = {}
    for name in ("Velinet.efi", "Kernboot.efi"):
        path = os.path.join(images, name)
        if not os.path.exists(path):
            raise SystemExit(f"uboot_run: {path} is missing: build the images first (./run images)")
        files[name] = path
    steps += ["load virtio 0:1 ${kernel_addr_r} Velinet.efi", "bootefi ${kernel_addr_r}",
              "load virtio 0:1 ${kernel_addr_r} Kernboot.efi", "setenv bootargs ${kernboot_args}",
              "bootefi ${kernel_addr_r}"]
    return steps, files, {"kernboot_args": load_options}


# Our own images that the runs start around the project's: the platform services U-Boot lacks (the
# deferred-procedure-call protocol, HII configuration routing) before Velinet, the driver check after it.
PLATFORM_IMAGE = "QemuPlatform.efi"
CHECK_IMAGE = "DriverCheck.efi"


def image_file(images, name):
    path = os.path.join(images, name)
    if not os.path.exists(path):
        raise SystemExit(f"uboot_run: {path} is missing: build the images first (./run images)")
    return path


def start_step(name):
    return ["load virtio 0:1 ${kernel_addr_r} " + name, "bootefi ${kernel_addr_r}"]


def driver_steps(images):
    """Starts our platform image, then Velinet as a driver, then the driver check that lists every binding."""
    steps = ["virtio scan"]
    files = {}
    for name in (PLATFORM_IMAGE, "Velinet.efi", CHECK_IMAGE):
        files[name] = image_file(images, name)
        steps += start_step(name)
    return steps, files


def platform_image_steps(images, load_options):
    """The drivers as driver_steps starts them, then Kernboot as an application with its load options."""
    steps, files = driver_steps(images)
    files["Kernboot.efi"] = image_file(images, "Kernboot.efi")
    steps += ["load virtio 0:1 ${kernel_addr_r} Kernboot.efi", "setenv bootargs ${kernboot_args}",
              "bootefi ${kernel_addr_r}"]
    return steps, files, {"kernboot_args": load_options}


def binding_lines(log):
    """The driver check's lines: (version, image path) of every driver binding it listed."""
    found = []
    for line in log.splitlines():
        marker = "DriverCheck: binding version "
        at = line.find(marker)
        if at < 0:
            continue
        fields = line[at + len(marker):].split(" image ", 1)
        if len(fields) == 2:
            found.append((int(fields[0], 16), fields[1].strip()))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", required=True, help="folder with the qemu-virt Velinet.efi and Kernboot.efi")
    parser.add_argument("--load-options", default="-k Image -d virt.dtb -c console=ttyAMA0",
                        help="Kernboot's load options (U-Boot's bootargs)")
    parser.add_argument("--timeout", type=int, default=60)
    parser.add_argument("--log", help="write the serial log here")
    parser.add_argument("--show-log", action="store_true", help="print the serial log")
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="uboot-run-")
    try:
        steps, files, env = platform_image_steps(args.images, args.load_options)
        log, status = boot(steps, files, args.timeout, workdir, env)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if args.log:
        with open(args.log, "w") as out:
            out.write(log)
    if args.show_log:
        sys.stdout.write(log)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
