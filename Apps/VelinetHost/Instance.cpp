// The claim on an interface: an flock on a file named after the network namespace (its inode, so that two
// namespaces with an interface of the same name stay apart), the interface and the MAC. The kernel drops
// the lock when the holder ends, however it ends; the file keeps the holder's process id for the message.
#include "Apps/VelinetHost/Instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace apps {

namespace {

std::string NamespaceKey(const std::string& netns) {
  std::string path = netns.empty() ? "/proc/self/ns/net" : "/var/run/netns/" + netns;
  struct stat status = {};
  if (stat(path.c_str(), &status) != 0) return netns.empty() ? "host" : netns;
  return std::to_string(static_cast<unsigned long long>(status.st_ino));
}

std::string FileSafe(const std::string& text) {
  std::string safe;
  for (char c : text) safe += (c == '/' || c == ':' || c == ' ') ? '_' : c;
  return safe;
}

}  // namespace

InstanceClaim::~InstanceClaim() {
  if (fd_ < 0) return;
  // Removed while still locked, so a third instance never sees a file without its holder.
  unlink(path_.c_str());
  close(fd_);
}

bool InstanceClaim::Claim(const std::string& netns, const std::string& interface, const std::string& mac,
                          std::string* message) {
  std::string name = "velinet-host-" + NamespaceKey(netns) + "-" + FileSafe(interface) + "-" + FileSafe(mac) + ".lock";
  for (const char* directory : {"/run/lock", "/tmp"}) {
    std::string path = std::string(directory) + "/" + name;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      char pid[32] = {};
      ssize_t got = pread(fd, pid, sizeof(pid) - 1, 0);
      close(fd);
      std::string number(pid, got > 0 ? static_cast<size_t>(got) : 0);
      number.erase(number.find_last_not_of("\n") + 1);
      std::string holder = number.empty() ? "" : " (pid " + number + ")";
      *message = "velinet-host: another velinet-host" + holder + " runs on " + interface + " with MAC " + mac +
                 "; stop it, or give this one another --mac and address";
      return false;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);
    fd_ = fd;
    path_ = path;
    return true;
  }
  return true;
}

}  // namespace apps
