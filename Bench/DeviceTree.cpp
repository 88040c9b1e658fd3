// Device-tree preparation against a bare libfdt copy, side by side in one run: PrepareDeviceTree on the
// host platform (the copy's pages, the memory map, the command line, the initrd range, the reserved
// regions, and the pack) and fdt_open_into + fdt_pack of the same tree into a buffer of the same room.
// The tree is the one QEMU's virt machine makes for itself with 4 cores and 1 GiB (dumped at start).
// Prints preparations per second (medians of interleaved rounds) and the ratio to the bare copy.
#include <benchmark/benchmark.h>
#include <libfdt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Bench/Table.h"
#include "Kernboot/DeviceTree.h"
#include "Platform/Host/HobBuilder.h"
#include "Platform/Host/Platform.h"
#include "Support/Library.h"

namespace {

constexpr UINT64 RamBase = 0x40000000;
constexpr const CHAR8* CommandLine = "console=ttyAMA0 root=/dev/vda rw panic=-1";

std::vector<UINT8> QemuTree() {
  const std::string path = "/tmp/kernboot-bench-" + std::to_string(getpid()) + ".dtb";
  const std::string command = "qemu-system-aarch64 -machine virt,dumpdtb=" + path +
                              " -cpu cortex-a57 -smp 4 -m 1024M -nographic -nodefaults >/dev/null 2>&1";
  std::vector<UINT8> tree;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(path, std::ios::binary);
    tree.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(path.c_str());
  return tree;
}

struct BENCH_PLATFORM {
  host::Platform Platform;
  std::vector<UINT8> Tree = QemuTree();
  BENCH_PLATFORM() {
    host::IMAGE_OPTIONS image;
    image.Name = "bench";
    if (EFI_ERROR(SupportLibraryStart(Platform.Images().Create(image), Platform.SystemTable()))) {
      fprintf(stderr, "bench: the support library did not start\n");
      exit(1);
    }
    host::HobListBuilder().Resource(EFI_RESOURCE_SYSTEM_MEMORY, RamBase, Platform.Memory().Size()).Install(Platform);
    // A few reserved regions, as firmware has.
    for (EFI_PHYSICAL_ADDRESS address : {0x4F000000ULL, 0x4E000000ULL}) {
      Platform.BootServices()->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 4, &address);
    }
  }
};

BENCH_PLATFORM& Bench() {
  static BENCH_PLATFORM* platform = new BENCH_PLATFORM();
  return *platform;
}

void Prepare(benchmark::State& state) {
  BENCH_PLATFORM& bench = Bench();
  if (bench.Tree.empty() || fdt_check_header(bench.Tree.data()) != 0) {
    state.SkipWithError("QEMU made no device tree");
    return;
  }
  EFI_BOOT_SERVICES* bs = bench.Platform.BootServices();
  const EFI_PHYSICAL_ADDRESS given = reinterpret_cast<UINTN>(bench.Tree.data());
  for (auto _ : state) {
    EFI_PHYSICAL_ADDRESS address = given;
    UINTN size = bench.Tree.size();
    if (PrepareDeviceTree(RamBase, CommandLine, 0x48000000, 0x1000000, &address, &size, false) != EFI_SUCCESS ||
        address == given) {
      state.SkipWithError("the preparation failed");
      break;
    }
    bs->FreePages(address, (size + 4095) / 4096);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BareCopy(benchmark::State& state) {
  BENCH_PLATFORM& bench = Bench();
  if (bench.Tree.empty() || fdt_check_header(bench.Tree.data()) != 0) {
    state.SkipWithError("QEMU made no device tree");
    return;
  }
  std::vector<UINT8> buffer(bench.Tree.size() + 0x1000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fdt_open_into(bench.Tree.data(), buffer.data(), static_cast<int>(buffer.size())));
    benchmark::DoNotOptimize(fdt_pack(buffer.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

constexpr int Rounds = 7;
constexpr double SecondsPerRun = 0.05;

class TableReporter : public bench::RateReporter {
 public:
  TableReporter() : RateReporter("items_per_second") {}
  void PrintTable() const override {
    const double prepare = Rate("PrepareDeviceTree", ""), bare = Rate("fdt_open_into+fdt_pack", "");
    std::printf("\nDevice-tree preparation of QEMU virt's tree (4 cores, 1 GiB), thousands per second (medians of %d "
                "interleaved rounds)\n",
                Rounds);
    std::printf("%-22s %12s\n%-22s %12.2f\n%-22s %12.2f\n", "side", "k/s", "PrepareDeviceTree", prepare / 1e3,
                "fdt_open_into+fdt_pack", bare / 1e3);
    std::printf("time ratio PrepareDeviceTree / bare copy: %.2f (pages, memory map and edits on the host platform)\n",
                Ratio(bare, prepare));
  }
};

void Register() {
  for (int round = 0; round < Rounds; ++round) {
    benchmark::RegisterBenchmark("PrepareDeviceTree", &Prepare)->MinTime(SecondsPerRun);
    benchmark::RegisterBenchmark("fdt_open_into+fdt_pack", &BareCopy)->MinTime(SecondsPerRun);
  }
}

}  // namespace

int main(int argc, char** argv) {
  TableReporter reporter;
  return bench::Main(argc, argv, Register, reporter);
}
