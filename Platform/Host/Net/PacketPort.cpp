// The AF_PACKET port between a segment and a Linux interface.
#include "Platform/Host/Net/PacketPort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

#ifndef PACKET_IGNORE_OUTGOING
constexpr int PACKET_IGNORE_OUTGOING = 23;
#endif

// Closes a descriptor on every path out of Open.
struct DESCRIPTOR {
  int Fd = -1;
  ~DESCRIPTOR() {
    if (Fd >= 0) close(Fd);
  }
  int Release() {
    int fd = Fd;
    Fd = -1;
    return fd;
  }
};

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text + ": " + strerror(errno);
  return false;
}

// Makes the socket in the current network namespace (the caller has entered the right one).
int MakeSocket(const std::string& interface, std::string* error) {
  // Protocol 0 until bound, so no frame of another interface is queued before the bind.
  DESCRIPTOR sock;
  sock.Fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock.Fd < 0) return Fail(error, "socket(AF_PACKET)"), -1;
  unsigned index = if_nametoindex(interface.c_str());
  if (index == 0) return Fail(error, "no interface " + interface), -1;
  int on = 1;
  if (setsockopt(sock.Fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof(on)) != 0) {
    return Fail(error, "PACKET_AUXDATA"), -1;
  }
  if (setsockopt(sock.Fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof(on)) != 0) {
    return Fail(error, "PACKET_IGNORE_OUTGOING"), -1;
  }
  sockaddr_ll address = {};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  if (bind(sock.Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return Fail(error, "bind to " + interface), -1;
  }
  // Veth hands a packet socket every frame anyway; a real NIC needs promiscuous mode for that. Best effort.
  packet_mreq membership = {};
  membership.mr_ifindex = static_cast<int>(index);
  membership.mr_type = PACKET_MR_PROMISC;
  setsockopt(sock.Fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof(membership));
  return sock.Release();
}

}  // namespace

std::unique_ptr<PacketPort> PacketPort::Open(Segment& segment, const std::string& interface, const std::string& netns,
                                             std::string* error) {
  int fd = -1;
  if (netns.empty()) {
    fd = MakeSocket(interface, error);
  } else {
    DESCRIPTOR original;
    original.Fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original.Fd < 0) return Fail(error, "open /proc/self/ns/net"), nullptr;
    DESCRIPTOR target;
    std::string path = "/var/run/netns/" + netns;
    target.Fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target.Fd < 0) return Fail(error, "open " + path), nullptr;
    if (setns(target.Fd, CLONE_NEWNET) != 0) return Fail(error, "setns into " + netns), nullptr;
    fd = MakeSocket(interface, error);
    int savedErrno = errno;
    if (setns(original.Fd, CLONE_NEWNET) != 0) {
      // Staying in the test namespace would quietly change what every later socket of the process sees.
      if (fd >= 0) close(fd);
      return Fail(error, "setns back from " + netns), nullptr;
    }
    errno = savedErrno;
  }
  if (fd < 0) return nullptr;
  std::unique_ptr<PacketPort> port(new PacketPort(segment, fd, interface));
  segment.Attach(port.get());
  return port;
}

PacketPort::~PacketPort() {
  segment_.Detach(this);
  close(socket_);
}

void PacketPort::FrameArrived(const FRAME& frame) {
  if (send(socket_, frame.data(), frame.size(), MSG_DONTWAIT) == static_cast<ssize_t>(frame.size())) {
    ++framesOut_;
  } else {
    ++dropped_;
  }
}

bool PacketPort::CarrierPresent() const {
  // The socket lives in the interface's namespace, so the ioctl asks about the right interface.
  ifreq request = {};
  if (interface_.size() >= sizeof(request.ifr_name)) return true;
  memcpy(request.ifr_name, interface_.c_str(), interface_.size());
  if (ioctl(socket_, SIOCGIFFLAGS, &request) != 0) return true;
  return (request.ifr_flags & IFF_RUNNING) != 0;
}

void PacketPort::FollowCarrier(std::function<void(bool)> setter) {
  carrierSetter_ = std::move(setter);
  carrier_ = CarrierPresent();
  if (carrierSetter_) carrierSetter_(carrier_);
}

void PacketPort::CheckCarrier() {
  if (!carrierSetter_) return;
  bool present = CarrierPresent();
  if (present == carrier_) return;
  carrier_ = present;
  carrierSetter_(present);
}

bool PacketPort::PumpInput() {
  CheckCarrier();
  bool arrived = false;
  // Room for the tag put back in front of the frame's type field.
  static constexpr size_t BUFFER_SIZE = 65536 + VLAN_TAG_SIZE;
  FRAME buffer(BUFFER_SIZE);
  // A bounded batch per call, so a flood from Linux cannot keep the event loop from its timers; what is left
  // waits in the socket for the next call.
  for (size_t batch = 0; batch < MaximumBatch; ++batch) {
    sockaddr_ll from = {};
    iovec vector = {buffer.data(), BUFFER_SIZE - VLAN_TAG_SIZE};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr message = {};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received = recvmsg(socket_, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0) break;  // EAGAIN: nothing more waiting (or an error: try again next time)
    size_t length = static_cast<size_t>(received);
    if ((message.msg_flags & MSG_TRUNC) != 0 || from.sll_pkttype == PACKET_OUTGOING) {
      ++dropped_;
      continue;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_PACKET || header->cmsg_type != PACKET_AUXDATA) continue;
      tpacket_auxdata aux;
      memcpy(&aux, CMSG_DATA(header), sizeof(aux));
      bool tagged = (aux.tp_status & TP_STATUS_VLAN_VALID) != 0 || aux.tp_vlan_tci != 0;
      if (!tagged || length < 2 * ETHERNET_ADDRESS_SIZE) continue;
      UINT16 tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid : ETHERTYPE_VLAN;
      memmove(buffer.data() + 12 + VLAN_TAG_SIZE, buffer.data() + 12, length - 12);
      WriteBigEndian16(buffer.data() + 12, tpid);
      WriteBigEndian16(buffer.data() + 14, aux.tp_vlan_tci);
      length += VLAN_TAG_SIZE;
    }
    // What no NIC would take in: runts and frames longer than the MTU allows (offloads left on at the peer).
    if (length < ETHERNET_HEADER_SIZE || length > ETHERNET_MAXIMUM_FRAME) {
      ++dropped_;
      continue;
    }
    ++framesIn_;
    arrived = true;
    segment_.Transmit(this, buffer.data(), length);
  }
  return arrived;
}

}  // namespace host
