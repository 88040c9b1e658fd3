// The Internet checksum against the machine's streaming limits and a reference: BlockChecksum over 64 B,
// 1500 B and 64 KiB, and PacketChecksum over a 3-view packet, side by side in one run with (a) a sum loop
// that really streams memory (auto-vectorised, its accumulators in registers: SSE2 as the build's baseline,
// and AVX2 where the processor has it) and memcpy of the same size, and (b) lwIP's inet_chksum (Debian's
// liblwip), and for the packet lwIP's inet_chksum_pbuf over a chain of three pbufs cut the same way. Each
// checksum is checked against lwIP's before it is timed. The sides run in turn, round after round, so a slow
// spell of the machine hits them alike; prints GB/s for each (medians of the rounds) and the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Bench/PacketCases.h"
#include "Bench/Table.h"
#include "Net/Checksum.h"

extern "C" {
#include <lwip/inet_chksum.h>
#include <lwip/pbuf.h>

// Exported by liblwip but not declared in its headers: the sum that inet_chksum complements, with an int
// length (inet_chksum's is 16 bits, too short for 64 KiB).
u16_t lwip_standard_chksum(const void* data, int length);
}

namespace {

constexpr size_t Sizes[] = {64, 1500, 65536};

// One buffer per size, 64-byte aligned like a received frame's storage, filled with varied bytes.
const uint8_t* Buffer(size_t size) {
  static std::map<size_t, std::vector<uint8_t>> buffers;
  std::vector<uint8_t>& buffer = buffers[size];
  if (buffer.empty()) {
    buffer.resize(size + 64);
    uint32_t state = 1;
    for (uint8_t& byte : buffer) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(state >> 16);
    }
  }
  uintptr_t address = reinterpret_cast<uintptr_t>(buffer.data());
  return reinterpret_cast<const uint8_t*>((address + 63) & ~static_cast<uintptr_t>(63));
}

// The streaming reference: every byte read once, summed as 64-bit words on accumulators that stay in
// registers (the loop is its own function, so nothing forces the sum to memory between adds; the
// disassembly shows paddq on xmm registers, and vpaddq on ymm for the AVX2 copy).
__attribute__((noinline)) uint64_t StreamSum(const uint64_t* words, size_t count) {
  uint64_t sum = 0;
  for (size_t index = 0; index < count; ++index) sum += words[index];
  return sum;
}
__attribute__((noinline, target("avx2"))) uint64_t StreamSumAvx2(const uint64_t* words, size_t count) {
  uint64_t sum = 0;
  for (size_t index = 0; index < count; ++index) sum += words[index];
  return sum;
}

void ReadStream(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint64_t* words = reinterpret_cast<const uint64_t*>(Buffer(size));
  const bool avx2 = state.range(1) != 0;
  if (avx2 && !__builtin_cpu_supports("avx2")) {
    state.SkipWithError("this processor has no AVX2");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(avx2 ? StreamSumAvx2(words, size / 8) : StreamSum(words, size / 8));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  static std::vector<uint8_t> target(65536 + 64);
  uint8_t* to = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(target.data()) + 63) & ~static_cast<uintptr_t>(63));
  const uint8_t* bytes = Buffer(size);
  void* (*volatile copy)(void*, const void*, size_t) = std::memcpy;
  for (auto _ : state) {
    benchmark::DoNotOptimize(copy(to, bytes, size));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// lwIP's sum of a range: inet_chksum complements it and takes a 16-bit length, so 64 KiB goes to the sum.
uint16_t LwipSum(const uint8_t* bytes, size_t size) {
  if (size <= 0xFFFF) return static_cast<uint16_t>(~inet_chksum(bytes, static_cast<uint16_t>(size)));
  return lwip_standard_chksum(bytes, static_cast<int>(size));
}

void OurBlockChecksum(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t* bytes = Buffer(size);
  // Both sides must compute the same thing.
  if (BlockChecksum(bytes, static_cast<UINT32>(size)) != LwipSum(bytes, size)) {
    state.SkipWithError("lwIP and BlockChecksum disagree");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(BlockChecksum(bytes, static_cast<UINT32>(size)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void LwipChecksum(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t* bytes = Buffer(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(LwipSum(bytes, size));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

PACKET_BUFFER* ThreeViewPacket(size_t size) {
  static std::map<size_t, std::vector<uint64_t>> records;
  std::vector<uint64_t>& storage = records[size];
  storage.assign(bench::PacketRecordBytes / sizeof(uint64_t) + 1, 0);
  return bench::LayThreeViewPacket(storage.data(), const_cast<uint8_t*>(Buffer(size)), static_cast<UINT32>(size));
}

void OurPacketChecksum(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  PACKET_BUFFER* packet = ThreeViewPacket(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PacketChecksum(packet));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The same three ranges as a chain of reference pbufs, made by hand (inet_chksum_pbuf only reads the chain's
// payloads and lengths; tot_len, 16 bits wide, is clamped for 64 KiB and not read).
struct pbuf* ThreePbufChain(size_t size) {
  static std::map<size_t, std::vector<struct pbuf>> chains;
  std::vector<struct pbuf>& chain = chains[size];
  chain.assign(bench::PacketViews, pbuf{});
  uint8_t* bytes = const_cast<uint8_t*>(Buffer(size));
  bench::PACKET_CUT cuts[bench::PacketViews];
  bench::ThreeCuts(static_cast<UINT32>(size), cuts);
  size_t left = size;
  for (size_t index = 0; index < bench::PacketViews; ++index) {
    struct pbuf& link = chain[index];
    link.next = index + 1 < chain.size() ? &chain[index + 1] : nullptr;
    link.payload = bytes + cuts[index].Offset;
    link.len = static_cast<u16_t>(cuts[index].Length);
    link.tot_len = static_cast<u16_t>(left > 0xFFFF ? 0xFFFF : left);
    link.type_internal = static_cast<u8_t>(PBUF_REF);
    link.ref = 1;
    left -= cuts[index].Length;
  }
  return chain.data();
}

void LwipPacketChecksum(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  struct pbuf* chain = ThreePbufChain(size);
  // Both sides must compute the same thing: inet_chksum_pbuf is the complement of our sum.
  if (static_cast<u16_t>(~PacketChecksum(ThreeViewPacket(size))) != inet_chksum_pbuf(chain)) {
    state.SkipWithError("lwIP and PacketChecksum disagree");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(inet_chksum_pbuf(chain));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

constexpr int Rounds = 5;
constexpr double SecondsPerRun = 0.05;

// Bytes per second of each side, the median of its rounds.
class TableReporter : public bench::RateReporter {
 public:
  TableReporter() : RateReporter("bytes_per_second") {}
  void PrintTable() const override {
    std::printf("\nInternet checksum, GB/s (medians of %d interleaved rounds) and ratios\n", Rounds);
    std::printf("%-6s %7s %7s %7s %7s %7s %8s %9s %10s %11s %11s %11s %9s\n", "size", "sum", "sumAVX2", "memcpy",
                "Block", "lwIP", "Packet3v", "lwIPpbuf3", "Block/sum", "Block/AVX2", "Block/memcpy", "Block/lwIP",
                "Pkt/pbuf");
    for (size_t size : Sizes) {
      const std::string key = std::to_string(size);
      const double sum = Rate("ReadStream", key + "/0"), avx2 = Rate("ReadStream", key + "/1");
      const double copy = Rate("Memcpy", key), block = Rate("OurBlockChecksum", key);
      const double lwip = Rate("LwipChecksum", key);
      const double packet = Rate("OurPacketChecksum", key), chain = Rate("LwipPacketChecksum", key);
      std::printf("%-6zu %7.2f %7.2f %7.2f %7.2f %7.2f %8.2f %9.2f %10.2f %11.2f %11.2f %11.2f %9.2f\n", size,
                  sum / 1e9, avx2 / 1e9, copy / 1e9, block / 1e9, lwip / 1e9, packet / 1e9, chain / 1e9,
                  Ratio(block, sum), Ratio(block, avx2), Ratio(block, copy), Ratio(block, lwip), Ratio(packet, chain));
      bench::Goal("Block/lwIP " + key, Ratio(block, lwip), 1.0, true);
      bench::Goal("Pkt/pbuf " + key, Ratio(packet, chain), 1.0, true);
    }
    std::printf("(GB/s = 1e9 bytes/s; higher is better. sum: a 64-bit sum loop vectorised for the build's SSE2 "
                "baseline, accumulators in registers; sumAVX2: the same for AVX2 (0 without it); memcpy: glibc's copy "
                "of the same bytes. Block/sum, Block/AVX2 and Block/memcpy are the checksum's fraction of those "
                "streaming limits (1 = as fast); Block/lwIP >= 1: at least lwIP's speed. lwIP at 64 KiB is "
                "lwip_standard_chksum, the sum inet_chksum complements, whose length is 16 bits; the packet columns "
                "cut the buffer into views of 20, (n-20)/2+1 and the rest, the last at an odd offset.)\n");
  }
};

void Register() {
  for (int round = 0; round < Rounds; ++round) {
    for (size_t size : Sizes) {
      const int64_t bytes = static_cast<int64_t>(size);
      for (int avx2 = 0; avx2 < 2; ++avx2) {
        benchmark::RegisterBenchmark("ReadStream", &ReadStream)->Args({bytes, avx2})->MinTime(SecondsPerRun)->Repetitions(1);
      }
      for (auto [name, function] : {std::pair{"Memcpy", &Memcpy}, std::pair{"OurBlockChecksum", &OurBlockChecksum},
                                    std::pair{"LwipChecksum", &LwipChecksum},
                                    std::pair{"OurPacketChecksum", &OurPacketChecksum},
                                    std::pair{"LwipPacketChecksum", &LwipPacketChecksum}}) {
        benchmark::RegisterBenchmark(name, function)->Arg(bytes)->MinTime(SecondsPerRun)->Repetitions(1);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  TableReporter reporter;
  return bench::Main(argc, argv, Register, reporter);
}
