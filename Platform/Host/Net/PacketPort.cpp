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
#include <optional>

namespace host {

namespace {

#ifndef PACKET_IGNORE_OUTGOING
constexpr int PACKET_IGNORE_OUTGOING = 23;
#endif

// The virtio-net header a packet socket puts in front of each frame with PACKET_VNET_HDR (the kernel's
// own header cannot be included from C++), in host byte order.
struct VIRTIO_NET_HEADER {
  UINT8 Flags;
  UINT8 GsoType;
  UINT16 HeaderLength;
  UINT16 GsoSize;
  UINT16 ChecksumStart;
  UINT16 ChecksumOffset;
};
static_assert(sizeof(VIRTIO_NET_HEADER) == 10);
constexpr UINT8 VIRTIO_NEEDS_CHECKSUM = 1;

constexpr UINT16 ETHERTYPE_IPV4 = 0x0800;
constexpr UINT8 PROTOCOL_TCP = 6;
constexpr UINT8 PROTOCOL_UDP = 17;

// The IPv4 datagram in a frame: where its header starts and where the datagram ends (the frame may carry
// padding after it). Nothing when the frame holds no sound IPv4 header.
struct IPV4_PLACE {
  size_t Header;
  size_t HeaderLength;
  size_t End;
};

std::optional<IPV4_PLACE> FindIpv4(const UINT8* frame, size_t length) {
  size_t type = 12;
  if (length >= type + 2 + VLAN_TAG_SIZE && ReadBigEndian16(frame + type) == ETHERTYPE_VLAN) type += VLAN_TAG_SIZE;
  if (length < type + 2 + 20 || ReadBigEndian16(frame + type) != ETHERTYPE_IPV4) return std::nullopt;
  size_t header = type + 2;
  size_t headerLength = static_cast<size_t>(frame[header] & 0x0F) * 4;
  size_t total = ReadBigEndian16(frame + header + 2);
  if ((frame[header] >> 4) != 4 || headerLength < 20 || total < headerLength || length - header < total) {
    return std::nullopt;
  }
  return IPV4_PLACE{header, headerLength, header + total};
}

}  // namespace

std::optional<PARTIAL_CHECKSUM> PartialChecksumOf(const UINT8* frame, size_t length) {
  std::optional<IPV4_PLACE> ip = FindIpv4(frame, length);
  if (!ip) return std::nullopt;
  // A fragment's transport header is the sender's to finish before fragmenting: it never arrives partial.
  if ((ReadBigEndian16(frame + ip->Header + 6) & 0x3FFF) != 0) return std::nullopt;
  UINT8 protocol = frame[ip->Header + 9];
  if (protocol != PROTOCOL_UDP && protocol != PROTOCOL_TCP) return std::nullopt;
  return PARTIAL_CHECKSUM{ip->Header + ip->HeaderLength, protocol == PROTOCOL_UDP ? 6u : 16u};
}

bool CompletePartialChecksum(UINT8* frame, size_t length, PARTIAL_CHECKSUM place) {
  // The checksum covers from its start to the end of the IP datagram when the frame holds one (not the
  // padding of a short frame), else to the end of the frame.
  std::optional<IPV4_PLACE> ip = FindIpv4(frame, length);
  size_t end = ip && ip->End > place.Start ? ip->End : length;
  if (place.Start >= end || end - place.Start < place.Offset + 2) return false;
  // The field holds the pseudo-header's sum the sender's kernel put there; summing over it completes it.
  UINT64 sum = 0;
  for (size_t i = place.Start; i + 1 < end; i += 2) sum += ReadBigEndian16(frame + i);
  if ((end - place.Start) % 2 != 0) sum += static_cast<UINT64>(frame[end - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  UINT16 checksum = static_cast<UINT16>(~sum);
  // A computed 0 goes out as its other form: for UDP, 0 would mean "no checksum".
  WriteBigEndian16(frame + place.Start + place.Offset, checksum == 0 ? 0xFFFF : checksum);
  return true;
}

namespace {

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
int MakeSocket(const std::string& interface, bool* virtioHeader, std::string* error) {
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
  // The virtio-net header in front of each frame says where a checksum the kernel left undone starts and
  // where it goes. Without it (an older kernel) the auxiliary data still says that one is left undone, and
  // the port finds the place in the frame itself.
  *virtioHeader = setsockopt(sock.Fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof(on)) == 0;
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
  bool virtioHeader = false;
  if (netns.empty()) {
    fd = MakeSocket(interface, &virtioHeader, error);
  } else {
    DESCRIPTOR original;
    original.Fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original.Fd < 0) return Fail(error, "open /proc/self/ns/net"), nullptr;
    DESCRIPTOR target;
    std::string path = "/var/run/netns/" + netns;
    target.Fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target.Fd < 0) return Fail(error, "open " + path), nullptr;
    if (setns(target.Fd, CLONE_NEWNET) != 0) return Fail(error, "setns into " + netns), nullptr;
    fd = MakeSocket(interface, &virtioHeader, error);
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
  port->virtioHeader_ = virtioHeader;
  segment.Attach(port.get());
  return port;
}

PacketPort::~PacketPort() {
  segment_.Detach(this);
  close(socket_);
}

void PacketPort::FrameArrived(const FRAME& frame) {
  // With the virtio-net header on, each frame sent goes behind one: all zero, nothing for the kernel to do.
  VIRTIO_NET_HEADER none = {};
  iovec pieces[2] = {{&none, sizeof(none)}, {const_cast<UINT8*>(frame.data()), frame.size()}};
  msghdr message = {};
  message.msg_iov = virtioHeader_ ? pieces : pieces + 1;
  message.msg_iovlen = virtioHeader_ ? 2 : 1;
  ssize_t expected = static_cast<ssize_t>(frame.size() + (virtioHeader_ ? sizeof(none) : 0));
  if (sendmsg(socket_, &message, MSG_DONTWAIT) == expected) {
    ++framesOut_;
  } else {
    ++dropped_;
  }
}

PacketPort::LINK PacketPort::LinkState() const {
  // The socket lives in the interface's namespace, so the ioctl asks about the right interface.
  ifreq request = {};
  if (interface_.size() >= sizeof(request.ifr_name)) return LINK::Up;
  memcpy(request.ifr_name, interface_.c_str(), interface_.size());
  if (ioctl(socket_, SIOCGIFFLAGS, &request) != 0) return errno == ENODEV ? LINK::Gone : LINK::Up;
  return (request.ifr_flags & IFF_RUNNING) != 0 ? LINK::Up : LINK::Down;
}

bool PacketPort::CarrierPresent() const { return LinkState() == LINK::Up; }

void PacketPort::FollowCarrier(std::function<void(bool)> setter) {
  carrierSetter_ = std::move(setter);
  link_ = LinkState();
  carrier_ = link_ == LINK::Up;
  if (carrierSetter_) carrierSetter_(carrier_);
}

void PacketPort::CheckCarrier() {
  if (!carrierSetter_ && !linkObserver_) return;
  LINK state = LinkState();
  if (state == link_) return;
  link_ = state;
  if (linkObserver_) linkObserver_(state);
  bool present = state == LINK::Up;
  if (present == carrier_) return;
  carrier_ = present;
  if (carrierSetter_) carrierSetter_(present);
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
    VIRTIO_NET_HEADER virtio = {};
    iovec pieces[2] = {{&virtio, sizeof(virtio)}, {buffer.data(), BUFFER_SIZE - VLAN_TAG_SIZE}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr message = {};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = virtioHeader_ ? pieces : pieces + 1;
    message.msg_iovlen = virtioHeader_ ? 2 : 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received = recvmsg(socket_, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0) break;  // EAGAIN: nothing more waiting (or an error: try again next time)
    size_t length = static_cast<size_t>(received);
    if (virtioHeader_) {
      if (length < sizeof(virtio)) {
        ++dropped_;
        continue;
      }
      length -= sizeof(virtio);
    }
    if ((message.msg_flags & MSG_TRUNC) != 0 || from.sll_pkttype == PACKET_OUTGOING) {
      ++dropped_;
      continue;
    }
    bool checksumNotReady = false;
    size_t tagAdded = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_PACKET || header->cmsg_type != PACKET_AUXDATA) continue;
      tpacket_auxdata aux;
      memcpy(&aux, CMSG_DATA(header), sizeof(aux));
      checksumNotReady = (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
      bool tagged = (aux.tp_status & TP_STATUS_VLAN_VALID) != 0 || aux.tp_vlan_tci != 0;
      if (!tagged || length < 2 * ETHERNET_ADDRESS_SIZE) continue;
      UINT16 tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid : ETHERTYPE_VLAN;
      memmove(buffer.data() + 12 + VLAN_TAG_SIZE, buffer.data() + 12, length - 12);
      WriteBigEndian16(buffer.data() + 12, tpid);
      WriteBigEndian16(buffer.data() + 14, aux.tp_vlan_tci);
      length += VLAN_TAG_SIZE;
      tagAdded = VLAN_TAG_SIZE;
    }
    // A frame of the local stack whose transport checksum was left to the hardware (checksum offload, on by
    // default on veth) is completed here, as the NIC it never passed through would have: a receiver checks
    // the checksum of what it is handed. The virtio-net header's place counts from the untagged frame.
    if (checksumNotReady || (virtio.Flags & VIRTIO_NEEDS_CHECKSUM) != 0) {
      std::optional<PARTIAL_CHECKSUM> place;
      if ((virtio.Flags & VIRTIO_NEEDS_CHECKSUM) != 0) {
        place = PARTIAL_CHECKSUM{static_cast<size_t>(virtio.ChecksumStart) + tagAdded, virtio.ChecksumOffset};
      } else {
        place = PartialChecksumOf(buffer.data(), length);
      }
      if (!place || !CompletePartialChecksum(buffer.data(), length, *place)) {
        ++dropped_;  // a place outside the frame: the frame cannot be made whole
        continue;
      }
      ++checksumsCompleted_;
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
