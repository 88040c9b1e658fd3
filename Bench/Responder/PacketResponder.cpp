// The plain responder of the veth benchmark: an AF_PACKET socket on an interface that answers, for one IPv4
// address, ARP requests, ICMP echo requests and UDP datagrams to port 7, and nothing else. It is the least a
// user-space station can do per frame, against which velinet-host's round trip is measured.
//
//   packet-responder IFNAME A.B.C.D MAC
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

uint16_t Sum(const uint8_t* bytes, size_t length, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (length % 2 != 0) sum += static_cast<uint32_t>(bytes[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: packet-responder IFNAME A.B.C.D MAC\n");
    return 2;
  }
  uint8_t ip[4], mac[6];
  if (inet_pton(AF_INET, argv[2], ip) != 1 ||
      std::sscanf(argv[3], "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]) != 6) {
    std::fprintf(stderr, "packet-responder: bad address\n");
    return 2;
  }
  int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) {
    std::perror("packet-responder: socket");
    return 1;
  }
  sockaddr_ll address = {};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(if_nametoindex(argv[1]));
  int one = 1;
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
  // A receive wakes up now and then, so a stop signal is seen even on a quiet wire.
  timeval wake = {0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof(wake));
  if (address.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("packet-responder: bind");
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  std::printf("packet-responder: ready\n");
  std::fflush(stdout);
  uint8_t frame[2048];
  while (!gStop) {
    ssize_t got = recv(fd, frame, sizeof(frame), 0);
    if (got < 14) continue;
    size_t length = static_cast<size_t>(got);
    uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    uint8_t* body = frame + 14;
    if (type == ETH_P_ARP && length >= 42 && body[7] == 1 && std::memcmp(body + 24, ip, 4) == 0) {
      std::memcpy(frame, body + 8, 6);  // to the asker
      std::memcpy(frame + 6, mac, 6);
      body[7] = 2;  // reply
      std::memcpy(body + 18, body + 8, 10);  // target: the sender's MAC and address
      std::memcpy(body + 8, mac, 6);
      std::memcpy(body + 14, ip, 4);
      send(fd, frame, 42, 0);
      continue;
    }
    if (type != ETH_P_IP || length < 34 || (body[0] >> 4) != 4 || std::memcmp(body + 16, ip, 4) != 0) continue;
    size_t header = static_cast<size_t>(body[0] & 0x0F) * 4;
    size_t total = static_cast<size_t>(body[2] << 8 | body[3]);
    if (header < 20 || total < header || 14 + total > length || (body[6] & 0x3F) != 0 || body[7] != 0) continue;
    uint8_t* payload = body + header;
    size_t payloadLength = total - header;
    if (body[9] == 1 && payloadLength >= 8 && payload[0] == 8) {
      payload[0] = 0;
      payload[2] = payload[3] = 0;
      Put16(payload + 2, Sum(payload, payloadLength));
    } else if (body[9] == 17 && payloadLength >= 8 && payload[2] == 0 && payload[3] == 7) {
      std::swap(payload[0], payload[2]);
      std::swap(payload[1], payload[3]);
      payload[6] = payload[7] = 0;  // no checksum, which UDP allows
    } else {
      continue;
    }
    uint8_t swap[6];
    std::memcpy(swap, frame, 6);
    std::memcpy(frame, frame + 6, 6);
    std::memcpy(frame + 6, swap, 6);
    uint8_t source[4];
    std::memcpy(source, body + 12, 4);
    std::memcpy(body + 12, body + 16, 4);
    std::memcpy(body + 16, source, 4);
    body[8] = 64;
    body[10] = body[11] = 0;
    Put16(body + 10, Sum(body, header));
    send(fd, frame, 14 + total, 0);
  }
  close(fd);
  return 0;
}
