"""What the network benchmarks share: a shell command that must succeed, and a veth pair between two network
namespaces of the run's own (IPv6 off in both; our end has the station's MAC and no address, the peer's end
an address with transmit checksum offload off, since the plain responder echoes what it gets), removed on
leaving, whatever happens."""

import subprocess
import time


def run(command, check=True):
    result = subprocess.run(command, shell=True, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{command}: {result.stdout}{result.stderr}")
    return result.stdout


class Pair:
    def __init__(self, prefix, tag, mac, peer_address):
        self.ours, self.peer = f"{prefix}-{tag}-o", f"{prefix}-{tag}-p"
        self.our_device, self.peer_device = f"{prefix}o{tag}", f"{prefix}p{tag}"
        self.mac, self.peer_address = mac, peer_address

    def __enter__(self):
        try:
            for name in (self.ours, self.peer):
                run(f"ip netns add {name}")
                run(f"ip netns exec {name} sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                    "net.ipv6.conf.default.disable_ipv6=1")
            run(f"ip link add {self.our_device} netns {self.ours} type veth peer name {self.peer_device} "
                f"netns {self.peer}")
            run(f"ip -n {self.ours} link set {self.our_device} address {self.mac} up")
            run(f"ip -n {self.peer} addr add {self.peer_address}/24 dev {self.peer_device}")
            run(f"ip -n {self.peer} link set {self.peer_device} up")
            run(f"ip netns exec {self.peer} ethtool -K {self.peer_device} tx off")
        except Exception:
            self.__exit__()
            raise
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for name in (self.ours, self.peer):
            run(f"ip netns del {name}", check=False)

    def in_peer(self, command):
        return run(f"ip netns exec {self.peer} {command}")
