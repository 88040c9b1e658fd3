// The references for the AArch64 instruction counts, from Debian's arm64 packages: lwIP's checksums and
// datagram paths (liblwip0; the paths in ReferenceDatagram.cpp) and the C library's memory routines and
// snprintf, on the same data and texts as ImageDriver.cpp. A dynamically linked program of its own entry
// (the dynamic loader starts the C library); qemu-aarch64 -L / runs it. See Driver.h and count.py.
#include <string.h>

#include "Bench/Aarch64/DatagramCases.h"
#include "Bench/Aarch64/Driver.h"
#include "Bench/FormatCases.h"
#include "Bench/MemoryCases.h"
#include "Bench/PacketCuts.h"

extern "C" {
// liblwip0's exports: the sum that inet_chksum complements (int length) and inet_chksum (16-bit length).
unsigned short lwip_standard_chksum(const void* data, int length);
unsigned short inet_chksum(const void* data, unsigned short length);
int snprintf(char* buffer, __SIZE_TYPE__ size, const char* format, ...);

// lwIP 2.1.3's struct pbuf, with Debian's options (an 8-bit reference count, no custom data); inet_chksum_pbuf
// reads only next, payload and len.
struct pbuf {
  struct pbuf* next;
  void* payload;
  unsigned short tot_len;
  unsigned short len;
  unsigned char type_internal;
  unsigned char flags;
  unsigned char ref;
  unsigned char if_idx;
};
static_assert(sizeof(struct pbuf) == 24);
unsigned short inet_chksum_pbuf(struct pbuf* chain);
}

namespace {

using driver::CASE;

alignas(64) unsigned char Source[bench::MemoryBufferBytes];
alignas(64) unsigned char Destination[bench::MemoryBufferBytes];
alignas(64) unsigned char Equal[bench::MemoryBufferBytes];
const bench::MEMORY_BUFFERS Buffers = {Source, Destination, Equal};

const bench::MEMORY_ROUTINES Library = {memcpy, memmove, memset, memcmp};

// The uncomplemented sum, as BlockChecksum gives it; inet_chksum up to its 16-bit length, as on the host.
unsigned long Checksum(const CASE& entry) {
  if (entry.Bytes <= 0xFFFF) return static_cast<unsigned short>(~inet_chksum(Source, static_cast<unsigned short>(entry.Bytes)));
  return lwip_standard_chksum(Source, static_cast<int>(entry.Bytes));
}

constexpr unsigned long SizeCount = sizeof(bench::MemorySizes) / sizeof(bench::MemorySizes[0]);
// One chain of three pbufs over Source for each size, cut as the packet's views are.
struct pbuf Chains[SizeCount][bench::PacketViews];

void MakeChain(struct pbuf* chain, unsigned long size) {
  bench::PACKET_CUT cuts[bench::PacketViews];
  bench::ThreeCuts(static_cast<unsigned>(size), cuts);
  for (unsigned index = 0; index < bench::PacketViews; ++index) {
    chain[index].next = index + 1 < bench::PacketViews ? &chain[index + 1] : nullptr;
    chain[index].payload = Source + cuts[index].Offset;
    chain[index].len = static_cast<unsigned short>(cuts[index].Length);
    chain[index].ref = 1;
  }
}

// Argument: the index of the size; the uncomplemented sum, as PacketChecksum gives it.
unsigned long Chain(const CASE& entry) { return static_cast<unsigned short>(~inet_chksum_pbuf(Chains[entry.Argument])); }

char Text[256];
const auto& Mac = bench::FormatMac;
const auto& Address = bench::FormatAddress;
constexpr unsigned long long Where = bench::FormatWhere;
constexpr int Length = bench::FormatBytes;

unsigned long DebugLine(const CASE&) {
  return static_cast<unsigned long>(
      snprintf(Text, sizeof(Text), "%s: %s at 0x%llX, %d bytes\r\n", "Velinet", "Not Found", Where, Length));
}
unsigned long MacText(const CASE&) {
  return static_cast<unsigned long>(
      snprintf(Text, sizeof(Text), "%02X-%02X-%02X-%02X-%02X-%02X", Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5]));
}
unsigned long Ipv4Text(const CASE&) {
  return static_cast<unsigned long>(
      snprintf(Text, sizeof(Text), "%d.%d.%d.%d", Address[0], Address[1], Address[2], Address[3]));
}

unsigned long LibraryMemory(const CASE& entry) {
  return bench::RunMemoryCase(Library, bench::MemoryCases[entry.Argument], entry.Bytes, Buffers);
}

constexpr unsigned long MemoryCaseCount = sizeof(bench::MemoryCases) / sizeof(bench::MemoryCases[0]);
CASE Cases[1 + 2 * SizeCount + 3 + MemoryCaseCount * SizeCount + DatagramCaseCount];

unsigned long MakeCases() {
  unsigned long count = 0;
  Cases[count++] = {"check", "calibration", "reference", 0, driver::Calibrate, 0};
  for (unsigned long index = 0; index < SizeCount; ++index) {
    const unsigned long size = bench::MemorySizes[index];
    Cases[count++] = {"checksum", "Block", "lwIP", size, Checksum, 0};
    Cases[count++] = {"checksum", "Packet3v", "lwIP", size, Chain, index};
    MakeChain(Chains[index], size);
  }
  Cases[count++] = {"format", "DebugLine", "snprintf", 0, DebugLine, 0};
  Cases[count++] = {"format", "MacText", "snprintf", 0, MacText, 0};
  Cases[count++] = {"format", "Ipv4Text", "snprintf", 0, Ipv4Text, 0};
  for (unsigned long index = 0; index < MemoryCaseCount; ++index) {
    for (unsigned long size : bench::MemorySizes) {
      Cases[count++] = {bench::MemoryCases[index].Routine, bench::MemoryCases[index].Variant, "glibc", size,
                        LibraryMemory, index};
    }
  }
  count += DatagramCases(Cases + count);
  return count;
}

}  // namespace

extern "C" int DriverMain(int, char**) {
  bench::FillMemoryBuffers(Buffers);
  if (!DatagramStart()) return 1;
  return driver::Run(Cases, MakeCases());
}
