#!/usr/bin/env python3
"""velinet-soak under callgrind: the instructions per datagram of the driver (Velinet with its Net and Support
copies) beside those of the host platform under it and of the soak's own generator.

Two runs of different lengths are counted and only their difference is divided by the extra datagrams, so
start-up and shut-down fall out. Each function's own instructions go to the part whose static library defines
it (read with nm); a call into a shared library (the C library, libstdc++, the unwinder) goes, with everything
it runs, to the part that made the call, so malloc behind the platform's pool counts as the platform's. A weak
definition (a template instance or inline function, std::vector's among them) is emitted by every part that
uses it and kept once by the linker, so the library nm finds it in says nothing of who ran it: its own
instructions are shared among its callers' parts, in proportion to what each call cost.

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


def defined_functions(build, libraries, weak=None):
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
                if weak is not None and parts[1] in "wW":
                    weak.add(parts[2])
    return names


def parse(path, binary, driver, platform, weak):
    """Instructions per part: own functions' self cost, plus every call of theirs into a shared library; a weak
    function's share by its callers' parts."""
    own = {}        # function -> its own instructions and its calls into shared libraries
    part = {}       # function -> its part, None for a shared library's, "weak" for a weak definition
    callers = {}    # weak function -> {caller: inclusive cost of its calls}
    names = {}
    objects = {}
    current_object = ""
    call_object = None
    function = None
    callee = None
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
        bare = re.sub(r"'\d+$", "", name)
        if bare == "(below main)":
            return None  # callgrind's root: the whole run is below it
        if bare in weak:
            return "weak"
        if bare in driver:
            return "driver"
        if bare in platform:
            return "platform"
        return "generator"

    with open(path) as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                current_object = resolve(objects, line[3:])
            elif line.startswith("fl=") or line.startswith("fi=") or line.startswith("fe="):
                continue
            elif line.startswith("fn="):
                function = resolve(names, line[3:])
                part[function] = part_of(function, current_object)
                call_object = None
            elif line.startswith("cob="):
                call_object = resolve(objects, line[4:])
            elif line.startswith("cfn="):
                callee = resolve(names, line[4:])
                callee_part = part_of(callee, call_object if call_object is not None else current_object)
                part.setdefault(callee, callee_part)
            elif line.startswith("cfi=") or line.startswith("cfl="):
                continue
            elif line.startswith("calls="):
                in_call = True
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                fields = line.split()
                cost = int(fields[1]) if len(fields) > 1 else 0
                if in_call:
                    if part.get(function) is not None:
                        if part.get(callee) is None:
                            own[function] = own.get(function, 0) + cost
                        elif part.get(callee) == "weak" and callee != function:
                            callers.setdefault(callee, {})
                            callers[callee][function] = callers[callee].get(function, 0) + cost
                    in_call = False
                    call_object = None
                elif part.get(function) is not None:
                    own[function] = own.get(function, 0) + cost

    shares = {}

    def share(name, seen):
        """The parts a function's own instructions go to, as fractions."""
        if part.get(name) != "weak":
            return {part.get(name) or "generator": 1.0}
        if name in shares:
            return shares[name]
        result = {}
        calls = callers.get(name, {})
        total = sum(calls.values())
        if total == 0 or name in seen:
            result = {"platform": 1.0}  # no caller to go by: where nm found it
        else:
            for caller, cost in calls.items():
                for where, fraction in share(caller, seen | {name}).items():
                    result[where] = result.get(where, 0.0) + fraction * cost / total
        if not seen:
            shares[name] = result
        return result

    totals = dict.fromkeys(PARTS, 0.0)
    for name, cost in own.items():
        for where, fraction in share(name, frozenset()).items():
            totals[where] += cost * fraction
    return totals


def count(soak, datagrams, driver, platform, weak, work):
    out = os.path.join(work, f"soak-{datagrams}.cg")
    run = subprocess.run(["valgrind", "--tool=callgrind", "--compress-strings=no", "--compress-pos=no",
                          f"--callgrind-out-file={out}", soak, str(datagrams)], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"soak_share: velinet-soak {datagrams} failed under callgrind:\n{run.stdout}{run.stderr}")
    return parse(out, soak, driver, platform, weak)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--soak", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--short", type=int, default=1000)
    parser.add_argument("--long", type=int, default=3000)
    args = parser.parse_args()
    weak = set()
    driver = defined_functions(args.build, DRIVER_LIBRARIES, weak)
    platform = defined_functions(args.build, PLATFORM_LIBRARIES, weak) - driver
    with tempfile.TemporaryDirectory(prefix="soak-share-") as work:
        short = count(args.soak, args.short, driver, platform, weak, work)
        long = count(args.soak, args.long, driver, platform, weak, work)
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
