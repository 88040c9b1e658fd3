#!/usr/bin/env python3
"""Velinet on U-Boot talking to Linux: QEMU's virtio NIC on a tap in a network namespace of its own, the
Linux stack of that namespace as the peer. U-Boot starts our platform image (the managed network and ARP
over its simple network), Velinet, then VelinetEcho, which binds them to the card, takes the address its
policy gives (static, or a lease from dnsmasq in the namespace) and echoes UDP on port 7 until a datagram
"stop" arrives. Meanwhile the peer pings, sends UDP echoes, a flood of fragments that never complete and a
burst of malformed frames, then pings again. Everything is captured (tcpdump) and kept with the serial log.

Needs root (network namespaces, the tap), as CI has; a namespace that cannot be made is a failure.
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uboot_run  # noqa: E402

GUEST_MAC = "52:54:00:12:34:56"
PEER_ADDRESS = "10.0.7.1"
STATIC_ADDRESS = "10.0.7.2"
LEASE_RANGE = ("10.0.7.50", "10.0.7.60")
PING_SIZES = (56, 1472, 8000, 65507)
UDP_SIZES = (1, 1472, 8000)
ECHO_PORT = 7
FLOOD_FRAGMENTS = 2000
MALFORMED_FRAMES = 500
RUN_SECONDS = int(os.environ.get("VELINET_NET_SECONDS", "150"))  # VelinetEcho's own time limit
QEMU_TIMEOUT = RUN_SECONDS + 30


def command(*argv, check=True, **options):
    return subprocess.run(list(argv), check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **options)


class Namespace:
    """A network namespace with a tap device whose far end QEMU opens, the peer's address on it, IPv6 off."""

    def __init__(self):
        self.name = f"vnq{os.getpid()}"
        self.tap = "tap0"

    def __enter__(self):
        if os.geteuid() != 0:
            raise uboot_run.RunError("the network run needs root (network namespaces and a tap device)")
        command("ip", "netns", "add", self.name)
        try:
            for argv in (["ip", "link", "set", "lo", "up"],
                         ["ip", "tuntap", "add", "dev", self.tap, "mode", "tap"],
                         ["sysctl", "-q", "-w", f"net.ipv6.conf.{self.tap}.disable_ipv6=1"],
                         ["ip", "addr", "add", f"{PEER_ADDRESS}/24", "dev", self.tap],
                         ["ip", "link", "set", self.tap, "up"]):
                self.run(*argv)
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()

    def remove(self):
        command("ip", "netns", "delete", self.name, check=False)

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def run(self, *argv, check=True, timeout=None):
        return command(*self.prefix(), *argv, check=check, timeout=timeout)

    def popen(self, *argv, **options):
        return subprocess.Popen([*self.prefix(), *argv], **options)


# ---------------------------------------------------------------------------------------------------------------
# The peer's side: what runs inside the namespace (this script again, with --peer).

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4_header(source, destination, protocol, payload_length, ident, flags_offset, ihl=5, total=None, ttl=64):
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total if total is not None else 20 + payload_length,
                         ident, flags_offset, ttl, protocol, 0, socket.inet_aton(source), socket.inet_aton(destination))
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:]


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.split(":"))


def hostile_frames(tap, target):
    """Frames that must change nothing but drops: IPv4 first fragments whose rest never comes (distinct ids),
    then malformed frames of every layer: runts, bad versions and header lengths, lengths past the frame,
    bad checksums, ARP with wrong sizes, truncated ICMP/UDP, unknown EtherTypes."""
    destination = mac_bytes(GUEST_MAC)
    with open(f"/sys/class/net/{tap}/address") as file:
        source = mac_bytes(file.read().strip())
    ether = destination + source
    frames = []
    for ident in range(FLOOD_FRAGMENTS):
        payload = bytes([ident & 0xFF]) * 1000
        # More fragments follows, offset 0: a datagram that never completes.
        frames.append(ether + b"\x08\x00" + ipv4_header(PEER_ADDRESS, target, 17, len(payload), ident, 0x2000) + payload)
    udp = struct.pack("!HHHH", 40000, ECHO_PORT, 8 + 4, 0) + b"junk"
    good = ipv4_header(PEER_ADDRESS, target, 17, len(udp), 1, 0)
    variants = [
        ether + b"\x08\x00",                                          # no IPv4 header at all
        ether + b"\x08\x00" + good[:12],                              # a header cut short
        ether + b"\x08\x00" + bytes([0x60]) + good[1:] + udp,         # version 6 in an IPv4 frame
        ether + b"\x08\x00" + bytes([0x43]) + good[1:] + udp,         # header length below 20
        ether + b"\x08\x00" + bytes([0x4F]) + good[1:] + udp,         # header length past the data
        ether + b"\x08\x00" + ipv4_header(PEER_ADDRESS, target, 17, 0, 2, 0, total=9000) + udp,  # length past the frame
        ether + b"\x08\x00" + good[:10] + b"\x12\x34" + good[12:] + udp,  # bad header checksum
        ether + b"\x08\x00" + ipv4_header(PEER_ADDRESS, target, 17, len(udp), 3, 0x1FFF) + udp,  # fragment past 65535
        ether + b"\x08\x00" + ipv4_header(PEER_ADDRESS, target, 1, 2, 4, 0) + b"\x08\x00",  # ICMP cut short
        ether + b"\x08\x00" + ipv4_header(PEER_ADDRESS, target, 17, 4, 5, 0) + udp[:4],      # UDP cut short
        ether + b"\x08\x06" + b"\x00\x01\x08\x00\x06\x09\x00\x01" + bytes(20),  # ARP with a 9-byte address
        ether + b"\x08\x06" + b"\x00\x01",                            # ARP cut short
        ether + b"\x88\xb5" + bytes(100),                             # an EtherType nobody serves
        ether[:6],                                                    # a runt
    ]
    for index in range(MALFORMED_FRAMES):
        frames.append(variants[index % len(variants)])
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as raw:
        raw.bind((tap, 0))
        for frame in frames:
            raw.send(frame.ljust(14, b"\0"))
            # The tap's queue towards QEMU is bounded; a short pause keeps the burst from being dropped by
            # the kernel rather than by Velinet.
            time.sleep(0.0005)
    return len(frames)


def ping(target, size, count=3):
    """Whether all pings of size bytes were answered (Linux's ping, its defaults otherwise)."""
    result = subprocess.run(["ping", "-n", "-c", str(count), "-i", "0.3", "-W", "3", "-s", str(size), target],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    received = re.search(r"(\d+) received", result.stdout)
    return received is not None and int(received.group(1)) == count, result.stdout.strip().splitlines()[-2:]


def udp_echo(target, size):
    """Whether a datagram of size bytes came back byte for byte (Linux's own checksums, offload left on)."""
    payload = bytes((index * 7 + size) & 0xFF for index in range(size))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(3)
        sock.connect((target, ECHO_PORT))
        for _ in range(3):
            sock.send(payload)
            try:
                reply = sock.recv(65535)
            except socket.timeout:
                continue
            return reply == payload
    return False


def wait_reachable(target, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if subprocess.run(["ping", "-n", "-c", "1", "-W", "1", target], stdout=subprocess.DEVNULL).returncode == 0:
            return True
        time.sleep(0.2)
    return False


def peer_main(args):
    """The peer's run, inside the namespace: one line per check, 'PEER-OK'/'PEER-FAIL' first."""
    target = args.target
    ok = True

    def report(good, text):
        nonlocal ok
        ok = ok and good
        print(f"{'PEER-OK' if good else 'PEER-FAIL'} {text}", flush=True)

    report(wait_reachable(target, 60), f"{target} answers a first ping")
    if ok:
        for size in PING_SIZES:
            good, lines = ping(target, size)
            report(good, f"ping -s {size}: {' / '.join(lines)}")
        if not args.pings_only:
            for size in UDP_SIZES:
                report(udp_echo(target, size), f"UDP echo of {size} bytes came back byte for byte")
            sent = hostile_frames(args.tap, target)
            report(True, f"sent {sent} hostile frames ({FLOOD_FRAGMENTS} fragments that never complete, "
                         f"{MALFORMED_FRAMES} malformed)")
            for size in PING_SIZES:
                good, lines = ping(target, size)
                report(good, f"after the hostile frames, ping -s {size}: {' / '.join(lines)}")
            report(udp_echo(target, 1472), "after the hostile frames, a UDP echo of 1472 bytes came back")
    # The echo's stop, whatever happened: the run ends with the drivers stopped.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for _ in range(3):
            sock.sendto(b"stop", (target, ECHO_PORT))
            time.sleep(0.2)
    return 0 if ok else 1


# ---------------------------------------------------------------------------------------------------------------
# The run.

def lease_address(lease_file, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(lease_file) as file:
                for line in file:
                    fields = line.split()
                    if len(fields) >= 3 and fields[1].lower() == GUEST_MAC:
                        return fields[2]
        except FileNotFoundError:
            pass
        time.sleep(0.2)
    return None


class NetRun:
    """One run: its serial log, the peer's lines, the capture's path and what went wrong."""

    def __init__(self):
        self.log = ""
        self.peer = []
        self.capture = None
        self.problems = []
        self.address = None


def echo_steps(images, echo_args):
    steps, files = uboot_run.start_steps(images, (uboot_run.PLATFORM_IMAGE, "Velinet.efi"))
    files["VelinetEcho.efi"] = uboot_run.image_file(images, "VelinetEcho.efi")
    steps += ["load virtio 0:1 ${kernel_addr_r} VelinetEcho.efi", "setenv bootargs ${echo_args}",
              "bootefi ${kernel_addr_r}"]
    return steps, files, {"echo_args": echo_args}


def run(images, policy, output, pings_only=False):
    """Runs Velinet on U-Boot with the policy ("static" or "dhcp"); the serial log, the peer's report and the
    capture go to output/. Returns a NetRun whose problems list is empty for a good run."""
    os.makedirs(output, exist_ok=True)
    result = NetRun()
    result.capture = os.path.join(output, f"velinet-{policy}.pcap")
    workdir = tempfile.mkdtemp(prefix="velinet-net-")
    echo_args = f"static {STATIC_ADDRESS}/24" if policy == "static" else "dhcp"
    echo_args += f" seconds={RUN_SECONDS}"
    processes = []
    try:
        with Namespace() as namespace:
            capture = namespace.popen("tcpdump", "-i", namespace.tap, "-U", "--immediate-mode", "-s", "256", "-w",
                                      result.capture, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            processes.append(capture)
            lease_file = os.path.join(workdir, "leases")
            if policy == "dhcp":
                server = namespace.popen(
                    "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                    f"--interface={namespace.tap}", "--bind-interfaces", "--except-interface=lo",
                    f"--dhcp-range={LEASE_RANGE[0]},{LEASE_RANGE[1]},255.255.255.0,10m",
                    f"--dhcp-option=option:router,{PEER_ADDRESS}", f"--dhcp-leasefile={lease_file}",
                    f"--pid-file={os.path.join(workdir, 'dnsmasq.pid')}", "--user=root", "--group=root",
                    "--log-facility=-", "--log-dhcp", stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                processes.append(server)
            time.sleep(0.3)  # tcpdump and dnsmasq listening before the first frame
            steps, files, env = echo_steps(images, echo_args)
            booted = {}

            def boot():
                booted["result"] = uboot_run.boot(steps, files, QEMU_TIMEOUT, workdir, env,
                                                  nic=uboot_run.tap_nic(namespace.tap, GUEST_MAC),
                                                  prefix=namespace.prefix())
            thread = threading.Thread(target=boot)
            thread.start()
            if policy == "dhcp":
                result.address = lease_address(lease_file, 60)
                if result.address is None:
                    result.problems.append("dnsmasq gave no lease to the card within 60 s")
            else:
                result.address = STATIC_ADDRESS
            target = result.address or STATIC_ADDRESS
            peer = namespace.run(sys.executable, os.path.abspath(__file__), "--peer", "--target", target,
                                 "--tap", namespace.tap, *(["--pings-only"] if pings_only else []),
                                 check=False, timeout=QEMU_TIMEOUT + 120)
            result.peer = [line for line in peer.stdout.splitlines() if line.strip()]
            thread.join()
            for process in processes:
                process.terminate()
            if policy == "dhcp":
                server_log = processes[-1].communicate(timeout=10)[0]
                with open(os.path.join(output, "dnsmasq.log"), "w") as file:
                    file.write(server_log)
    except (uboot_run.RunError, subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError) as error:
        detail = getattr(error, "output", None)
        result.problems.append(f"the run could not be made: {error}{(': ' + detail) if detail else ''}")
        return result
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
            process.wait()
        shutil.rmtree(workdir, ignore_errors=True)
    booted_result = booted.get("result")
    result.log = booted_result.log if booted_result else ""
    with open(os.path.join(output, f"velinet-{policy}.log"), "w") as file:
        file.write(result.log + "\n--- peer ---\n" + "\n".join(result.peer) + "\n")
    result.problems += problems_of(result, booted_result, policy)
    return result


def problems_of(result, booted, policy):
    problems = []
    if booted is None:
        return ["QEMU did not run"]
    if booted.failure:
        problems.append(booted.failure)
    problems += [line for line in result.peer if line.startswith("PEER-FAIL")]
    if not any(line.startswith("PEER-OK") for line in result.peer):
        problems.append("the peer reported nothing: " + " | ".join(result.peer[-5:]))
    kind = "(DHCP)" if policy == "dhcp" else "(static)"
    if result.address and f"VelinetEcho: address {result.address}/24 in force {kind}" not in result.log:
        problems.append(f"VelinetEcho did not report {result.address}/24 in force {kind}")
    done = uboot_run.line_with(result.log, "VelinetEcho: done:")
    if done is None or not done.endswith("(status 0x0000000000000000)"):
        problems.append(f"the drivers did not stop cleanly: {done}")
    stopped = uboot_run.line_with(result.log, "QemuNet: stopped:")
    if stopped is None or "every buffer back" not in stopped:
        problems.append("the managed network did not report every buffer back at its stop")
    for fault in ("ASSERT", "Synchronous Abort", "EFI LOAD FAILED", "[Firmware Bug]"):
        if fault in result.log:
            problems.append(f"'{fault}' in the serial log: {uboot_run.line_with(result.log, fault)}")
    return problems


def summary(result):
    echoed = len(re.findall(r"VelinetEcho: echoed ", result.log))
    stopped = uboot_run.line_with(result.log, "QemuNet: stopped:") or "(no stop line)"
    pings = sum(1 for line in result.peer if line.startswith("PEER-OK ping") or "ping -s" in line and "PEER-OK" in line)
    return (f"Velinet on U-Boot: address {result.address}, {pings} ping sizes answered, {echoed} datagrams echoed; "
            f"{stopped.replace('QemuNet: ', 'managed network ')}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", help="folder with the qemu-virt images")
    parser.add_argument("--policy", choices=("static", "dhcp"), default="static")
    parser.add_argument("--output", help="where the serial log and the capture are kept")
    parser.add_argument("--pings-only", action="store_true", help="only the pings (the demo's run)")
    parser.add_argument("--show-log", action="store_true")
    parser.add_argument("--peer", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--target", help=argparse.SUPPRESS)
    parser.add_argument("--tap", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer:
        return peer_main(args)
    if not args.images:
        parser.error("--images is required")
    output = args.output or tempfile.mkdtemp(prefix="velinet-net-out-")
    result = run(args.images, args.policy, output, args.pings_only)
    if args.show_log:
        sys.stdout.write(result.log + "\n")
    for line in result.peer:
        print(f"peer: {line}")
    for problem in result.problems:
        print(f"velinet_net: FAILED: {problem}", file=sys.stderr)
    print(summary(result))
    print(f"velinet_net: serial log, peer report and capture in {output}")
    return 1 if result.problems else 0


if __name__ == "__main__":
    sys.exit(main())
