#!/usr/bin/env python3
"""AArch64 instructions per call of the image code and its references, beside the host figures.

Runs each counting driver (Driver.h) under qemu-aarch64 -singlestep -d nochain,exec. With -singlestep
every translation block is one instruction and with nochain every execution of a block goes through the
loop that logs it, so qemu 7.2 prints one "Trace" line per instruction executed (the counted-instructions
field of each line's flags is checked to be 1). A call's count is the instructions between two executions
of BenchMark whose address lies outside the driver's own code (its section driver_text and the PLT): the
callee and everything it calls, entry to return, less what runs between a call of BenchToggle and the
next (a case's own set-up, which the host leaves out of its count too: Case.h). Each driver first calls a nine-instruction function, and
the run fails unless it counts exactly nine. Before counting, the image driver checks its checksum (whose
NEON bulk loop only AArch64 runs) and memory routines against plain loops at every alignment.

The host columns are medians from the Google Benchmark JSON files that ./run bench writes beside the
programs (--host DIR; Bench/Datagram writes its callgrind counts in the same form); a missing file leaves
them blank.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading

CALIBRATION = 9
COUNT_MASK = 0x1FF  # the instruction count in a block's compile flags


def sections(readelf, path):
    found = {}
    out = subprocess.run([readelf, "-S", "--wide", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.replace("[ ", "[").split()
        if len(fields) > 6 and fields[0].startswith("[") and fields[0][1:-1].isdigit():
            found[fields[1]] = (int(fields[3], 16), int(fields[5], 16))
    return found


def symbol(nm, path, name):
    out = subprocess.run([nm, path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == name:
            return int(fields[0], 16)
    sys.exit(f"count: {path} has no symbol {name}")


def count(qemu, driver, readelf, nm, loader_prefix):
    """Returns (cases, repetitions, segments): the driver's case lines and the per-call counts."""
    table = sections(readelf, driver)
    ranges = [table[name] for name in ("driver_text", ".plt", ".iplt") if name in table and table[name][1] > 0]
    if "driver_text" not in table:
        sys.exit(f"count: {driver} has no driver_text section")
    mark_address = symbol(nm, driver, "BenchMark")
    toggle_address = symbol(nm, driver, "BenchToggle")
    mark, toggle, excluded = None, None, []
    with tempfile.TemporaryDirectory(prefix=f"count-{os.getpid()}-") as work:
        fifo = os.path.join(work, "trace")
        os.mkfifo(fifo)
        command = [qemu] + (["-L", loader_prefix] if loader_prefix else []) + [
            "-singlestep", "-d", "nochain,exec", "-D", fifo, driver]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        output = []
        reader = threading.Thread(target=lambda: output.append(process.stdout.read()))
        reader.start()
        segments = []
        current = None
        flags_seen = set()
        with open(fifo, "r") as trace:
            for line in trace:
                left = line.find("[")
                if left < 0:
                    continue
                fields = line[left + 1:line.find("]", left)].split("/")
                pc, flags = fields[1], fields[3]
                if flags not in flags_seen:
                    if int(flags, 16) & COUNT_MASK != 1 or len(pc) != 16:
                        sys.exit(f"count: qemu logged a block of more than one instruction: {line.strip()}")
                    flags_seen.add(flags)
                if mark is None:
                    # qemu may load the program above its link address: the first instruction it runs in
                    # BenchMark (its entry, named in the line) gives the offset.
                    if not line.rstrip().endswith(" BenchMark"):
                        continue
                    bias = int(pc, 16) - mark_address
                    mark = "%016x" % (mark_address + bias)
                    toggle = "%016x" % (toggle_address + bias)
                    excluded = [("%016x" % (start + bias), "%016x" % (start + size + bias)) for start, size in ranges]
                if pc == mark:
                    if current is not None:
                        segments.append(current)
                    current, counting = 0, True
                    continue
                if current is None:
                    continue
                if pc == toggle:
                    counting = not counting
                    continue
                if not counting:
                    continue
                for low, high in excluded:
                    if low <= pc < high:
                        break
                else:
                    current += 1
        reader.join()
        if process.wait() != 0:
            sys.exit(f"count: {' '.join(command)} failed with {process.returncode}")
    lines = output[0].splitlines()
    repetitions = int(lines[0].split("\t")[1])
    cases = [line.split("\t")[1:] for line in lines[1:] if line.startswith("case\t")]
    if len(segments) != len(cases) * repetitions:
        sys.exit(f"count: {driver}: {len(segments)} counted calls for {len(cases)} cases of {repetitions}")
    counts = {}
    for index, (group, variant, side, size, result) in enumerate(cases):
        calls = segments[index * repetitions:(index + 1) * repetitions]
        if len(set(calls)) != 1:
            print(f"note: {group} {variant} {side} {size}: the calls counted {calls}; the median is shown")
        counts[(group, variant, side, int(size))] = (statistics.median(calls), result)
    calibration = [value for key, (value, _) in counts.items() if key[0] == "check"]
    if calibration != [CALIBRATION]:
        sys.exit(f"count: {driver}: the {CALIBRATION}-instruction calibration counted {calibration}")
    return counts


def host_medians(directory, program, counter):
    """The host rate of each benchmark (name and arguments; min_time and repeats dropped) in program's JSON results: the
    median of its repetitions' medians where it has them, else of its runs, as the host tables take it."""
    path = os.path.join(directory or "", program + ".json")
    if not directory or not os.path.exists(path):
        return {}
    with open(path) as file:
        runs = json.load(file)["benchmarks"]
    medians, iterations = {}, {}
    for run in runs:
        if counter not in run or run.get("error_occurred"):
            continue
        name = "/".join(part for part in run.get("run_name", run["name"]).split("/") if not part.startswith(("min_time", "repeats")))
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") == "median":
            medians.setdefault(name, []).append(run[counter])
        elif run.get("run_type") == "iteration":
            iterations.setdefault(name, []).append(run[counter])
    names = set(medians) | set(iterations)
    return {name: statistics.median(medians.get(name) or iterations[name]) for name in names}


def ratio(value, reference):
    return f"{value / reference:.2f}" if value and reference else "-"


def number(value, scale=1.0, digits=2):
    return f"{value / scale:.{digits}f}" if value else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qemu", default="qemu-aarch64")
    parser.add_argument("--readelf", default="llvm-readelf-14")
    parser.add_argument("--nm", default="llvm-nm-14")
    parser.add_argument("--host", help="folder of the host programs' JSON results")
    parser.add_argument("--goals", help="write the AArch64 ratios and their goals here (JSON, for Bench/goals.py)")
    parser.add_argument("image_driver")
    parser.add_argument("reference_driver")
    arguments = parser.parse_args()
    check = subprocess.run([arguments.qemu, arguments.image_driver, "check"], capture_output=True, text=True)
    if check.returncode != 0 or check.stdout.strip() != "check\t0":
        sys.exit(f"count: the AArch64 checksum and memory routines disagree with plain loops: {check.stdout.strip()}")
    counts = count(arguments.qemu, arguments.image_driver, arguments.readelf, arguments.nm, None)
    counts.update(count(arguments.qemu, arguments.reference_driver, arguments.readelf, arguments.nm, "/"))

    def instructions(group, variant, side, size=0):
        return counts.get((group, variant, side, size), (0, None))[0]

    # The ratios held to a goal: theirs over ours, at least 1 (no more instructions than the reference).
    held = []

    def hold(figure, theirs, ours):
        if theirs and ours:
            held.append((figure, theirs / ours, 1.0, True))

    print("\nAArch64 instructions per call (image build under qemu-aarch64 -singlestep -d nochain,exec), "
          "beside the host figures")

    checksum = host_medians(arguments.host, "NetChecksum", "bytes_per_second")

    # variant: the drivers' name; ours, theirs: the column names; host_ours, host_theirs: the host benchmarks.
    def checksum_table(title, variant, ours, theirs, host_ours, host_theirs, note):
        print(f"\n{title}: host GB/s (medians) and AArch64 instructions per call")
        print(f"{'size':>6} {'host' + ours:>10} {'host' + theirs:>10} {ours + '/' + theirs:>11} {'a64' + ours:>9} "
              f"{'a64/byte':>9} {'a64' + theirs:>9} {theirs + '/' + ours:>11}")
        for size in sorted({key[3] for key in counts if key[:2] == ("checksum", variant)}):
            image, lwip = counts.get(("checksum", variant, "image", size)), counts.get(("checksum", variant, "lwIP", size))
            if image and lwip and image[1] != lwip[1]:
                sys.exit(f"count: the AArch64 {variant} checksum of {size} bytes is {image[1]}, lwIP's is {lwip[1]}")
            a64_ours, a64_theirs = instructions("checksum", variant, "image", size), instructions("checksum", variant, "lwIP", size)
            host_a, host_b = checksum.get(f"{host_ours}/{size}"), checksum.get(f"{host_theirs}/{size}")
            print(f"{size:>6} {number(host_a, 1e9):>10} {number(host_b, 1e9):>10} {ratio(host_a, host_b):>11} "
                  f"{a64_ours:>9.0f} {a64_ours / size:>9.3f} {a64_theirs:>9.0f} {ratio(a64_theirs, a64_ours):>11}")
            hold(f"{theirs}/{ours} {size}", a64_theirs, a64_ours)
        print(note)

    checksum_table("Internet checksum", "Block", "Block", "lwIP", "OurBlockChecksum", "LwipChecksum",
                   "(host: higher is better, Block/lwIP >= 1 beats lwIP; AArch64: fewer is better, lwIP/Block >= 1 "
                   "means fewer instructions than lwIP; both checksums agree on AArch64)")
    checksum_table("Internet checksum of a three-view packet", "Packet3v", "Pkt", "pbuf", "OurPacketChecksum",
                   "LwipPacketChecksum", "(views of 20, (n-20)/2+1 and the rest, the last at an odd offset; lwIP sums "
                   "the same cuts as a pbuf chain; directions as above)")

    formatting = host_medians(arguments.host, "Format", "items_per_second")
    sides = ["FormatAscii", "FormatUnicode", "snprintf"]
    print("\nFormatting: host millions of texts per second (medians) and AArch64 instructions per call")
    print(f"{'text':<10} " + " ".join(f"{'host' + side[6:] if side != 'snprintf' else 'hostsnpr':>12}" for side in sides)
          + " " + " ".join(f"{'a64' + (side[6:] if side != 'snprintf' else 'snpr'):>12}" for side in sides)
          + f" {'snpr/Ascii':>11} {'snpr/Unicode':>13}")
    for text in ("DebugLine", "MacText", "Ipv4Text"):
        lengths = {side: counts.get(("format", text, side, 0), (0, None))[1] for side in sides}
        if len(set(lengths.values())) != 1:
            sys.exit(f"count: the AArch64 {text} texts differ in length: {lengths}")
        host = [formatting.get(f"{text}/{index}") for index in range(3)]
        a64 = [instructions("format", text, side) for side in sides]
        print(f"{text:<10} " + " ".join(f"{number(value, 1e6):>12}" for value in host) + " "
              + " ".join(f"{value:>12.0f}" for value in a64) + f" {ratio(a64[2], a64[0]):>11} {ratio(a64[2], a64[1]):>13}")
        hold(f"snpr/Ascii {text}", a64[2], a64[0])
        hold(f"snpr/Unicode {text}", a64[2], a64[1])
    print("(host: higher is better; AArch64: fewer is better, snpr/x >= 1 means fewer instructions than the C "
          "library's snprintf)")

    memory = host_medians(arguments.host, "MemoryRoutines", "bytes_per_second")
    print("\nMemory routines: host GB/s of the image routines (medians) and AArch64 instructions per call")
    print(f"{'routine':<8} {'case':<10} {'size':>6} {'hostImage':>10} {'image/glibc':>12} {'a64image':>9} "
          f"{'a64/byte':>9} {'a64glibc':>9} {'a64bytes':>9} {'glibc/image':>12} {'bytes/image':>12}")
    keys = sorted({key[:2] + (key[3],) for key in counts if key[2] == "image" and key[0].startswith("mem")},
                  key=lambda key: (list(dict.fromkeys(k[0] + k[1] for k in counts)).index(key[0] + key[1]), key[2]))
    for routine, variant, size in keys:
        index = next(i for i, key in enumerate(dict.fromkeys(k[:2] for k in counts if k[0].startswith("mem")))
                     if key == (routine, variant))
        host_image, host_glibc = memory.get(f"MemoryCase/{index}/{size}/0"), memory.get(f"MemoryCase/{index}/{size}/1")
        image = instructions(routine, variant, "image", size)
        glibc, byte_loop = instructions(routine, variant, "glibc", size), instructions(routine, variant, "bytes", size)
        print(f"{routine:<8} {variant:<10} {size:>6} {number(host_image, 1e9):>10} {ratio(host_image, host_glibc):>12} "
              f"{image:>9.0f} {image / size:>9.3f} {glibc:>9.0f} {byte_loop:>9.0f} {ratio(glibc, image):>12} "
              f"{ratio(byte_loop, image):>12}")
        hold(f"glibc/image {routine} {variant} {size}", glibc, image)
        hold(f"bytes/image {routine} {variant} {size}", byte_loop, image)
    print("(host: higher is better; AArch64: fewer is better, glibc/image and bytes/image >= 1 mean fewer "
          "instructions than glibc's routines and than the byte loops the images had)")

    routes = host_medians(arguments.host, "Route", "items_per_second")
    print("\nNext-hop lookups: host millions per second (medians) and AArch64 instructions per call")
    print(f"{'side':<16} {'hostM/s':>9} {'host/search':>12} {'a64':>7} {'search/a64':>11}")
    search = instructions("route", "search", "image")
    for index, side in enumerate(("cache hit", "search", "after a change")):
        host, a64 = routes.get(f"Lookup/{index}"), instructions("route", side, "image")
        print(f"{side:<16} {number(host, 1e6):>9} {ratio(host, routes.get('Lookup/1')):>12} {a64:>7.0f} "
              f"{ratio(search, a64):>11}")
        if index == 0:
            hold("search/a64 cache hit", search, a64)
    print("(host: higher is better; AArch64: fewer is better, search/a64 >= 1 means fewer instructions than the "
          "search; the AArch64 pool is a bump arena, so a lookup after a change leaves out the cost of AllocatePool)")

    datagram = host_medians(arguments.host, "Datagram", "instructions")
    paths = (("echo", "1000-byte echo request in, reply out"),
             ("udp0", "1000-byte UDP frame to a child, checksum 0"),
             ("udp", "1000-byte UDP frame to a child, checksummed"),
             ("reassemble10", "14,800 bytes in 10 fragments, reassembled"),
             ("send10", "14,800 bytes sent in 10 fragments"),
             ("send64k", "65,535 bytes sent in 45 fragments"))
    if any(key[0] == "datagram" for key in counts):
        print("\nDatagram path: instructions per datagram, host (callgrind, x86-64, Bench/Datagram) and AArch64 "
              "(image build)")
        print(f"{'path':<44} {'hostVelinet':>11} {'hostlwIP':>9} {'ratio':>6} {'a64Velinet':>11} {'a64lwIP':>9} "
              f"{'ratio':>6} {'out':>5}  goal <= 1.00")
        for name, text in paths:
            ours = next((value for key, value in counts.items() if key[:3] == ("datagram", name, "Velinet")), None)
            theirs = next((value for key, value in counts.items() if key[:3] == ("datagram", name, "lwIP")), None)
            if ours is None or theirs is None:
                continue
            if ours[1] != theirs[1]:
                sys.exit(f"count: the AArch64 {name} path gave {ours[1]} from Velinet and {theirs[1]} from lwIP "
                         "(frames out, or datagrams taken for UDP)")
            host_ours, host_theirs = datagram.get(f"{name}/Velinet"), datagram.get(f"{name}/lwIP")
            host_ratio = ratio(host_ours, host_theirs)
            a64_ratio = ours[0] / theirs[0] if theirs[0] else 0
            print(f"{text:<44} {number(host_ours, 1, 0):>11} {number(host_theirs, 1, 0):>9} {host_ratio:>6} "
                  f"{ours[0]:>11.0f} {theirs[0]:>9.0f} {a64_ratio:>6.2f} {ours[1]:>5}  "
                  f"{'met' if a64_ratio <= 1 else 'missed'}")
            hold(f"lwIP/Velinet {name}", theirs[0], ours[0])
        print("(fewer is better; ratio is Velinet over lwIP; out: frames out, or for UDP the datagrams the user took, "
              "the same from both stacks.\n Velinet runs on a stand-in firmware whose work inside the path is counted "
              "(pool: power-of-two free lists, cheaper than the host's malloc; events, TPL, deferred calls, a managed\n "
              "network completing every token); lwIP is Debian's arm64 liblwip0, called holding the core lock after "
              "tcpip_init, on a netif whose link output does nothing. As on the host, lwIP's\n pbuf_alloc of each "
              "received frame is counted and its fill is not; each send's payload and its allocation are not counted "
              "on either side. The checksummed UDP path: lwIP\n checks the checksum, Velinet leaves it to the layer "
              "above.)")

    # The cases of any other group (a benchmark's drivers may add them before it has a table of its own
    # here): one row per variant and size, one column per side.
    shown = ("check", "checksum", "format", "memcpy", "memmove", "memset", "memcmp", "route", "datagram")
    for group in dict.fromkeys(key[0] for key in counts if key[0] not in shown):
        sides = list(dict.fromkeys(key[2] for key in counts if key[0] == group))
        print(f"\n{group}: AArch64 instructions per call")
        print(f"{'case':<16} {'size':>6} " + " ".join(f"{side:>12}" for side in sides))
        for variant, size in dict.fromkeys((key[1], key[3]) for key in counts if key[0] == group):
            print(f"{variant:<16} {size:>6} " + " ".join(f"{instructions(group, variant, side, size):>12.0f}"
                                                         for side in sides))
        print("(fewer is better)")

    if held:
        print("\nGoals:")
        for figure, value, goal, _ in held:
            print(f"  {figure:<40} {value:9.2f}   goal >= {goal:5.2f}   {'met' if value >= goal else 'MISSED'}")
    if arguments.goals:
        sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        import goals  # noqa: E402
        goals.record(arguments.goals, "AArch64", held)


if __name__ == "__main__":
    main()
