// The Internet checksum against the physical limit and a reference: BlockChecksum over 64 B, 1500 B and
// 64 KiB, and PacketChecksum over a 3-view packet, side by side in one run with (a) the machine's
// memory-read bandwidth, measured by a plain summing loop over the same buffer, and (b) lwIP's inet_chksum
// (Debian's liblwip). Prints GB/s for each and the ratios to both.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Net/Checksum.h"

// lwIP's checksum entry points (liblwip.so); declared here so that lwIP's configuration headers stay out.
extern "C" uint16_t inet_chksum(const void* data, uint16_t length);
extern "C" uint16_t lwip_standard_chksum(const void* data, int length);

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

// The physical limit: every byte read once, summed as 64-bit words.
void ReadBandwidth(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t* bytes = Buffer(size);
  for (auto _ : state) {
    uint64_t sum = 0;
    const uint64_t* words = reinterpret_cast<const uint64_t*>(bytes);
    for (size_t index = 0; index < size / 8; ++index) sum += words[index];
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void OurBlockChecksum(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t* bytes = Buffer(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(BlockChecksum(bytes, static_cast<UINT32>(size)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// inet_chksum takes a 16-bit length; 64 KiB goes to the sum it complements.
void LwipChecksum(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t* bytes = Buffer(size);
  for (auto _ : state) {
    if (size <= 0xFFFF) {
      benchmark::DoNotOptimize(inet_chksum(bytes, static_cast<uint16_t>(size)));
    } else {
      benchmark::DoNotOptimize(lwip_standard_chksum(bytes, static_cast<int>(size)));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// A received datagram as the driver sees it: a 20-byte header view, then the payload in two views, the
// second starting at an odd offset. The record is laid out by hand (PacketChecksum only reads it).
void OurPacketChecksum(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  uint8_t* bytes = const_cast<uint8_t*>(Buffer(size));
  const UINT32 cuts[3] = {20, static_cast<UINT32>((size - 20) / 2 + 1), 0};
  alignas(PACKET_BUFFER) static uint8_t storage[sizeof(PACKET_BUFFER) + 3 * sizeof(BLOCK_OP)];
  PACKET_BUFFER* packet = reinterpret_cast<PACKET_BUFFER*>(storage);
  std::memset(storage, 0, sizeof(storage));
  packet->Signature = PACKET_BUFFER::SIGNATURE;
  packet->RefCnt = 1;
  packet->BlockOpNum = 3;
  packet->TotalSize = static_cast<UINT32>(size);
  UINT32 at = 0;
  for (UINT32 index = 0; index < 3; ++index) {
    const UINT32 length = index < 2 ? cuts[index] : static_cast<UINT32>(size) - at;
    BLOCK_OP& view = packet->BlockOp[index];
    view.BlockHead = view.Head = bytes + at;
    view.BlockTail = view.Tail = bytes + at + length;
    view.Size = length;
    at += length;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(PacketChecksum(packet));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Keeps each run's rate to print the table at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end()) rates_[run.run_name.function_name][run.run_name.args] = found->second;
    }
  }
  void PrintTable() const {
    std::printf("\nInternet checksum, GB/s (medians) and ratios\n");
    std::printf("%-10s %12s %12s %12s %12s %12s %12s\n", "size", "read limit", "Block", "Packet(3v)", "lwIP",
                "Block/read", "Block/lwIP");
    for (size_t size : Sizes) {
      const std::string key = std::to_string(size);
      const double read = Rate("ReadBandwidth", key), block = Rate("OurBlockChecksum", key);
      const double packet = Rate("OurPacketChecksum", key), lwip = Rate("LwipChecksum", key);
      std::printf("%-10zu %12.2f %12.2f %12.2f %12.2f %12.2f %12.2f\n", size, read / 1e9, block / 1e9,
                  packet / 1e9, lwip / 1e9, read > 0 ? block / read : 0.0, lwip > 0 ? block / lwip : 0.0);
    }
    std::printf("(Block/read >= 0.5 means within 2x of the read bandwidth; Block/lwIP >= 1 means at least "
                "lwIP's speed. 64 KiB for lwIP is lwip_standard_chksum, the sum inet_chksum complements.)\n");
  }

 private:
  double Rate(const std::string& function, const std::string& args) const {
    auto byFunction = rates_.find(function);
    if (byFunction == rates_.end()) return 0;
    auto byArgs = byFunction->second.find(args);
    return byArgs == byFunction->second.end() ? 0 : byArgs->second;
  }
  std::map<std::string, std::map<std::string, double>> rates_;
};

void Register() {
  for (auto [name, function] : {std::pair{"ReadBandwidth", &ReadBandwidth}, std::pair{"OurBlockChecksum", &OurBlockChecksum},
                                std::pair{"OurPacketChecksum", &OurPacketChecksum}, std::pair{"LwipChecksum", &LwipChecksum}}) {
    benchmark::internal::Benchmark* benchmark = benchmark::RegisterBenchmark(name, function);
    for (size_t size : Sizes) benchmark->Arg(static_cast<int64_t>(size));
    benchmark->Repetitions(5)->ReportAggregatesOnly(false)->DisplayAggregatesOnly(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  std::fprintf(stderr, "warning: built with sanitizers; the numbers below mean nothing (use ./run bench)\n");
#endif
#endif
  Register();
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  return 0;
}
