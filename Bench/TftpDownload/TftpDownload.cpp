// The TFTP benchmark's download: Kernboot's TFTP row on the host platform (real time, an AF_PACKET port on a
// Linux interface, the platform's MTFTP4 service) fetching one file from a server with a static IPv4 node,
// a number of times; prints one line per download: its seconds, the bytes loaded and the characters the
// progress display wrote. With --discard the console's OutputString does nothing (the display's own work
// stays, the console's drawing goes), so the two runs side by side give the display's cost. Run by
// Bench/tftp_bench.py, not a benchmark program itself.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BootLoad/Loader.h"
#include "Platform/Host/DevicePath.h"
#include "Platform/Host/Net/Mtftp4.h"
#include "Platform/Host/Net/Network.h"
#include "Platform/Host/Platform.h"
#include "Support/Library.h"

namespace {

// Counts CHAR16 units, not glyphs, so control characters such as carriage returns are included.
// Both replacement functions add to it, and main zeroes it before each load.
UINT64 mCharacters = 0;
// Must hold the console's original function before CountingOutput is installed, because that
// function forwards every string through it.
EFI_TEXT_STRING mOutputString = nullptr;

EFI_STATUS EFIAPI CountingOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  for (const CHAR16* at = String; *at != 0; ++at) ++mCharacters;
  return mOutputString(This, String);
}
// Counts exactly as CountingOutput does, so the counting loop costs the same in both modes and
// only the forwarded call differs. Reporting success lets the caller carry on as if the text had
// been drawn.
EFI_STATUS EFIAPI DiscardingOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* String) {
  for (const CHAR16* at = String; *at != 0; ++at) ++mCharacters;
  return EFI_SUCCESS;
}

bool ParseIpv4(const char* text, UINT8 out[4]) {
  unsigned a, b, c, d;
  if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 || d > 255) return false;
  out[0] = static_cast<UINT8>(a), out[1] = static_cast<UINT8>(b), out[2] = static_cast<UINT8>(c),
  out[3] = static_cast<UINT8>(d);
  return true;
}

// Returns 2 so that a caller can tell bad arguments from a failed setup or download, which exit
// with 1.
int Usage() {
  std::fprintf(stderr,
               "usage: tftp-download --interface DEV --mac MAC --station A.B.C.D --server A.B.C.D --file NAME "
               "[--count N] [--discard]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string interface, mac, file;
  UINT8 station[4] = {}, server[4] = {};
  bool haveStation = false, haveServer = false, discard = false;
  int count = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Handled before the value check because it takes no value and may therefore be the last
    // argument.
    if (arg == "--discard") {
      discard = true;
      continue;
    }
    if (value == nullptr) return Usage();
    ++i;
    if (arg == "--interface") interface = value;
    else if (arg == "--mac") mac = value;
    else if (arg == "--file") file = value;
    else if (arg == "--count") count = std::atoi(value);
    else if (arg == "--station") haveStation = ParseIpv4(value, station);
    else if (arg == "--server") haveServer = ParseIpv4(value, server);
    else return Usage();
  }
  auto parsedMac = host::ParseMac(mac.c_str());
  // atoi gives 0 for text that is not a number, so "--count x" ends here as well.
  if (interface.empty() || file.empty() || !parsedMac || !haveStation || !haveServer || count < 1) return Usage();

  host::PLATFORM_OPTIONS options;
  options.RealTime = true;
  host::Platform platform(options);
  host::IMAGE_OPTIONS image;
  image.Name = "tftp-download";
  EFI_HANDLE imageHandle = platform.Images().Create(image);
  if (EFI_ERROR(SupportLibraryStart(imageHandle, platform.SystemTable()))) return 1;
  host::Network& network = host::Network::Of(platform);
  host::Segment& lan = network.AddSegment();
  host::NetworkController& nic = network.AddController(lan, {.Mac = *parsedMac});
  std::string error;
  host::PacketPort* port = network.AttachPort(lan, interface, "", &error);
  if (port == nullptr) {
    std::fprintf(stderr, "tftp-download: %s\n", error.c_str());
    return 1;
  }
  host::Mtftp4Service mtftp(platform, nic);
  if (mtftp.Install() != EFI_SUCCESS) return 1;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console = platform.SystemTable()->ConOut;
  mOutputString = console->OutputString;
  // Swapped in after the setup, so only output from the downloads is counted.
  console->OutputString = discard ? &DiscardingOutput : &CountingOutput;

  // The IPv4 node's contents after its 4-byte header: station at 0, server at 4, protocol at 12,
  // static flag at 14, gateway at 15, subnet mask at 19. Ports and gateway stay zero.
  UINT8 body[23] = {};
  std::memcpy(body, station, 4);
  std::memcpy(body + 4, server, 4);
  // UDP, the low byte of a little-endian 16-bit field; byte 13 stays zero.
  body[12] = 17;
  body[14] = 1;  // static
  // The fourth mask byte stays zero, giving 255.255.255.0.
  body[19] = 255, body[20] = 255, body[21] = 255;
  // Widens byte by byte without decoding UTF-8, so only ASCII names keep their characters.
  std::u16string name(file.begin(), file.end());
  std::vector<UINT8> path = host::DevicePathBuilder()
                                .Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(nic.DevicePath().data()))
                                .Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, body, sizeof(body))
                                .FilePath(name)
                                .Build();
  int failures = 0;
  // A failed round is counted and the remaining rounds still run.
  for (int round = 0; round < count; ++round) {
    mCharacters = 0;
    EFI_PHYSICAL_ADDRESS address = 0;
    UINTN size = 0;
    auto start = std::chrono::steady_clock::now();
    EFI_STATUS status = LoadFileByDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                             AllocateAnyPages, &address, &size);
    // Taken before the pages are freed and the result is printed, so neither adds to the time.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (EFI_ERROR(status)) {
      std::printf("failed status=0x%llx\n", static_cast<unsigned long long>(status));
      ++failures;
      continue;
    }
    // Frees each round's pages so that repeated downloads don't accumulate memory; the byte size
    // must first become a page count.
    platform.BootServices()->FreePages(address, LoaderPageCount(size));
    std::printf("seconds=%.6f bytes=%zu characters=%llu\n", seconds, static_cast<size_t>(size),
                static_cast<unsigned long long>(mCharacters));
    // Lets a reader on a pipe see each result as its download ends, since stdout is normally
    // block-buffered there.
    std::fflush(stdout);
  }
  console->OutputString = mOutputString;
  network.DetachPort(port);
  SupportLibraryStop();
  return failures == 0 ? 0 : 1;
}
