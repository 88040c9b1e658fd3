#!/usr/bin/env python3
"""A 16 MiB TFTP download from dnsmasq over a veth pair: Kernboot's TFTP row on the host platform
(tftp-download, AF_PACKET on our end) beside Debian's tftp-hpa client fetching the same file through the
Linux stack of the same namespace, each with 512-byte blocks. Also the loader with its console discarded,
for the progress display's cost, and the characters the display writes per MiB. The sides take turns in
every round; medians are printed with the ratios (goal: the loader at 0.9x the client's rate or better).
Needs root; everything it makes is removed, whatever happens."""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from netns import Pair, run

SERVER = "10.98.0.1"
STATION = "10.98.0.9"
CLIENT = "10.98.0.20"
MAC = "02:00:00:00:98:09"
SIZE = 16 * 1024 * 1024


def loader(args, pair, discard):
    command = (f"ip netns exec {pair.ours} {args.tftp_download} --interface {pair.our_device} --mac {MAC} "
               f"--station {STATION} --server {SERVER} --file bench.bin" + (" --discard" if discard else ""))
    out = run(command)
    match = re.search(r"seconds=([0-9.]+) bytes=([0-9]+) characters=([0-9]+)", out)
    if not match or int(match.group(2)) != SIZE:
        raise RuntimeError(f"the loader's download failed: {out}")
    return float(match.group(1)), int(match.group(3))


def client(pair, folder):
    # The Linux stack needs an address on our end for this side only; the loader's side runs without one.
    run(f"ip -n {pair.ours} addr add {CLIENT}/24 dev {pair.our_device}")
    try:
        target = os.path.join(folder, "fetched.bin")
        start = time.monotonic()
        run(f"ip netns exec {pair.ours} tftp -m binary {SERVER} -c get bench.bin {target}")
        seconds = time.monotonic() - start
        if os.path.getsize(target) != SIZE:
            raise RuntimeError("tftp-hpa fetched a short file")
        os.remove(target)
        return seconds
    finally:
        run(f"ip -n {pair.ours} addr del {CLIENT}/24 dev {pair.our_device}", check=False)
        run(f"ip -n {pair.ours} neigh flush dev {pair.our_device}", check=False)
        run(f"ip -n {pair.peer} neigh flush dev {pair.peer_device}", check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tftp-download", required=True)
    parser.add_argument("--rounds", type=int, default=6)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("tftp_bench: needs root (network namespaces)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="tftp-bench-") as folder, Pair("tb", os.getpid(), MAC, SERVER) as pair:
        root = os.path.join(folder, "root")
        os.mkdir(root)
        with open(os.path.join(root, "bench.bin"), "wb") as file:
            file.write(os.urandom(SIZE))
        dnsmasq = subprocess.Popen(
            ["ip", "netns", "exec", pair.peer, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
             "--port=0", f"--interface={pair.peer_device}", "--bind-interfaces", "--except-interface=lo",
             "--enable-tftp", f"--tftp-root={root}", f"--pid-file={folder}/dnsmasq.pid", "--user=root",
             "--group=root", f"--log-facility={folder}/dnsmasq.log"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                if os.path.exists(f"{folder}/dnsmasq.pid") and os.path.getsize(f"{folder}/dnsmasq.pid") > 0:
                    break
                time.sleep(0.02)
            shown, discarded, clients, characters = [], [], [], []
            for round_ in range(args.rounds):
                # The order changes from round to round, so no side always runs first (cold caches).
                sides = ["shown", "discarded", "client"]
                sides = sides[round_ % 3:] + sides[:round_ % 3]
                for side in sides:
                    if side == "client":
                        clients.append(client(pair, folder))
                        continue
                    seconds, written = loader(args, pair, side == "discarded")
                    (discarded if side == "discarded" else shown).append(seconds)
                    if side == "shown":
                        characters.append(written)
        finally:
            dnsmasq.terminate()
            dnsmasq.wait(timeout=10)

    mib = SIZE / (1024 * 1024)
    rows = [("loader, display on the console", statistics.median(shown)),
            ("loader, console discarded", statistics.median(discarded)),
            ("tftp-hpa client", statistics.median(clients))]
    print(f"{'16 MiB over TFTP (512-byte blocks)':<34} {'seconds (median)':>17} {'MiB/s':>8}")
    for name, seconds in rows:
        print(f"{name:<34} {seconds:>17.3f} {mib / seconds:>8.2f}")
    ratio = statistics.median(clients) / statistics.median(shown)
    cost = statistics.median(shown) / statistics.median(discarded)
    print(f"loader rate / tftp-hpa rate: {ratio:.2f}x (goal >= 0.9)")
    print(f"display cost: with it / console discarded: {cost:.3f}x; "
          f"characters written: {statistics.median(characters):.0f} per download, "
          f"{statistics.median(characters) / mib:.0f} per MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
