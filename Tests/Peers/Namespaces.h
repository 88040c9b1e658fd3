// What the peer tests make on the Linux side: two network namespaces joined by a veth pair, with the
// commands run in them, and a tcpdump capture in the background. Everything made is removed by the
// destructors, whatever the outcome of the test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace peers {

// Runs a shell command; its standard output and error together, and its exit status in *status.
std::string Run(const std::string& command, int* status = nullptr);

// Whether the peer's end completes its own transmit checksums (Off) or leaves them to the "hardware", as
// veth does by default (On): then the frames reach our end with their UDP and TCP checksums not done.
enum class Offload { Off, On };

class VethPair {
 public:
  // Names unique to this process and this pair.
  VethPair();
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  // Makes the namespaces and the pair, both ends up, IPv6 off on both, the peer's transmit checksum offload
  // left on as veth has it (off when offload is Off), and peerAddress ("10.77.0.2/24") on the peer's end when
  // not empty. Our end has no IPv4 address, so its kernel answers nothing for ours. False with the failing
  // command and its output in *error.
  bool Make(const std::string& peerAddress, std::string* error, Offload offload = Offload::On);

  const std::string& OurNamespace() const { return ourNamespace_; }
  const std::string& PeerNamespace() const { return peerNamespace_; }
  const std::string& OurDevice() const { return ourDevice_; }
  const std::string& PeerDevice() const { return peerDevice_; }
  // A command run inside the peer's namespace.
  std::string InPeer(const std::string& command, int* status = nullptr) const;
  // The MAC address of the peer's end, lower case with colons.
  std::string PeerMac() const;

 private:
  bool made_ = false;
  std::string ourNamespace_;
  std::string peerNamespace_;
  std::string ourDevice_;
  std::string peerDevice_;
};

// tcpdump on a device inside a namespace, writing a pcap file until Stop.
class Capture {
 public:
  Capture() = default;
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Starts it and waits until it listens; false with the reason in *error.
  bool Start(const std::string& netns, const std::string& device, const std::string& filter, std::string* error);
  // Stops it and waits for it to write the file out.
  void Stop();
  // The capture as tcpdump reads it back: one line per frame, with link-level headers, numbers only.
  std::string Text() const;
  // The pcap file itself (readable once stopped).
  const std::string& File() const { return file_; }

 private:
  pid_t pid_ = -1;
  std::string file_;
  std::string log_;
};

}  // namespace peers
