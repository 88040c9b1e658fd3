#!/usr/bin/env python3
"""A real Linux boot on U-Boot under QEMU: Kernboot.efi (after our platform image) loads Debian's arm64 kernel,
the initramfs and a device tree from the FAT disk and starts the kernel, either from a Boot#### option whose
optional data holds Kernboot's arguments (set with U-Boot's setenv -e, started by its boot manager) or from
bootefi with bootargs. The reference is U-Boot starting the same kernel's EFI stub itself (bootefi of the
Image). The checks read the kernel's own output and what /init printed.
"""
import argparse
import os
import re
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_inputs  # noqa: E402
import uboot_run  # noqa: E402

# The device path U-Boot gives the disk's first partition (its root node, the virtio block device number 0,
# the MBR partition); Kernboot's paths are this text followed by the file.
UBOOT_ROOT_GUID = "E61D73B9-A384-4ACC-AEAB-82E828F3628B"
UBOOT_VIRTIO_GUID = "63293792-ADF5-9325-B99F-4E0E455C1B1E"

# Echoed by U-Boot just before it starts loading what boots the kernel: where the boot-time measurement
# begins (the end is the kernel's "Linux version" line).
START_MARKER = "KERNBOOT-BENCH: start"
KERNEL_FILE = "Image"
INITRD_FILE = "initramfs.cpio"
TREE_FILE = "virt.dtb"
RESERVED_TREE_FILE = "reserved.dtb"
# U-Boot's own addresses on QEMU virt, for what it loads into memory itself.
TREE_ADDRESS = "0x40000000"
OPTION_ADDRESS = "0x40200000"

RAM_BASE = 0x40000000
LOAD_WINDOW = 0x08000000
# What the move run keeps from the kernel: U-Boot carves a /memreserve/ entry of the tree it starts an image
# with out of its memory map, so the kernel's preferred address RamBase + 0x80000 is taken.
PREFERRED_KERNEL = RAM_BASE + 0x80000


def guid_bytes(text):
    parts = text.split("-")
    return (int(parts[0], 16).to_bytes(4, "little") + int(parts[1], 16).to_bytes(2, "little") +
            int(parts[2], 16).to_bytes(2, "little") + bytes.fromhex(parts[3] + parts[4]))


def node(node_type, subtype, data):
    return bytes([node_type, subtype]) + (4 + len(data)).to_bytes(2, "little") + data


END_NODE = bytes([0x7F, 0xFF, 4, 0])


def partition_nodes(sectors):
    """The nodes of U-Boot's device path of partition 1 of a disk from write_disk."""
    signature = uboot_run.DISK_SIGNATURE.to_bytes(4, "little") + bytes(12)
    return (node(1, 4, guid_bytes(UBOOT_ROOT_GUID)) + node(1, 4, guid_bytes(UBOOT_VIRTIO_GUID) + b"\0") +
            node(4, 1, struct.pack("<IQQ", 1, uboot_run.PARTITION_START, sectors) + signature + bytes([1, 1])))


def partition_text(sectors):
    return (f"VenHw({UBOOT_ROOT_GUID})/VenHw({UBOOT_VIRTIO_GUID},00)/"
            f"HD(1,MBR,0x{uboot_run.DISK_SIGNATURE:X},0x{uboot_run.PARTITION_START:X},0x{sectors:X})")


def load_option(description, file_name, sectors, optional_data):
    """An EFI_LOAD_OPTION: active, the description, the file's device path, then the optional data (Kernboot's
    arguments as UCS-2, without a terminator: load options are data, not strings)."""
    path = partition_nodes(sectors) + node(4, 4, (file_name + "\0").encode("utf-16-le")) + END_NODE
    return (struct.pack("<IH", 1, len(path)) + (description + "\0").encode("utf-16-le") + path +
            optional_data.encode("utf-16-le"))


class Scenario:
    """One boot of the matrix."""

    def __init__(self, name, machine, start="bootmgr", tree_from_disk=True, move=False, arguments=None,
                 command_line=None, console=(), android=None):
        self.name = name
        # An Android boot: "signed" or "unsigned", the kernel build that mkbootimg's image carries.
        self.android = android
        self.machine = machine
        self.start = start              # "bootmgr", "bootefi" or "reference" (U-Boot's bootefi of the Image)
        self.tree_from_disk = tree_from_disk
        self.move = move
        self.marker = f"kernboot.run={os.getpid()}-{name}"
        # U-Boot's own start of the kernel's EFI stub names the initrd on the command line.
        initrd = f"initrd={INITRD_FILE} " if start == "reference" else ""
        self.command_line = command_line or f"{initrd}console=ttyAMA0 panic=-1 {self.marker}"
        self.arguments = arguments      # Kernboot's arguments as given, for runs that pass something else
        self.console = console          # a boot that must fail: the lines Kernboot prints instead
        self.disk_size = None           # fixed when the run is prepared, before the option files are written
        self.raw_partitions = []        # host files written as partitions 2, 3, ... after the FAT one


# An Android boot: mkbootimg's version-0 image of the kernel with the QEMU tree appended and the initramfs
# as its ramdisk, alone on the disk's partition 2; Boot0000 names it by partition and offset range, and
# Kernboot's only argument is that path. The serial number lands on the command line Kernboot assembles.
ANDROID_IMAGE = "boot.img"
ANDROID_SERIAL = "KB0042"
ANDROID_SERIAL_GUID = "66B8D063-1DAA-4C60-B9F2-550D7EE12F38"
ANDROID_MODEL = "kernboot,android-appended-tree"
ANDROID_BASE = 0x40000000
ANDROID_KERNEL_OFFSET = 0x80000


def android_path(layout, image_size):
    """The bytes and the text of the path to the image on partition 2."""
    start, sectors = layout[1]
    signature = uboot_run.DISK_SIGNATURE.to_bytes(4, "little") + bytes(12)
    nodes = (node(1, 4, guid_bytes(UBOOT_ROOT_GUID)) + node(1, 4, guid_bytes(UBOOT_VIRTIO_GUID) + b"\0") +
             node(4, 1, struct.pack("<IQQ", 2, start, sectors) + signature + bytes([1, 1])) +
             node(4, 8, struct.pack("<IQQ", 0, 0, image_size - 1)) + END_NODE)
    text = (f"VenHw({UBOOT_ROOT_GUID})/VenHw({UBOOT_VIRTIO_GUID},00)/"
            f"HD(2,MBR,0x{uboot_run.DISK_SIGNATURE:X},0x{start:X},0x{sectors:X})/Offset(0x0,0x{image_size - 1:X})")
    return nodes, text


def make_android_image(scenario, inputs, tree, workdir):
    """mkbootimg's image of the scenario's kernel with the tree appended (its model renamed, so the kernel's
    "Machine model" line shows which tree it got) and the initramfs as ramdisk."""
    kernel = inputs.kernel if scenario.android == "signed" else linux_inputs.fetch_unsigned(inputs)
    appended = os.path.join(workdir, "appended.dtb")
    shutil.copyfile(tree, appended)
    linux_inputs.run(["fdtput", "-t", "s", appended, "/", "model", ANDROID_MODEL])
    combined = os.path.join(workdir, "kernel-with-tree")
    with open(combined, "wb") as out:
        for part in (kernel, appended):
            with open(part, "rb") as source:
                shutil.copyfileobj(source, out)
    image = os.path.join(workdir, ANDROID_IMAGE)
    linux_inputs.run(["mkbootimg", "--header_version", "0", "--pagesize", "2048", "--base", hex(ANDROID_BASE),
                      "--kernel_offset", f"0x{ANDROID_KERNEL_OFFSET:08x}", "--kernel", combined,
                      "--ramdisk", inputs.initramfs, "--cmdline", scenario.command_line, "-o", image])
    return image


def prepare_android(scenario, inputs, images, workdir, tree):
    image = make_android_image(scenario, inputs, tree, workdir)
    files = {uboot_run.PLATFORM_IMAGE: uboot_run.image_file(images, uboot_run.PLATFORM_IMAGE),
             uboot_run.KERNBOOT_IMAGE: uboot_run.image_file(images, uboot_run.KERNBOOT_IMAGE)}
    scenario.raw_partitions = [image]
    extra = 1 << 20
    scenario.disk_size = uboot_run.disk_size(files, extra=extra)
    layout = uboot_run.partition_layout(scenario.disk_size, [os.path.getsize(image)])
    path, text = android_path(layout, os.path.getsize(image))
    option_files = {
        "boot0000.bin": struct.pack("<IH", 1, len(path)) + "Android\0".encode("utf-16-le") + path,
        "serial.bin": (ANDROID_SERIAL + "\0").encode("utf-16-le"),
        "boot0001.bin": load_option("Kernboot", uboot_run.KERNBOOT_IMAGE, uboot_run.partition_sectors(scenario.disk_size),
                                    text),
        "bootnext.bin": (1).to_bytes(2, "little"),
    }
    for name, data in option_files.items():
        with open(os.path.join(workdir, name), "wb") as out:
            out.write(data)
        files[name] = os.path.join(workdir, name)
    steps = ["virtio scan", f"load virtio 0:1 ${{kernel_addr_r}} {uboot_run.PLATFORM_IMAGE}", "bootefi ${kernel_addr_r}",
             f"load virtio 0:1 {OPTION_ADDRESS} boot0000.bin",
             f"setenv -e -nv -bs -rt -i {OPTION_ADDRESS}:${{filesize}} Boot0000",
             f"load virtio 0:1 {OPTION_ADDRESS} serial.bin",
             f"setenv -e -nv -bs -rt -guid {ANDROID_SERIAL_GUID} -i {OPTION_ADDRESS}:${{filesize}} SerialNo"]
    env = {}
    if scenario.start == "bootmgr":
        steps += [f"load virtio 0:1 {OPTION_ADDRESS} boot0001.bin",
                  f"setenv -e -nv -bs -rt -i {OPTION_ADDRESS}:${{filesize}} Boot0001",
                  f"load virtio 0:1 {OPTION_ADDRESS} bootnext.bin",
                  f"setenv -e -nv -bs -rt -i {OPTION_ADDRESS}:${{filesize}} BootNext",
                  f"echo {START_MARKER}", "bootefi bootmgr"]
    else:
        steps += [f"echo {START_MARKER}", f"load virtio 0:1 ${{kernel_addr_r}} {uboot_run.KERNBOOT_IMAGE}",
                  "bootefi ${kernel_addr_r}"]
        env["bootargs"] = text
    return files, steps, env


def android_command_line(scenario, log, inputs):
    """The line Kernboot assembles for an Android image: the image's, the ramdisk's place (as Kernboot's
    placement line reports it) and the serial number."""
    placement = kernboot_placement(log)
    if placement is None:
        return None
    size = os.path.getsize(inputs.initramfs)
    return f"{scenario.command_line} initrd=0x{placement[1]:X},0x{size:X} androidboot.serialno={ANDROID_SERIAL}"


def kernboot_arguments(scenario, sectors):
    if scenario.arguments is not None:
        return scenario.arguments.replace("@DISK@", partition_text(sectors))
    disk = partition_text(sectors)
    arguments = f"{disk}/{KERNEL_FILE} -f {disk}/{INITRD_FILE}"
    if scenario.tree_from_disk:
        arguments += f" -d {disk}/{TREE_FILE}"
    return arguments + f' -c "{scenario.command_line}"'


def prepare(scenario, inputs, images, workdir):
    """The files of the disk and the bootcmd of a scenario."""
    tree = linux_inputs.dump_tree(os.path.join(workdir, TREE_FILE), scenario.machine.smp, scenario.machine.memory,
                                  scenario.machine.virtualization, uboot_run.UBOOT)
    if scenario.android:
        return prepare_android(scenario, inputs, images, workdir, tree)
    files = {KERNEL_FILE: inputs.kernel, INITRD_FILE: inputs.initramfs, TREE_FILE: tree}
    steps = ["virtio scan"]
    env = {}
    if scenario.start == "reference":
        steps += [f"echo {START_MARKER}", f"load virtio 0:1 ${{kernel_addr_r}} {KERNEL_FILE}",
                  "bootefi ${kernel_addr_r} ${fdtcontroladdr}"]
        env["bootargs"] = scenario.command_line
        return files, steps, env
    files[uboot_run.PLATFORM_IMAGE] = uboot_run.image_file(images, uboot_run.PLATFORM_IMAGE)
    files[uboot_run.KERNBOOT_IMAGE] = uboot_run.image_file(images, uboot_run.KERNBOOT_IMAGE)
    # The disk's size, and with it the partition's in the paths, is fixed before the option files exist.
    scenario.disk_size = uboot_run.disk_size(files, extra=1 << 20)
    sectors = uboot_run.partition_sectors(scenario.disk_size)
    steps += [f"load virtio 0:1 ${{kernel_addr_r}} {uboot_run.PLATFORM_IMAGE}", "bootefi ${kernel_addr_r}"]
    kernboot_start = "bootefi ${kernel_addr_r}"
    if scenario.move:
        reserved = os.path.join(workdir, RESERVED_TREE_FILE)
        with open(tree, "rb") as original:
            blob = bytearray(original.read())
        add_memory_reservation(blob, RAM_BASE, 0x200000)
        with open(reserved, "wb") as out:
            out.write(blob)
        files[RESERVED_TREE_FILE] = reserved
        steps.append(f"load virtio 0:1 {TREE_ADDRESS} {RESERVED_TREE_FILE}")
        kernboot_start = f"bootefi ${{kernel_addr_r}} {TREE_ADDRESS}"
    arguments = kernboot_arguments(scenario, sectors)
    if scenario.start == "bootmgr":
        option = os.path.join(workdir, "boot0001.bin")
        with open(option, "wb") as out:
            out.write(load_option("Kernboot", uboot_run.KERNBOOT_IMAGE, sectors, arguments))
        next_boot = os.path.join(workdir, "bootnext.bin")
        with open(next_boot, "wb") as out:
            out.write((1).to_bytes(2, "little"))
        files["boot0001.bin"] = option
        files["bootnext.bin"] = next_boot
        steps += [f"load virtio 0:1 {OPTION_ADDRESS} boot0001.bin",
                  f"setenv -e -nv -bs -rt -i {OPTION_ADDRESS}:${{filesize}} Boot0001",
                  f"load virtio 0:1 {OPTION_ADDRESS} bootnext.bin",
                  f"setenv -e -nv -bs -rt -i {OPTION_ADDRESS}:${{filesize}} BootNext"]
        steps += [f"echo {START_MARKER}", "bootefi bootmgr" + (f" {TREE_ADDRESS}" if scenario.move else "")]
    else:
        # bootargs goes into the environment as it stands: a setenv from bootcmd would lose its quotes to
        # U-Boot's shell.
        steps += [f"echo {START_MARKER}", f"load virtio 0:1 ${{kernel_addr_r}} {uboot_run.KERNBOOT_IMAGE}",
                  kernboot_start]
        env["bootargs"] = arguments
    return files, steps, env


def add_memory_reservation(blob, address, size):
    """Adds one /memreserve/ entry to a flattened tree in place of its reserve map's terminator, moving the
    blocks behind it (the tree is then 16 bytes larger)."""
    magic, total, structure, strings, reserve = struct.unpack(">IIIII", bytes(blob[0:20]))
    assert magic == 0xD00DFEED
    offset = reserve
    while struct.unpack(">QQ", bytes(blob[offset:offset + 16])) != (0, 0):
        offset += 16
    blob[offset:offset] = struct.pack(">QQ", address, size)
    blob[4:8] = struct.pack(">I", total + 16)
    if structure > offset:
        blob[8:12] = struct.pack(">I", structure + 16)
    if strings > offset:
        blob[12:16] = struct.pack(">I", strings + 16)


LINUX_END = linux_inputs.INIT_DONE


def run(scenario, inputs, images, timeout=90):
    workdir = tempfile.mkdtemp(prefix=f"linux-boot-{os.getpid()}-")
    try:
        files, steps, env = prepare(scenario, inputs, images, workdir)
        started = time.monotonic()
        result = uboot_run.boot(steps, files, timeout, workdir, env, scenario.machine, end_markers=(LINUX_END,),
                                size=scenario.disk_size, raw_partitions=scenario.raw_partitions)
        result.seconds = time.monotonic() - started
        return result
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def boot_seconds(result):
    """Seconds from the start marker to the kernel's "Linux version" line, or None."""
    start = result.time_of(START_MARKER)
    end = result.time_of("Linux version")
    return None if start is None or end is None else end - start


def init_line(log, field):
    found = re.search(rf"KERNBOOT-INIT: {field} \[([^\]]*)\]", log)
    return None if found is None else found.group(1)


def kernboot_placement(log):
    """Kernboot's own line: (kernel, initrd start, initrd end, tree), or None."""
    found = re.search(r"Kernboot: kernel at 0x([0-9A-Fa-f]+), initrd \[0x([0-9A-Fa-f]+), 0x([0-9A-Fa-f]+)\), "
                      r"device tree at 0x([0-9A-Fa-f]+)", log)
    return None if found is None else tuple(int(value, 16) for value in found.groups())


def problems(scenario, result, inputs):
    """What the kernel's own output and /init did not show: an empty list for a good boot. For a boot that
    must fail: the lines Kernboot did not print, or a kernel that started anyway."""
    log = result.log
    found = []
    if result.failure:
        found.append(result.failure)
    if scenario.console:
        found += [f"'{line}' is not on the console" for line in scenario.console if line not in log]
        if "Booting Linux on physical CPU" in log:
            found.append("the kernel started")
        return found
    if "Booting Linux on physical CPU" not in log:
        found.append("the kernel printed nothing")
        return found
    # A kernel's complaint about what the firmware gave it fails the boot, whatever else went well.
    found += [f"the kernel said '{line.strip()}'" for line in log.splitlines() if "[Firmware Bug]" in line]
    command_line = android_command_line(scenario, log, inputs) if scenario.android else scenario.command_line
    if f"Kernel command line: {command_line}" not in log:
        found.append(f"the kernel's command line is not '{command_line}'")
    # The kernel names the tree it got: for an Android image the one appended to it, which survived the
    # kernel's move away from the image's address.
    if scenario.android and f"Machine model: {ANDROID_MODEL}" not in log:
        found.append("the kernel did not get the tree appended to it")
    cores = "1 CPU" if scenario.machine.smp == 1 else f"{scenario.machine.smp} CPUs"
    if f"smp: Brought up 1 node, {cores}" not in log:
        found.append(f"the kernel did not bring up {cores}")
    if init_line(log, "processors") != f"{scenario.machine.smp}":
        found.append(f"/init saw processors [{init_line(log, 'processors')}], not {scenario.machine.smp}")
    if init_line(log, "cmdline") != command_line:
        found.append(f"/init read /proc/cmdline [{init_line(log, 'cmdline')}]")
    level = "EL2" if scenario.machine.virtualization else "EL1"
    if f"CPU: All CPU(s) started at {level}" not in log:
        found.append(f"the kernel did not start at {level}")
    if scenario.start == "reference":
        return found
    placement = kernboot_placement(log)
    if placement is None:
        found.append("Kernboot did not say where it placed the files")
        return found
    kernel, initrd_start, initrd_end, _ = placement
    size = os.path.getsize(inputs.initramfs)
    chosen = init_line(log, "initrd") or ""
    expected = f"{initrd_start:016x}-{initrd_end:016x}"
    if chosen != expected:
        found.append(f"/chosen's initrd range is [{chosen}], not Kernboot's [{expected}]")
    # An Android image's ramdisk goes anywhere below 4 GiB (its header's field is 32 bits), not in the window.
    ceiling = 1 << 32 if scenario.android else RAM_BASE + LOAD_WINDOW
    if initrd_end - initrd_start != size or initrd_end > ceiling:
        found.append(f"the initrd [0x{initrd_start:x}, 0x{initrd_end:x}) is not the {size}-byte file below 0x{ceiling:x}")
    text_offset = image_text_offset(inputs.kernel)
    if kernel % 0x200000 != text_offset:
        found.append(f"the kernel ran at 0x{kernel:x}, not at a 2 MiB boundary plus its text_offset 0x{text_offset:x}")
    if scenario.android and kernel == ANDROID_BASE + ANDROID_KERNEL_OFFSET:
        found.append(f"the kernel ran at 0x{kernel:x}, the image's address: it was not moved")
    # Only a kernel of text_offset 0x80000 can stay where it was first loaded.
    if not scenario.android and text_offset == PREFERRED_KERNEL - RAM_BASE and scenario.move == (kernel == PREFERRED_KERNEL):
        found.append(f"the kernel ran at 0x{kernel:x}: " +
                     ("it was not moved" if scenario.move else "not at its preferred address"))
    return found


def image_text_offset(path):
    """The arm64 Image header's text_offset (0x80000 for a header without image_size or magic)."""
    with open(path, "rb") as image:
        head = image.read(64)
    text_offset, image_size = struct.unpack_from("<QQ", head, 8)
    if len(head) < 64 or head[0x38:0x3C] != b"ARM\x64" or image_size == 0:
        return 0x80000
    return text_offset


def matrix():
    """The runs of the qemu tests: both start paths, EL1 and EL2, one and four cores, 256 MiB and 2 GiB, the
    move, and the reference."""
    machine = uboot_run.Machine
    return [
        Scenario("bootmgr-el1-smp4-256m", machine(4, "256M")),
        Scenario("bootmgr-el2-smp1-2g", machine(1, "2G", virtualization=True)),
        Scenario("bootefi-el1-smp1-2g", machine(1, "2G"), start="bootefi"),
        Scenario("bootefi-el2-smp4-256m-tables", machine(4, "256M", virtualization=True), start="bootefi",
                 tree_from_disk=False),
        Scenario("bootmgr-el1-smp4-1g-move", machine(4, "1G"), move=True),
        Scenario("reference-el1-smp4-256m", machine(4, "256M"), start="reference"),
        # Android boot images made by mkbootimg from the shipped (signed) kernel and its unsigned build.
        Scenario("android-signed-bootefi-el1-smp2-1g", machine(2, "1G"), start="bootefi", android="signed"),
        Scenario("android-unsigned-bootmgr-el2-smp1-1g", machine(1, "1G", virtualization=True), android="unsigned"),
        # Failing boots: Kernboot's message, then its status line, and U-Boot goes on to its poweroff.
        Scenario("bootmgr-missing-kernel", machine(1, "256M"), arguments="@DISK@/NoSuchImage -c quiet",
                 console=("ERROR: Did not find Linux kernel (Not Found).", "Linux boot loader error - Not Found.")),
        Scenario("bootefi-flag-first", machine(1, "256M"), start="bootefi", arguments="-d @DISK@/virt.dtb",
                 console=("Path to the Linux kernel not defined.", "Linux boot loader error - Not Found.")),
    ]


# Lines of a good boot's serial log that read like failures, and what each is; the demo explains each one it
# shows. Each entry: the text the line holds, who prints it, and what it means here.
LOOKS_LIKE_FAILURE = [
    ("No EFI system partition", "U-Boot",
     "U-Boot keeps its non-volatile UEFI variables in ubootefi.var on an EFI system partition; the run's disk has "
     "a plain FAT partition (type 0x0C), so there is none to keep them on"),
    ("Failed to persist EFI variables", "U-Boot",
     "follows each variable write (the Boot0001 and BootNext options set with setenv -e, the boot manager's "
     "deletion of BootNext): without that partition the variables live in memory for this boot, which is all the "
     "boot needs"),
    ("Unable to find TPMv2 device", "U-Boot", "QEMU's virt machine is started without a TPM, so there is no "
     "measured boot"),
    ("Missing RNG device for EFI_RNG_PROTOCOL", "U-Boot", "QEMU's virt machine is started without a virtio RNG"),
    ("No ethernet found", "U-Boot", "QEMU's virt machine is started without a network card here"),
    ("Status: 0x0000000E", "Kernboot",
     "its shell library looked for an EFI Shell's environment protocol and found none (0x0E: Not Found): the boot "
     "manager started Kernboot, not a shell, so it reads its arguments from its load option"),
    ("efi: UEFI not found", "Linux",
     "Kernboot starts the kernel's Image itself after ExitBootServices, not through the kernel's EFI stub, so the "
     "kernel is handed a device tree without UEFI's system table"),
    ("DMI not present or invalid", "Linux",
     "the SMBIOS (DMI) tables reach a kernel through UEFI's configuration tables, which a kernel started without "
     "UEFI does not have"),
]
# Lines that are failures whatever else the boot shows: the kernel's complaint about what it was given.
FAILURE_LINES = ("[Firmware Bug]",)


def explained(log):
    """(text, who, meaning, count) for each line of LOOKS_LIKE_FAILURE in the log, in the order of the list."""
    return [(text, who, meaning, log.count(text)) for text, who, meaning in LOOKS_LIKE_FAILURE if text in log]


def failure_lines(log):
    """The log's failure lines, without the kernel's timestamps."""
    return [re.sub(r"^\[\s*[0-9.]+\]\s*", "", line.strip()) for line in log.splitlines()
            if any(marker in line for marker in FAILURE_LINES)]


def outcome(scenario, result, inputs):
    """The one line of a boot, and its problems (empty for a boot as expected)."""
    found = problems(scenario, result, inputs)
    found += [f"the kernel printed '{line}'" for line in failure_lines(result.log)
              if not any(line in problem for problem in found)]
    placement = kernboot_placement(result.log)
    if found:
        state = "FAILED: " + "; ".join(found)
    elif scenario.console:
        state = "refused as it must, with Kernboot's message and status line"
    elif placement is not None:
        state = f"booted, kernel at 0x{placement[0]:x}, initrd at 0x{placement[1]:x}, tree at 0x{placement[3]:x}"
    else:
        state = "booted"
    return f"linux_boot: {scenario.name} ({scenario.machine}, {result.seconds:.1f} s): {state}", found


def show_boot(result):
    """The serial log of the boot the demo shows, then a line of the demo's own for each line in it that reads
    like a failure but is not one."""
    sys.stdout.write(result.log)
    notes = explained(result.log)
    if notes:
        print("\nlinux_boot: the lines above that read like failures, and what each is:")
    for text, who, meaning, count in notes:
        times = "" if count == 1 else f", {count} times"
        print(f"  '{text}' ({who}{times}): {meaning}.")
    print()


def summary(outcomes):
    """The closing line over the boots run: how many went as expected, and which did not."""
    good = [scenario for scenario, found in outcomes if not found]
    booted = sum(1 for scenario in good if not scenario.console)
    refused = len(good) - booted
    line = (f"linux_boot: {len(good)} of {len(outcomes)} boots as expected ({booted} booted, {refused} refused as "
            f"they must)")
    failed = [scenario.name for scenario, found in outcomes if found]
    if failed:
        line += "; failed: " + ", ".join(failed)
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", required=True, help="folder with the qemu-virt images")
    parser.add_argument("--cache", default=None, help="the cache of the Linux inputs")
    parser.add_argument("--scenario", action="append", help="run only these (default: the whole matrix)")
    parser.add_argument("--show-log", action="store_true", help="show every boot's serial log")
    parser.add_argument("--demo", metavar="SCENARIO",
                        help="the whole matrix, this boot's serial log shown (with what its lines that read like "
                             "failures are) before its line")
    args = parser.parse_args()
    inputs = linux_inputs.fetch(args.cache)
    outcomes = []
    for scenario in matrix():
        if args.scenario and scenario.name not in args.scenario:
            continue
        result = run(scenario, inputs, args.images)
        if args.show_log or scenario.name == args.demo:
            show_boot(result)
        line, found = outcome(scenario, result, inputs)
        print(line, flush=True)
        outcomes.append((scenario, found))
    print(summary(outcomes))
    return 1 if any(found for _, found in outcomes) else 0


if __name__ == "__main__":
    sys.exit(main())
