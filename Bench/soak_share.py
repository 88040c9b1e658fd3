#!/usr/bin/env python3
"""velinet-soak under callgrind: the instructions per datagram of the driver (Velinet with its Net and Support
copies) beside those of the host platform under it and of the soak's own generator.

Two runs of different lengths are counted and only their difference is divided by the extra datagrams, so
start-up and shut-down fall out. Each function's own instructions go to the part whose static library defines
it (read with nm); a call into a shared library (the C library, libstdc++, the unwinder) goes, with everything
it runs, to the part that made the call, so malloc behind the platform's pool counts as the platform's.

    soak_share.py --soak build/bench/Apps/velinet-soak --build build/bench
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

DRIVER_LIBRARIES = ["Velinet/libVelinet_Velinet.a", "Net/libNet_Velinet.a", "Net/libServiceChild_Velinet.a",
                    "Support/libSupport_Velinet.a", "Support/libSupportHii_Velinet.a", "Arch/libArch_Velinet.a"]
PLATFORM_LIBRARIES = ["Platform/Host/libHostPlatform.a"]
PARTS = ("driver", "platform", "generator")


def defined_functions(build, libraries):
    names = set()
    for library in libraries:
        path = os.path.join(build, library)
        if not os.path.exists(path):
            sys.exit(f"soak_share: no {path} (build velinet-soak first)")
        out = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in "tTwW":
                names.add(parts[2])
    return names


def parse(path, binary, driver, platform):
    """Instructions per part: own functions' self cost, plus every call of theirs into a shared library."""
    totals = dict.fromkeys(PARTS, 0)
    names = {}
    objects = {}
    current_object = ""
    call_object = None
    function = None
    part = None
    in_call = False

    def resolve(table, text):
        match = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not match:
            return text
        if match.group(2) is not None:
            table[match.group(1)] = match.group(2)
        return table[match.group(1)]

    def part_of(name, obj):
        if os.path.basename(obj) != os.path.basename(binary):
            return None  # a shared library
        name = re.sub(r"'\d+$", "", name)
        if name == "(below main)":
            return None  # callgrind's root: the whole run is below it
        if name in driver:
            return "driver"
        if name in platform:
            return "platform"
        return "generator"

    callee_shared = False
    with open(path) as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                current_object = resolve(objects, line[3:])
            elif line.startswith("fl=") or line.startswith("fi=") or line.startswith("fe="):
                continue
            elif line.startswith("fn="):
                function = resolve(names, line[3:])
                part = part_of(function, current_object)
                call_object = None
            elif line.startswith("cob="):
                call_object = resolve(objects, line[4:])
            elif line.startswith("cfn="):
                callee = resolve(names, line[4:])
                callee_shared = part_of(callee, call_object if call_object is not None else current_object) is None
            elif line.startswith("cfi=") or line.startswith("cfl="):
                continue
            elif line.startswith("calls="):
                in_call = True
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                fields = line.split()
                cost = int(fields[1]) if len(fields) > 1 else 0
                if in_call:
                    if part is not None and callee_shared:
                        totals[part] += cost
                    in_call = False
                    call_object = None
                elif part is not None:
                    totals[part] += cost
    return totals


def count(soak, datagrams, driver, platform, work):
    out = os.path.join(work, f"soak-{datagrams}.cg")
    run = subprocess.run(["valgrind", "--tool=callgrind", "--compress-strings=no", "--compress-pos=no",
                          f"--callgrind-out-file={out}", soak, str(datagrams)], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"soak_share: velinet-soak {datagrams} failed under callgrind:\n{run.stdout}{run.stderr}")
    return parse(out, soak, driver, platform)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--soak", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--short", type=int, default=1000)
    parser.add_argument("--long", type=int, default=3000)
    args = parser.parse_args()
    driver = defined_functions(args.build, DRIVER_LIBRARIES)
    platform = defined_functions(args.build, PLATFORM_LIBRARIES) - driver
    with tempfile.TemporaryDirectory(prefix="soak-share-") as work:
        short = count(args.soak, args.short, driver, platform, work)
        long = count(args.soak, args.long, driver, platform, work)
    extra = args.long - args.short
    per = {name: (long[name] - short[name]) / extra for name in PARTS}
    print("velinet-soak, callgrind instructions per datagram (UDP echo through a child; the difference of runs "
          f"of {args.short} and {args.long} datagrams)")
    print(f"{'part':<58} {'instructions':>12}")
    print(f"{'driver: Velinet, Net, Support':<58} {per['driver']:12.0f}")
    print(f"{'host platform: its services, MNP, segment, libc under them':<58} {per['platform']:12.0f}")
    print(f"{'soak generator: frames built and answers checked':<58} {per['generator']:12.0f}")
    ratio = per["platform"] / per["driver"] if per["driver"] > 0 else float("inf")
    mark = "met" if ratio < 1.0 else "missed"
    print(f"platform / driver {ratio:.2f} (goal: below 1.00): {mark}")


if __name__ == "__main__":
    main()
