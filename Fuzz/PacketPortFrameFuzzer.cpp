// The AF_PACKET port's completion of checksums left undone: the first four bytes are the checksum start
// and offset a virtio-net header would give (little-endian), the rest the frame. Both ways of finding the
// place (the header's, and the port's own look into the frame) must stay within the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/Host/Net/PacketPort.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t start = static_cast<size_t>(data[0] | data[1] << 8);
  size_t offset = static_cast<size_t>(data[2] | data[3] << 8);
  // An exact-size copy, so AddressSanitizer sees any read or write past the frame.
  std::vector<UINT8> frame(data + 4, data + size);
  (void)host::CompletePartialChecksum(frame.data(), frame.size(), {start, offset});
  std::vector<UINT8> again(data + 4, data + size);
  std::optional<host::PARTIAL_CHECKSUM> place = host::PartialChecksumOf(again.data(), again.size());
  if (place) (void)host::CompletePartialChecksum(again.data(), again.size(), *place);
  return 0;
}
