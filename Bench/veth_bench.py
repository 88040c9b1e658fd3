#!/usr/bin/env python3
"""Round trips over a veth pair: Linux in one namespace pings and UDP-echoes a station in the other, served in
turn by velinet-host (Velinet on the host platform), by a plain AF_PACKET responder (the least a user-space
station can do per frame), and by the Linux kernel itself. Prints the median ping round trip and the serial
UDP echo rate of each, and velinet-host's ratios to the other two (lower round trip, higher rate are better);
also velinet-host's processor time while idle, before the pings. Goals, each marked met or missed: velinet-host
idles below 1 % of a core, and its round trip is at most 1.3x the plain responder's. Needs root; every namespace it makes is removed, whatever happens."""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

from netns import Pair, run

PEER = "10.99.0.1"
STATION = "10.99.0.2"
MAC = "02:00:00:00:99:02"

UDP_CLIENT = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
data = bytes(64)
for _ in range(20):  # warm up: ARP, caches
    s.sendto(data, (sys.argv[1], 7)); s.recvfrom(2048)
count, lost = 0, 0
end = time.time() + float(sys.argv[2])
start = time.time()
while time.time() < end:
    s.sendto(data, (sys.argv[1], 7))
    try:
        s.recvfrom(2048); count += 1
    except socket.timeout:
        lost += 1
print(count / (time.time() - start), lost)
"""


def wait_ready(process, what):
    for line in process.stdout:
        if "ready" in line:
            return
    raise RuntimeError(f"{what} did not start")


def idle_share(pid, seconds):
    """The share of one core a process takes over seconds (user and system time from /proc)."""
    def ticks():
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    before, start = ticks(), time.monotonic()
    time.sleep(seconds)
    after, end = ticks(), time.monotonic()
    return (after - before) / os.sysconf("SC_CLK_TCK") / (end - start)


def measure(pair, seconds):
    pair.in_peer(f"ip neigh flush dev {pair.peer_device}")
    out = pair.in_peer(f"ping -c 300 -i 0.005 -W 1 {STATION}")
    times = [float(t) for t in re.findall(r"time=([0-9.]+) ms", out)]
    if len(times) < 250:
        raise RuntimeError(f"too few ping replies ({len(times)}):\n{out}")
    path = f"/tmp/veth-bench-{os.getpid()}.py"
    with open(path, "w") as script:
        script.write(UDP_CLIENT)
    try:
        rate, lost = pair.in_peer(f"/usr/bin/python3 {path} {STATION} {seconds}").split()
    finally:
        os.remove(path)
    return statistics.median(times[10:]), float(rate), int(lost)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--velinet-host", required=True)
    parser.add_argument("--responder", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("veth_bench: needs root (network namespaces)", file=sys.stderr)
        return 1

    results = {"velinet-host": [], "AF_PACKET responder": [], "Linux kernel": []}
    idle = []
    for round_ in range(args.rounds):
        # The sides take turns within each round, so a slow spell of the machine hits all of them.
        for side in results:
            with Pair("vb", f"{os.getpid()}{round_}{len(results[side])}{side[0]}", MAC, PEER) as pair:
                process = None
                if side == "velinet-host":
                    process = subprocess.Popen(
                        ["ip", "netns", "exec", pair.ours, args.velinet_host, "--interface", pair.our_device,
                         "--address", f"{STATION}/24", "--mac", MAC],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                    wait_ready(process, "velinet-host")
                    idle.append(idle_share(process.pid, 2.0))
                elif side == "AF_PACKET responder":
                    process = subprocess.Popen(
                        ["ip", "netns", "exec", pair.ours, args.responder, pair.our_device, STATION, MAC],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                    wait_ready(process, "the responder")
                else:
                    run(f"ip -n {pair.ours} addr add {STATION}/24 dev {pair.our_device}")
                    # The kernel's own UDP echo: a tiny server on port 7.
                    process = subprocess.Popen(
                        ["ip", "netns", "exec", pair.ours, "/usr/bin/python3", "-c",
                         "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                         f"s.bind(('{STATION}',7))\nprint('ready',flush=True)\n"
                         "while True:\n d,a=s.recvfrom(2048)\n s.sendto(d,a)\n"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                    wait_ready(process, "the kernel's echo server")
                try:
                    results[side].append(measure(pair, args.seconds))
                finally:
                    process.terminate()
                    try:
                        process.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.wait()

    print(f"{'station':<22} {'ping RTT (median, us)':>22} {'UDP echoes/s (median)':>22}")
    medians = {}
    for side, runs in results.items():
        rtt = statistics.median(r[0] for r in runs) * 1000
        rate = statistics.median(r[1] for r in runs)
        medians[side] = (rtt, rate)
        print(f"{side:<22} {rtt:>22.1f} {rate:>22.0f}")
    ours = medians["velinet-host"]
    for other in ("AF_PACKET responder", "Linux kernel"):
        print(f"velinet-host / {other}: round trip {ours[0] / medians[other][0]:.2f}x "
              f"(lower is better), echo rate {ours[1] / medians[other][1]:.2f}x (higher is better)")
    idle_median = statistics.median(idle) * 100
    ratio = ours[0] / medians["AF_PACKET responder"][0]
    print(f"goal: velinet-host idle below 1 % of a core: {idle_median:.2f} % (median of {len(idle)} rounds, 2 s each): "
          f"{'met' if idle_median < 1.0 else 'missed'}")
    print(f"goal: round trip at most 1.30x the AF_PACKET responder's: {ratio:.2f}x: "
          f"{'met' if ratio <= 1.3 else 'missed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
