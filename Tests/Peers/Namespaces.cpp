// The namespaces, the veth pair and the capture of the peer tests.
#include "Tests/Peers/Namespaces.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace peers {

namespace {

// Never reset, so a later pair in the same process gets a new name even after an earlier one is
// gone. It is a plain int, so pairs must be constructed on one thread at a time.
int nextPair = 0;

// A file that does not exist yet reads as empty, which lets Capture::Start poll the log before the
// child has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string TempPath(const std::string& name) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + name;
}

}  // namespace

// Blocks until every holder of the pipe's write end has closed it, so a command left in the
// background must redirect its own output. The appended redirection binds to the last command of a
// list only: in "a; b" just b's errors are captured.
std::string Run(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return "cannot run: " + command;
  }
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) != 0) output.append(buffer, got);
  int result = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

// Process 4242's first pair has the tag 4242x0 and the device vo4242x0, 8 characters. A
// seven-digit process id still leaves five digits for the counter.
VethPair::VethPair() {
  // Interface names have at most 15 characters; the process id and a counter keep parallel runs apart.
  std::string tag = std::to_string(getpid()) + "x" + std::to_string(nextPair++);
  ourNamespace_ = "vnet-" + tag + "-ours";
  peerNamespace_ = "vnet-" + tag + "-peer";
  ourDevice_ = "vo" + tag;
  peerDevice_ = "vp" + tag;
}

VethPair::~VethPair() {
  if (!made_) return;
  // Deleting a namespace destroys the veth end in it, and with it the pair.
  Run("ip netns del " + ourNamespace_);
  Run("ip netns del " + peerNamespace_);
}

bool VethPair::Make(const std::string& peerAddress, std::string* error, Offload offload) {
  // Set before the first step, so that the destructor also clears up after a Make that failed
  // halfway. Deleting a namespace that was never created merely fails, and that status is ignored.
  made_ = true;
  const std::string ours = "ip -n " + ourNamespace_ + " ";
  const std::string peer = "ip -n " + peerNamespace_ + " ";
  // The order matters: IPv6 goes off while both links are still down, so neither kernel sends IPv6
  // frames of its own once they come up.
  std::vector<std::string> steps = {
      "ip netns add " + ourNamespace_,
      "ip netns add " + peerNamespace_,
      "ip link add " + ourDevice_ + " netns " + ourNamespace_ + " type veth peer name " + peerDevice_ + " netns " +
          peerNamespace_,
      "ip netns exec " + ourNamespace_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
      "ip netns exec " + peerNamespace_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
      "ip netns exec " + ourNamespace_ + " sysctl -qw net.ipv6.conf." + ourDevice_ + ".disable_ipv6=1",
      "ip netns exec " + peerNamespace_ + " sysctl -qw net.ipv6.conf." + peerDevice_ + ".disable_ipv6=1",
  };
  if (offload == Offload::Off) steps.push_back("ip netns exec " + peerNamespace_ + " ethtool -K " + peerDevice_ + " tx off");
  if (!peerAddress.empty()) steps.push_back(peer + "addr add " + peerAddress + " dev " + peerDevice_);
  steps.push_back(ours + "link set " + ourDevice_ + " up");
  steps.push_back(peer + "link set " + peerDevice_ + " up");
  for (const std::string& step : steps) {
    int status = 0;
    std::string output = Run(step, &status);
    if (status != 0) {
      *error = "'" + step + "' failed (" + std::to_string(status) + "): " + output;
      return false;
    }
  }
  // Both ends must be up before a frame can cross.
  for (int wait = 0; wait < 1000; ++wait) {  // 10 s: a loaded machine starts slowly
    std::string a = Run("ip netns exec " + ourNamespace_ + " cat /sys/class/net/" +
                        ourDevice_ + "/operstate");
    std::string b = Run("ip netns exec " + peerNamespace_ + " cat /sys/class/net/" + peerDevice_ + "/operstate");
    // A prefix test, because the file's text ends in a newline ("up\n"). "down" or an error
    // message from cat does not match, and the wait goes on.
    if (a.rfind("up", 0) == 0 && b.rfind("up", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "the veth pair " + ourDevice_ + "/" + peerDevice_ + " did not come up";
  return false;
}

std::string VethPair::InPeer(const std::string& command, int* status) const {
  return Run("ip netns exec " + peerNamespace_ + " " + command, status);
}

std::string VethPair::PeerMac() const {
  std::string mac = InPeer("cat /sys/class/net/" + peerDevice_ + "/address");
  while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
  return mac;
}

Capture::~Capture() {
  // tcpdump must have ended before its files are unlinked.
  Stop();
  if (!file_.empty()) unlink(file_.c_str());
  if (!log_.empty()) unlink(log_.c_str());
}

bool Capture::Start(const std::string& netns, const std::string& device, const std::string& filter,
                    std::string* error) {
  std::string tag = std::to_string(getpid()) + "-" + device;
  file_ = TempPath("velinet-peers-" + tag + ".pcap");
  log_ = TempPath("velinet-peers-" + tag + ".log");
  pid_ = fork();
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) {
      // The duplicates do not inherit close-on-exec, so they stay open in tcpdump while the
      // original descriptor closes.
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    // No shell is involved, so the filter travels as one argument and needs no quoting. ip
    // replaces itself with tcpdump, so pid_ is the process that Stop must signal.
    execlp("ip", "ip", "netns", "exec", netns.c_str(), "tcpdump", "--immediate-mode", "-U", "-B", "32768", "-n", "-i",
           device.c_str(), "-w", file_.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed; _exit leaves the stdio buffers and exit handlers copied from
    // the parent alone.
    _exit(127);
  }
  for (int wait = 0; wait < 1000; ++wait) {  // 10 s: a loaded machine starts slowly
    std::string log = ReadFile(log_);
    if (log.find("listening on") != std::string::npos) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its id may be reused and Stop must not signal it.
      pid_ = -1;
      *error = "tcpdump ended before it listened: " + log;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "tcpdump did not start listening: " + ReadFile(log_);
  Stop();
  return false;
}

void Capture::Stop() {
  // Makes a second Stop harmless, and keeps kill from getting 0 or -1, which address whole groups
  // of processes.
  if (pid_ <= 0) return;
  // On SIGINT tcpdump closes its file in order; it gets about 3 s (300 waits of 10 ms) before
  // SIGKILL.
  kill(pid_, SIGINT);
  int status = 0;
  for (int wait = 0; wait < 300; ++wait) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Capture::Text() const { return Run("tcpdump -r " + file_ + " -n -e -tt"); }

}  // namespace peers
