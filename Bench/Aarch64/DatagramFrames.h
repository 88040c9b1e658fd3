// The frames of the AArch64 datagram counts, the same as Bench/Datagram.cpp's on the host: Ethernet header,
// IPv4 header and payload, every checksum right. Plain loops with no library under them, so the image
// driver and the reference driver build them alike; they run only where counting is off.
#pragma once

namespace frames {

constexpr unsigned char OurMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr unsigned char PeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr unsigned OurIp = 0x0a000001;   // 10.0.0.1
constexpr unsigned PeerIp = 0x0a000002;  // 10.0.0.2
constexpr unsigned MostFrames = 45;
constexpr unsigned FrameBytes = 14 + 1500;

struct FRAMES {
  unsigned Count;
  unsigned Length[MostFrames];
  alignas(8) unsigned char Bytes[MostFrames][FrameBytes];
};

inline void Copy(unsigned char* to, const unsigned char* from, unsigned long length) {
  for (unsigned long index = 0; index < length; ++index) {
    to[index] = from[index];
    asm volatile("" ::: "memory");  // a loop, not a call of memcpy
  }
}

inline void Put16(unsigned char* at, unsigned value) {
  at[0] = static_cast<unsigned char>(value >> 8);
  at[1] = static_cast<unsigned char>(value);
}
inline void Put32(unsigned char* at, unsigned value) {
  Put16(at, value >> 16);
  Put16(at + 2, value & 0xFFFF);
}

// The folded sum of 16-bit words of bytes paired from the start, as BlockChecksum gives it.
inline unsigned Sum(const unsigned char* bytes, unsigned long length, unsigned long sum = 0) {
  for (unsigned long index = 0; index + 1 < length; index += 2) sum += bytes[index] | (bytes[index + 1] << 8);
  if ((length & 1) != 0) sum += bytes[length - 1];
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<unsigned>(sum);
}

// The header's checksum, in the byte order the frame holds.
inline void HeaderChecksum(unsigned char* ip) {
  ip[10] = ip[11] = 0;
  const unsigned checksum = ~Sum(ip, 20) & 0xFFFF;
  ip[10] = static_cast<unsigned char>(checksum);
  ip[11] = static_cast<unsigned char>(checksum >> 8);
}

inline void Add(FRAMES& frames, unsigned char protocol, unsigned id, unsigned fragmentation, const unsigned char* payload,
                unsigned length) {
  unsigned char* frame = frames.Bytes[frames.Count];
  frames.Length[frames.Count++] = 14 + 20 + length;
  for (unsigned index = 0; index < 14 + 20; ++index) frame[index] = 0;
  Copy(frame, OurMac, 6);
  Copy(frame + 6, PeerMac, 6);
  Put16(frame + 12, 0x0800);
  unsigned char* ip = frame + 14;
  ip[0] = 0x45;
  Put16(ip + 2, 20 + length);
  Put16(ip + 4, id);
  Put16(ip + 6, fragmentation);
  ip[8] = 64;
  ip[9] = protocol;
  Put32(ip + 12, PeerIp);
  Put32(ip + 16, OurIp);
  HeaderChecksum(ip);
  Copy(ip + 20, payload, length);
}

inline unsigned char Payload[65536];

inline void Pattern(unsigned char* bytes, unsigned long length) {
  for (unsigned long index = 0; index < length; ++index) bytes[index] = static_cast<unsigned char>(index * 7 + 3);
}

// An echo request of 1000 bytes of data.
inline void Echo(FRAMES& frames) {
  unsigned char* message = Payload;
  for (unsigned index = 0; index < 8; ++index) message[index] = 0;
  message[0] = 8;
  Put16(message + 4, 0x7701);
  Put16(message + 6, 1);
  Pattern(message + 8, 1000);
  const unsigned checksum = ~Sum(message, 1008) & 0xFFFF;
  message[2] = static_cast<unsigned char>(checksum);
  message[3] = static_cast<unsigned char>(checksum >> 8);
  frames.Count = 0;
  Add(frames, 1, 0x100, 0, message, 1008);
}

// One UDP datagram of 1000 bytes from the peer's port 5000 to port 7, its checksum right or (withChecksum
// false) the field 0: the sender computed none, which UDP over IPv4 allows.
inline void Udp(FRAMES& frames, bool withChecksum) {
  unsigned char* udp = Payload;
  Put16(udp, 5000);
  Put16(udp + 2, 7);
  Put16(udp + 4, 1008);
  udp[6] = udp[7] = 0;
  Pattern(udp + 8, 1000);
  unsigned char pseudo[12] = {};
  Put32(pseudo, PeerIp);
  Put32(pseudo + 4, OurIp);
  pseudo[9] = 17;
  Put16(pseudo + 10, 1008);
  const unsigned checksum = ~Sum(udp, 1008, Sum(pseudo, 12)) & 0xFFFF;
  if (withChecksum) {
    udp[6] = static_cast<unsigned char>(checksum);
    udp[7] = static_cast<unsigned char>(checksum >> 8);
  }
  frames.Count = 0;
  Add(frames, 17, 0x400, 0, udp, 1008);
}

// A UDP-numbered datagram of length payload bytes cut into 1480-byte fragments, in order.
inline void Fragments(FRAMES& frames, unsigned length) {
  Pattern(Payload, length);
  frames.Count = 0;
  for (unsigned offset = 0; offset < length; offset += 1480) {
    const unsigned part = length - offset < 1480 ? length - offset : 1480;
    const unsigned fragmentation = (offset + part < length ? 0x2000 : 0) | (offset / 8);
    Add(frames, 17, 0x200, fragmentation, Payload + offset, part);
  }
}

// The frames written afresh for one datagram, as a managed network's buffers are (Velinet turns each
// header to host order where it lies), each datagram with its own identification so that reassembly
// never finds the last one's entry.
inline void Renumber(const FRAMES& from, FRAMES& to, unsigned id) {
  to.Count = from.Count;
  for (unsigned index = 0; index < from.Count; ++index) {
    to.Length[index] = from.Length[index];
    Copy(to.Bytes[index], from.Bytes[index], from.Length[index]);
    unsigned char* ip = to.Bytes[index] + 14;
    Put16(ip + 4, id & 0xFFFF);
    HeaderChecksum(ip);
  }
}

}  // namespace frames
