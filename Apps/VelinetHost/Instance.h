// One velinet-host per interface and MAC address: a second one would answer for the same station beside
// the first (Linux's ping shows every reply twice). A lock file per interface (in its network namespace)
// and MAC, held while the program runs, tells the second one who runs there.
#pragma once

#include <string>

namespace apps {

class InstanceClaim {
 public:
  InstanceClaim() = default;
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  // Claims the interface (inside netns when not empty) for the MAC. False, with the line to print in
  // *message, when another velinet-host holds it; true also when no lock file can be made at all (the
  // claim is then only not checked).
  bool Claim(const std::string& netns, const std::string& interface, const std::string& mac, std::string* message);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace apps
