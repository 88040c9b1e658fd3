#!/usr/bin/env python3
"""Time from the start of Kernboot to the kernel's "Linux version" line on U-Boot under QEMU, side by side with
U-Boot starting the same kernel's EFI stub itself (bootefi of the Image, the initrd named on its command
line), in alternating rounds of one run; prints the medians and their ratio (goal: within 1.2x).

Both intervals start where U-Boot echoes the start marker: just before bootefi bootmgr (which loads
Kernboot.efi, which loads the kernel, the initrd and the tree) and just before U-Boot's load of the Image.
"""
import argparse
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "Platform", "Qemu"))
import linux_boot  # noqa: E402
import linux_inputs  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "Bench"))
import goals  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--goals", help="write the ratio and its goal here (JSON, for Bench/goals.py)")
    args = parser.parse_args()
    inputs = linux_inputs.fetch()
    scenarios = {entry.name: entry for entry in linux_boot.matrix()}
    measured = {"kernboot": [], "reference": []}
    names = {"kernboot": "bootmgr-el1-smp4-256m", "reference": "reference-el1-smp4-256m"}
    for _ in range(args.rounds):
        for side, name in names.items():
            result = linux_boot.run(scenarios[name], inputs, args.images)
            seconds = linux_boot.boot_seconds(result)
            if seconds is None:
                print(f"linux_boot_bench: {name} did not reach 'Linux version': {result.failure}", file=sys.stderr)
                return 1
            measured[side].append(seconds)
    kernboot = statistics.median(measured["kernboot"])
    reference = statistics.median(measured["reference"])
    print(f"Start to 'Linux version' on U-Boot under QEMU (EL1, 4 cores, 256 MiB), medians of {args.rounds}:")
    print(f"  {'Kernboot (boot manager, Boot#### option)':48} {kernboot * 1000:9.0f} ms")
    print(f"  {'U-Boot bootefi of the Image (EFI stub)':48} {reference * 1000:9.0f} ms")
    ratio = kernboot / reference
    print(f"  {'ratio (Kernboot / U-Boot), goal <= 1.2':48} {ratio:9.2f}x   {'met' if ratio <= 1.2 else 'MISSED'}")
    if args.goals:
        goals.record(args.goals, "linux_boot_bench", [("Kernboot/U-Boot to 'Linux version'", ratio, 1.2, False)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
