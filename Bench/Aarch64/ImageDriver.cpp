// The image code under test for the AArch64 instruction counts: the checksum, the formatter, the memory
// routines, the route lookups and the datagram paths (ImageDatagram.cpp), compiled with the images' own
// flags from the images' own sources, plus the byte loops the memory routines replace. A static Linux
// program of its own entry; see Driver.h and count.py. The route tables take their pool memory from a bump
// arena of the driver's own, behind the one boot service they call, so the counts of a lookup leave out
// what a firmware's AllocatePool costs.
#include "Bench/ByteLoops.h"
#include "Net/Checksum.h"
#include "Support/Libc/MemoryRoutines.h"
#include "Support/Library.h"
#include "Support/Print.h"
#include "Uefi/SystemTable.h"
#include "Uefi/Types.h"
#include "Velinet/Route.h"

#include "Bench/Aarch64/DatagramCases.h"
#include "Bench/Aarch64/Driver.h"
#include "Bench/FormatCases.h"
#include "Bench/MemoryCases.h"
#include "Bench/PacketCases.h"
#include "Bench/RouteCases.h"

namespace {

using driver::CASE;

alignas(64) unsigned char Source[bench::MemoryBufferBytes];
alignas(64) unsigned char Destination[bench::MemoryBufferBytes];
alignas(64) unsigned char Equal[bench::MemoryBufferBytes];
const bench::MEMORY_BUFFERS Buffers = {Source, Destination, Equal};

const bench::MEMORY_ROUTINES Image = {memcpy, memmove, memset, memcmp};
const bench::MEMORY_ROUTINES Bytes = {ByteLoopMemcpy, ByteLoopMemmove, ByteLoopMemset, ByteLoopMemcmp};

unsigned long Checksum(const CASE& entry) { return BlockChecksum(Source, static_cast<UINT32>(entry.Bytes)); }

constexpr unsigned long SizeCount = sizeof(bench::MemorySizes) / sizeof(bench::MemorySizes[0]);
// One three-view packet over Source for each size.
alignas(8) unsigned char PacketRecords[SizeCount][bench::PacketRecordBytes];

// Argument: the index of the size.
unsigned long Packet(const CASE& entry) {
  return PacketChecksum(reinterpret_cast<const PACKET_BUFFER*>(PacketRecords[entry.Argument]));
}

CHAR8 Narrow[256];
CHAR16 Wide[256];
const auto& Mac = bench::FormatMac;
const auto& Address = bench::FormatAddress;
constexpr UINT64 Where = bench::FormatWhere;
constexpr INT32 Length = bench::FormatBytes;

unsigned long AsciiDebugLine(const CASE&) {
  return FormatAscii(Narrow, sizeof(Narrow), "%a: %r at 0x%lX, %d bytes\n", "Velinet", EFI_NOT_FOUND, Where, Length);
}
unsigned long UnicodeDebugLine(const CASE&) {
  return FormatUnicode(Wide, sizeof(Wide), u"%a: %r at 0x%lX, %d bytes\n", "Velinet", EFI_NOT_FOUND, Where, Length);
}
unsigned long AsciiMac(const CASE&) {
  return FormatAscii(Narrow, sizeof(Narrow), "%02X-%02X-%02X-%02X-%02X-%02X", Mac[0], Mac[1], Mac[2], Mac[3], Mac[4],
                     Mac[5]);
}
unsigned long UnicodeMac(const CASE&) {
  return FormatUnicode(Wide, sizeof(Wide), u"%02X-%02X-%02X-%02X-%02X-%02X", Mac[0], Mac[1], Mac[2], Mac[3], Mac[4],
                       Mac[5]);
}
unsigned long AsciiIpv4(const CASE&) {
  return FormatAscii(Narrow, sizeof(Narrow), "%d.%d.%d.%d", Address[0], Address[1], Address[2], Address[3]);
}
unsigned long UnicodeIpv4(const CASE&) {
  return FormatUnicode(Wide, sizeof(Wide), u"%d.%d.%d.%d", Address[0], Address[1], Address[2], Address[3]);
}

// Argument: the case of MemoryCases.
unsigned long ImageMemory(const CASE& entry) {
  return bench::RunMemoryCase(Image, bench::MemoryCases[entry.Argument], entry.Bytes, Buffers);
}
unsigned long ByteMemory(const CASE& entry) {
  return bench::RunMemoryCase(Bytes, bench::MemoryCases[entry.Argument], entry.Bytes, Buffers);
}

alignas(16) unsigned char Arena[1 << 20];
unsigned long ArenaUsed = 0;

EFI_STATUS EFIAPI ArenaAllocate(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  size = (size + 15) & ~static_cast<UINTN>(15);
  if (size > sizeof(Arena) - ArenaUsed) return EFI_OUT_OF_RESOURCES;
  *buffer = Arena + ArenaUsed;
  ArenaUsed += size;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ArenaFree(VOID*) { return EFI_SUCCESS; }

EFI_BOOT_SERVICES BootServices;
bench::ROUTE_TABLES RouteTables;

// Argument: the side of RouteCases.h; the destination is the same each call, so every call counts alike.
unsigned long RouteSide(const CASE& entry) {
  gBS = &BootServices;  // the datagram cases have their own
  return bench::RouteLookupSide(RouteTables, static_cast<int>(entry.Argument), bench::RouteDestination(5));
}

constexpr unsigned long MemoryCaseCount = sizeof(bench::MemoryCases) / sizeof(bench::MemoryCases[0]);
CASE Cases[1 + 2 * SizeCount + 6 + 2 * MemoryCaseCount * SizeCount + 3 + DatagramCaseCount];

unsigned long MakeCases() {
  unsigned long count = 0;
  Cases[count++] = {"check", "calibration", "image", 0, driver::Calibrate, 0};
  for (unsigned long index = 0; index < SizeCount; ++index) {
    const unsigned long size = bench::MemorySizes[index];
    Cases[count++] = {"checksum", "Block", "image", size, Checksum, 0};
    Cases[count++] = {"checksum", "Packet3v", "image", size, Packet, index};
    bench::LayThreeViewPacket(PacketRecords[index], Source, static_cast<UINT32>(size));
  }
  Cases[count++] = {"format", "DebugLine", "FormatAscii", 0, AsciiDebugLine, 0};
  Cases[count++] = {"format", "DebugLine", "FormatUnicode", 0, UnicodeDebugLine, 0};
  Cases[count++] = {"format", "MacText", "FormatAscii", 0, AsciiMac, 0};
  Cases[count++] = {"format", "MacText", "FormatUnicode", 0, UnicodeMac, 0};
  Cases[count++] = {"format", "Ipv4Text", "FormatAscii", 0, AsciiIpv4, 0};
  Cases[count++] = {"format", "Ipv4Text", "FormatUnicode", 0, UnicodeIpv4, 0};
  for (unsigned long index = 0; index < MemoryCaseCount; ++index) {
    for (unsigned long size : bench::MemorySizes) {
      const char* variant = bench::MemoryCases[index].Variant;
      Cases[count++] = {bench::MemoryCases[index].Routine, variant, "image", size, ImageMemory, index};
      Cases[count++] = {bench::MemoryCases[index].Routine, variant, "bytes", size, ByteMemory, index};
    }
  }
  for (unsigned long side = 0; side < 3; ++side) Cases[count++] = {"route", bench::RouteSides[side], "image", 0, RouteSide, side};
  count += DatagramCases(Cases + count);
  return count;
}

// The checksum as RFC 1071 writes it: 16-bit words of bytes paired from the start, folded.
unsigned long PlainChecksum(const unsigned char* bytes, unsigned long length) {
  unsigned long sum = 0;
  for (unsigned long index = 0; index + 1 < length; index += 2) sum += bytes[index] | (bytes[index + 1] << 8);
  if ((length & 1) != 0) sum += bytes[length - 1];
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// The AArch64 build of the checksum (its NEON bulk loop is AArch64's alone) and of the memory routines
// against plain loops, at every alignment 0..15 and every length 0..300 and a long one; returns the number
// of disagreements. Run without tracing, before the counts.
unsigned long Check() {
  unsigned long wrong = 0;
  unsigned char* const source = Source;
  unsigned char* const destination = Destination;
  unsigned long lengths[302];
  for (unsigned long length = 0; length <= 300; ++length) lengths[length] = length;
  lengths[301] = 65536 - 16;
  for (unsigned long length : lengths) {
    for (unsigned long from = 0; from < 16; ++from) {
      if (BlockChecksum(source + from, static_cast<UINT32>(length)) != PlainChecksum(source + from, length)) ++wrong;
      for (unsigned long to = 0; to < 16; ++to) {
        memset(destination, 0xEE, length + 32);
        memcpy(destination + to, source + from, length);
        if (ByteLoopMemcmp(destination + to, source + from, length) != 0 || destination[to + length] != 0xEE ||
            (to != 0 && destination[to - 1] != 0xEE)) {
          ++wrong;
        }
        if (memcmp(destination + to, source + from, length) != 0) ++wrong;
        if (length != 0) {
          destination[to + length - 1] ^= 0x80;
          const int order = memcmp(destination + to, source + from, length);
          if ((order < 0) != (ByteLoopMemcmp(destination + to, source + from, length) < 0) || order == 0) ++wrong;
        }
        // Overlapping moves, the destination above and below the source within one buffer.
        ByteLoopMemcpy(destination, source, length + 32);
        ByteLoopMemcpy(Equal, source, length + 32);
        memmove(destination + to, destination + from, length);
        ByteLoopMemmove(Equal + to, Equal + from, length);
        if (ByteLoopMemcmp(destination, Equal, length + 32) != 0) ++wrong;
        memset(destination + to, static_cast<int>(from), length);
        for (unsigned long index = 0; index < length; ++index) wrong += destination[to + index] != from;
      }
    }
  }
  return wrong;
}

}  // namespace

// With the argument "check", runs Check and prints "check\t<disagreements>"; else the counting cases.
extern "C" int DriverMain(int argc, char** argv) {
  bench::FillMemoryBuffers(Buffers);
  if (argc > 1 && argv[1][0] == 'c') {
    const unsigned long wrong = Check();
    driver::LINE().Text("check\t").Number(wrong).End();
    return wrong == 0 ? 0 : 1;
  }
  BootServices.AllocatePool = ArenaAllocate;
  BootServices.FreePool = ArenaFree;
  gBS = &BootServices;
  if (!bench::MakeRouteTables(RouteTables)) return 1;
  if (!DatagramStart()) return 1;
  return driver::Run(Cases, MakeCases());
}
