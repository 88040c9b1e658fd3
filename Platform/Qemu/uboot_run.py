#!/usr/bin/env python3
"""The QEMU + U-Boot run: builds a FAT disk image with the EFI images (mtools, no mounting), writes a
U-Boot environment into a pflash image, boots U-Boot's UEFI on QEMU virt and captures the serial log.

U-Boot runs non-interactively: bootcmd loads each image from the disk, starts it with bootefi and ends
with poweroff, so QEMU exits by itself. Every run has a time-out, and a run in which an image asserts is
stopped as soon as the assertion's line is on the serial port.
"""
import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

UBOOT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
FLASH_SIZE = 64 * 1024 * 1024   # QEMU virt wants each pflash bank to be exactly 64 MiB
ENV_SIZE = 0x40000              # U-Boot's environment at the start of the second bank
DISK_SIZE = 32 * 1024 * 1024   # at least; a disk grows with the files it holds
PARTITION_START = 2048          # in 512-byte sectors
DISK_SIGNATURE = 0x4B52424E     # the MBR's disk signature, which the partition's hard-drive node carries


class Machine:
    """The QEMU virt machine of a run: cores, memory, and whether U-Boot runs at EL2 (virtualization=on)
    rather than EL1."""

    def __init__(self, smp=1, memory="1G", virtualization=False):
        self.smp = smp
        self.memory = memory
        self.virtualization = virtualization

    def qemu_options(self):
        machine = "virt,virtualization=on" if self.virtualization else "virt"
        return ["-M", machine, "-cpu", "cortex-a57", "-smp", str(self.smp), "-m", self.memory]

    def __str__(self):
        return f"EL{2 if self.virtualization else 1} -smp {self.smp} -m {self.memory}"


class RunError(Exception):
    """A run that cannot be made: a missing image, firmware or tool."""


def write_env(path, variables):
    """A U-Boot environment: CRC32 of the data area, then key=value\\0 pairs, padded with zeros."""
    data = b"".join(f"{key}={value}".encode() + b"\0" for key, value in variables.items()) + b"\0"
    if len(data) > ENV_SIZE - 4:
        raise RunError("the environment does not fit its flash area")
    data = data.ljust(ENV_SIZE - 4, b"\0")
    with open(path, "wb") as flash:
        flash.write(zlib.crc32(data).to_bytes(4, "little") + data)
        flash.truncate(FLASH_SIZE)


def disk_size(files, extra=0):
    """The size of a disk for the files (name -> host path) and extra bytes: room for FAT's own structures,
    whole MiB, at least DISK_SIZE."""
    content = sum(os.path.getsize(source) for source in files.values()) + extra
    return max(DISK_SIZE, (content + content // 8 + (8 << 20) + (1 << 20) - 1) & ~((1 << 20) - 1))


def partition_sectors(size):
    """The sectors of the one partition of a disk of size bytes."""
    return size // 512 - PARTITION_START


def partition_layout(size, raw_sizes=()):
    """(first sector, sectors) of each partition of a disk whose FAT partition 1 fills size bytes, followed
    by one raw partition per byte count in raw_sizes (each from a 1 MiB boundary)."""
    layout = [(PARTITION_START, partition_sectors(size))]
    for raw in raw_sizes:
        start = (layout[-1][0] + layout[-1][1] + PARTITION_START - 1) // PARTITION_START * PARTITION_START
        layout.append((start, (raw + 511) // 512))
    return layout


def write_disk(path, files, size=None, raw_partitions=()):
    """An MBR disk with a FAT partition holding the given files (name -> host path), then one partition
    (type 0x83) per host file of raw_partitions holding its bytes (at most three)."""
    size = size or disk_size(files)
    sectors = size // 512
    layout = partition_layout(size, [os.path.getsize(raw) for raw in raw_partitions])
    with open(path, "wb") as disk:
        disk.truncate(max(size, (layout[-1][0] + layout[-1][1]) * 512))
        mbr = bytearray(512)
        for index, (start, count) in enumerate(layout):
            entry = bytes([0x00, 0, 0, 0, 0x0C if index == 0 else 0x83, 0, 0, 0])
            entry += start.to_bytes(4, "little") + count.to_bytes(4, "little")
            mbr[446 + 16 * index:462 + 16 * index] = entry
        mbr[440:444] = DISK_SIGNATURE.to_bytes(4, "little")
        mbr[510:512] = b"\x55\xaa"
        disk.write(mbr)
        for raw, (start, _) in zip(raw_partitions, layout[1:]):
            disk.seek(start * 512)
            with open(raw, "rb") as source:
                shutil.copyfileobj(source, disk)
    target = f"{path}@@{PARTITION_START * 512}"
    subprocess.run(["mformat", "-i", target, "-T", str(sectors - PARTITION_START),
                    "-h", "64", "-s", "32", "-v", "VELINET", "::"], check=True,
                   stdout=subprocess.DEVNULL)
    for name, source in files.items():
        subprocess.run(["mcopy", "-i", target, source, f"::/{name}"], check=True)


# What ends a run before its poweroff. An assertion spins in the image's dead loop on target, so the run
# stops QEMU as soon as the report line is complete instead of waiting for the time-out; U-Boot resets after
# an exception, which -no-reboot turns into QEMU's exit.
ASSERT_MARKER = "ASSERT ["
EXCEPTION_MARKERS = ("Synchronous Abort", "SError Interrupt", "Resetting CPU")
POWEROFF_MARKER = "poweroff ..."
ASSERT_LINE_GRACE = 0.5   # seconds to wait for the rest of an assertion's report line


class RunResult:
    """A finished run: the serial log, QEMU's exit status (None when the run had to stop QEMU) and, when
    the run went wrong, one line saying how (None for a run that reached its poweroff)."""

    def __init__(self, log, status, failure, arrivals=()):
        self.log = log
        self.status = status
        self.failure = failure
        # (bytes of serial output so far, time.monotonic() when they had arrived), one pair per read.
        self.arrivals = list(arrivals)

    def time_of(self, marker, raw=None):
        """When the first occurrence of marker had fully arrived on the serial port (time.monotonic()), or
        None."""
        data = raw if raw is not None else self.log.encode("utf-8", "replace")
        at = data.find(marker.encode())
        if at < 0:
            return None
        end = at + len(marker)
        return next((when for size, when in self.arrivals if size >= end), None)

    @property
    def asserted(self):
        return self.failure is not None and self.failure.startswith("an image asserted")


def line_with(log, marker):
    """The serial-log line from marker to its end, or None."""
    at = log.find(marker)
    if at < 0:
        return None
    end = log.find("\n", at)
    return log[at:end if end >= 0 else len(log)].strip()


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def watch(process, timeout, arrivals=None, serial_script=()):
    """Reads QEMU's serial output until QEMU exits, an image asserts or the time-out passes. serial_script:
    (marker, keys) pairs in order; once a marker is on the serial port (after the previous one), its keys are
    typed on the serial console. Returns (log, exit status or None, failure or None)."""
    script = list(serial_script)
    script_from = 0          # where the next marker is looked for
    output = bytearray()
    marker = ASSERT_MARKER.encode()
    deadline = time.monotonic() + timeout
    assert_at = None        # offset of the first assertion report, once seen
    assert_seen = 0.0
    descriptor = process.stdout.fileno()
    while True:
        now = time.monotonic()
        if assert_at is not None and (b"\n" in output[assert_at:] or now - assert_seen >= ASSERT_LINE_GRACE):
            stop(process)
            log = output.decode("utf-8", "replace")
            return log, None, f"an image asserted, QEMU stopped: {line_with(log, ASSERT_MARKER)}"
        if now >= deadline:
            stop(process)
            return output.decode("utf-8", "replace"), None, f"QEMU did not power off within {timeout} s"
        ready, _, _ = select.select([descriptor], [], [], min(0.1, deadline - now))
        if not ready:
            continue
        chunk = os.read(descriptor, 65536)
        if not chunk:
            process.wait()
            return output.decode("utf-8", "replace"), process.returncode, None
        searched_from = max(0, len(output) - len(marker))
        output += chunk
        if arrivals is not None:
            arrivals.append((len(output), time.monotonic()))
        if assert_at is None:
            found = output.find(marker, searched_from)
            if found >= 0:
                assert_at, assert_seen = found, time.monotonic()
        while script:
            awaited, keys = script[0]
            found = output.find(awaited.encode(), script_from)
            if found < 0:
                break
            script_from = found + len(awaited)
            script.pop(0)
            process.stdin.write(keys.encode() if isinstance(keys, str) else keys)
            process.stdin.flush()


def tap_nic(tap, mac="52:54:00:12:34:56"):
    """QEMU's options for a NIC (U-Boot's eth0) on an existing tap device: an e1000 on PCI (no option ROM).
    Not virtio-net: U-Boot 2023.01's virtio-net stops receiving for good once a burst of frames outruns its
    32 receive buffers (a ping of 40 back to back, or one datagram of 45 fragments), while its e1000 takes
    any burst."""
    return ["-netdev", f"tap,id=n0,ifname={tap},script=no,downscript=no",
            "-device", f"e1000,netdev=n0,mac={mac},romfile="]


def user_nic(mac="52:54:00:12:34:56"):
    """QEMU's options for a virtio NIC (U-Boot's eth0) on QEMU's own user-mode network: no tap, no root."""
    return ["-netdev", "user,id=n0", "-device", f"virtio-net-device,netdev=n0,mac={mac}"]


def boot(steps, files, timeout, workdir, extra_env=None, machine=None, end_markers=(), size=None,
         raw_partitions=(), nic=None, prefix=(), serial_script=()):
    """Boots U-Boot with a bootcmd made of the given U-Boot commands; returns a RunResult. The failure line
    is also appended to the log, so a log shown alone says how the run ended. A run that starts a kernel
    ends when the kernel powers the machine off: then one of end_markers in the log stands for U-Boot's
    poweroff. nic: QEMU's options for the machine's NIC (tap_nic), none by default; prefix: what QEMU is
    started under (ip netns exec <name>, for a tap inside a namespace); serial_script: keys typed on the
    serial console when markers appear (see watch)."""
    for tool in ("qemu-system-aarch64", "mformat", "mcopy"):
        if shutil.which(tool) is None:
            raise RunError(f"{tool} is not installed: run ./run setup")
    if not os.path.exists(UBOOT):
        raise RunError(f"{UBOOT} is missing: run ./run setup (it installs u-boot-qemu)")
    disk = os.path.join(workdir, "disk.img")
    env = os.path.join(workdir, "env.img")
    write_disk(disk, files, size, raw_partitions)
    variables = {"bootdelay": "0", "kernel_addr_r": "0x40400000", "bootcmd": "; ".join(steps + ["poweroff"])}
    variables.update(extra_env or {})
    write_env(env, variables)
    machine = machine or Machine()
    command = [
        *prefix, "qemu-system-aarch64", *machine.qemu_options(), "-nographic",
        *(nic or ["-nic", "none"]), "-no-reboot", "-bios", UBOOT,
        "-drive", f"if=pflash,unit=1,format=raw,file={env}",
        "-drive", f"if=none,id=disk0,format=raw,file={disk},snapshot=on",
        "-device", "virtio-blk-device,drive=disk0",
    ]
    process = subprocess.Popen(command, stdin=subprocess.PIPE if serial_script else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    arrivals = []
    try:
        log, status, failure = watch(process, timeout, arrivals, serial_script)
    finally:
        if process.poll() is None:
            stop(process)
        process.stdout.close()
        if process.stdin is not None:
            process.stdin.close()
    if failure is None:
        exception = next((marker for marker in EXCEPTION_MARKERS if marker in log), None)
        if exception is not None:
            failure = f"U-Boot took an exception: {line_with(log, exception)}"
        elif POWEROFF_MARKER not in log and not any(marker in log for marker in end_markers):
            failure = f"QEMU exited with status {status} before the poweroff"
        elif status != 0:
            failure = f"QEMU exited with status {status}"
    if failure is not None:
        log += f"\nuboot_run: {failure}\n"
    return RunResult(log, status, failure, arrivals)


# Our own images that the runs start around the project's: the platform services U-Boot lacks (the
# deferred-procedure-call protocol, HII configuration routing) before Velinet, the driver check after it.
PLATFORM_IMAGE = "QemuPlatform.efi"
CHECK_IMAGE = "DriverCheck.efi"
KERNBOOT_IMAGE = "Kernboot.efi"


def image_file(images, name):
    path = os.path.join(images, name)
    if not os.path.exists(path):
        raise RunError(f"{path} is missing: build the images first (./run images)")
    return path


def start_steps(images, names):
    """Loads each named image from the disk and starts it with bootefi, in order."""
    steps = ["virtio scan"]
    files = {}
    for name in names:
        files[name] = image_file(images, name)
        steps += ["load virtio 0:1 ${kernel_addr_r} " + name, "bootefi ${kernel_addr_r}"]
    return steps, files


def driver_steps(images):
    """Starts our platform image, then Velinet as a driver, then the driver check that lists every binding."""
    return start_steps(images, (PLATFORM_IMAGE, "Velinet.efi", CHECK_IMAGE))


def platform_image_steps(images, load_options):
    """The drivers as driver_steps starts them, then Kernboot as an application with its load options."""
    steps, files = driver_steps(images)
    files[KERNBOOT_IMAGE] = image_file(images, KERNBOOT_IMAGE)
    steps += ["load virtio 0:1 ${kernel_addr_r} " + KERNBOOT_IMAGE, "setenv bootargs ${kernboot_args}",
              "bootefi ${kernel_addr_r}"]
    return steps, files, {"kernboot_args": load_options}


def binding_lines(log):
    """The driver check's lines: (version, image path, entries inside the image: True, False or None when the
    binding names no loaded image) of every driver binding it listed."""
    found = []
    marker = "DriverCheck: binding version "
    placements = {" entries inside image ": True, " entries outside image ": False, " image ": None}
    for line in log.splitlines():
        at = line.find(marker)
        if at < 0:
            continue
        rest = line[at + len(marker):]
        for separator, inside in placements.items():
            fields = rest.split(separator, 1)
            if len(fields) != 2:
                continue
            try:
                found.append((int(fields[0], 16), fields[1].strip(), inside))
            except ValueError:
                pass
            break
    return found


VELINET_BINDING_VERSION = 0x0A


def velinet_binding(log):
    """The driver check's line for Velinet's binding, as (version, image path, entries inside), or None."""
    return next((binding for binding in binding_lines(log) if binding[1].endswith("Velinet.efi")), None)


def first_run_problems(result, load_options):
    """What the run of platform_image_steps should show and did not: an empty list for a good run."""
    problems = [result.failure] if result.failure else []
    binding = velinet_binding(result.log)
    if binding is None:
        problems.append("the driver check lists no binding installed by Velinet.efi")
    elif binding[0] != VELINET_BINDING_VERSION:
        problems.append(f"Velinet's binding has version 0x{binding[0]:X}, not 0x{VELINET_BINDING_VERSION:X}")
    elif binding[2] is not True:
        problems.append("Velinet's binding entries lie outside its image: its base relocations were not applied")
    for marker in ("Velinet: debug output ready", "Kernboot: debug output ready",
                   f"Kernboot: load options: [{load_options}]"):
        if marker not in result.log:
            problems.append(f"'{marker}' is not in the serial log")
    if "EFI LOAD FAILED" in result.log:
        problems.append(f"an image did not start: {line_with(result.log, 'EFI LOAD FAILED')}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", required=True, help="folder with the qemu-virt images")
    parser.add_argument("--load-options", default="-k Image -d virt.dtb -c console=ttyAMA0",
                        help="Kernboot's load options (U-Boot's bootargs)")
    parser.add_argument("--timeout", type=int, default=30)
    parser.add_argument("--log", help="write the serial log here")
    parser.add_argument("--show-log", action="store_true", help="print the serial log")
    parser.add_argument("--check", action="store_true",
                        help="check the log: Velinet's binding, each image's lines, Kernboot's load options")
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="uboot-run-")
    try:
        steps, files, env = platform_image_steps(args.images, args.load_options)
        result = boot(steps, files, args.timeout, workdir, env)
    except RunError as error:
        print(f"uboot_run: FAILED: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if args.log:
        with open(args.log, "w") as out:
            out.write(result.log)
    if args.show_log:
        sys.stdout.write(result.log)
    problems = first_run_problems(result, args.load_options) if args.check else (
        [result.failure] if result.failure else [])
    for problem in problems:
        print(f"uboot_run: FAILED: {problem}", file=sys.stderr)
    if args.check and not problems:
        version, path, _ = velinet_binding(result.log)
        print(f"uboot_run: Velinet's driver binding is published (version 0x{version:02X}, image {path}); "
              "Kernboot started with its load options; nothing faulted")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
