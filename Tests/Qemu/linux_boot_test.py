#!/usr/bin/env python3
"""One boot of the Linux matrix on U-Boot under QEMU (Platform/Qemu/linux_boot.py): passes when the kernel's
own output shows Kernboot's command line, its initrd range and every core (or, for a boot that must fail,
when Kernboot's message and status line are on the console). With --fetch it only makes the cached inputs,
which the boots share."""
import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "Platform", "Qemu"))
import linux_boot  # noqa: E402
import linux_inputs  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", required=True)
    parser.add_argument("--scenario")
    parser.add_argument("--fetch", action="store_true")
    args = parser.parse_args()
    try:
        inputs = linux_inputs.fetch()
        if args.fetch:
            linux_inputs.fetch_unsigned(inputs)
    except linux_inputs.InputError as error:
        print(f"FAILED: the Linux inputs cannot be made: {error}")
        return 1
    if args.fetch:
        print(f"{inputs.kernel_package} (and its unsigned build) and busybox-static:arm64 cached in {inputs.cache}")
        return 0
    scenario = next((entry for entry in linux_boot.matrix() if entry.name == args.scenario), None)
    if scenario is None:
        print(f"FAILED: no scenario {args.scenario}")
        return 1
    result = linux_boot.run(scenario, inputs, args.images)
    found = linux_boot.problems(scenario, result, inputs)
    print(f"{scenario.name} ({scenario.machine}): {result.seconds:.1f} s")
    if found:
        print(result.log[-12000:])
        for problem in found:
            print(f"FAILED: {problem}")
        return 1
    print("passed: " + ("Kernboot's message and status line are on the console" if scenario.console else
                        "the kernel shows our command line, our initrd range and every core"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
