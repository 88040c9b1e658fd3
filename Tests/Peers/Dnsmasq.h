// dnsmasq as a DHCP server in a peer namespace for the peer tests, started on the peer's end of a veth pair
// (range 10.79.0.50-59/24, router 10.79.0.1, DNS servers 10.79.0.53 and 10.79.0.54, two-minute leases), and
// a TFTP server of the files in TftpRoot when that is set, stopped at the end; and a scratch directory of the
// test's own, removed at the end.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Tests/Peers/Namespaces.h"

namespace peers {

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A directory of the test's own, removed at the end.
struct Scratch {
  explicit Scratch(const char* tag) : Path("/tmp/velinet-peer-" + std::string(tag) + "-" + std::to_string(getpid())) {
    Run("rm -rf " + Path + " && mkdir -p " + Path);
  }
  ~Scratch() { Run("rm -rf " + Path); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string Path;
};

// dnsmasq as the peer's DHCP server, stopped at the end.
struct Dnsmasq {
  Dnsmasq() = default;
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;
  pid_t Pid = -1;
  std::string Log;
  std::string TftpRoot;  // set before Start: TFTP too, from this folder
  bool Start(const VethPair& pair, const std::string& dir, std::string* error) {
    Log = dir + "/dnsmasq.log";
    std::string command = "ip netns exec " + pair.PeerNamespace() +
                          " dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --interface=" +
                          pair.PeerDevice() +
                          " --bind-interfaces --except-interface=lo --dhcp-range=10.79.0.50,10.79.0.59,255.255.255.0,120"
                          " --dhcp-option=option:router,10.79.0.1 --dhcp-option=option:dns-server,10.79.0.53,10.79.0.54"
                          " --dhcp-leasefile=" + dir + "/leases --pid-file=" + dir +
                          "/dnsmasq.pid --user=root --group=root --log-dhcp --log-facility=" + Log;
    if (!TftpRoot.empty()) command += " --enable-tftp --tftp-root=" + TftpRoot;
    std::string out = Run(command + " >" + dir + "/dnsmasq.out 2>&1 & echo $!");
    Pid = static_cast<pid_t>(std::atoi(out.c_str()));
    if (Pid <= 0) {
      *error = "dnsmasq did not start: " + out;
      return false;
    }
    // Listening once it has written its pid file.
    for (int i = 0; i < 200; ++i) {
      if (!ReadFile(dir + "/dnsmasq.pid").empty()) return true;
      if (kill(Pid, 0) != 0) break;
      usleep(20000);
    }
    *error = "dnsmasq is not running: " + ReadFile(dir + "/dnsmasq.out") + ReadFile(Log);
    return false;
  }
  ~Dnsmasq() {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      for (int i = 0; i < 100 && kill(Pid, 0) == 0; ++i) usleep(20000);
    }
  }
};

}  // namespace peers
