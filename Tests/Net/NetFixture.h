// The fixture of the network library's tests: a fresh host platform per test with the support library
// started on it, and helpers to look at packets without going through the counted payload copy.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "Arch/Host/HostArch.h"
#include "Net/Deferred.h"
#include "Net/Packet.h"
#include "Platform/Host/PlatformTest.h"
#include "Support/Library.h"

namespace net_test {

class NetTest : public host::PlatformTest {
 protected:
  void SetUp() override {
    host::PlatformTest::SetUp();
    ASSERT_EQ(SupportLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
    ArchHostResetPayloadBytesCopied();
  }
  void TearDown() override {
    NetLibraryStop();
    SupportLibraryStop();
    host::PlatformTest::TearDown();
  }
};

// The data bytes of a packet, read straight from its views.
inline std::vector<UINT8> PacketBytes(const PACKET_BUFFER* packet) {
  std::vector<UINT8> bytes;
  for (UINT32 index = 0; index < packet->BlockOpNum; ++index) {
    const BLOCK_OP& view = packet->BlockOp[index];
    bytes.insert(bytes.end(), view.Head, view.Head + view.Size);
  }
  return bytes;
}

// A recognisable byte pattern.
inline std::vector<UINT8> Pattern(size_t length, UINT32 seed = 1) {
  std::vector<UINT8> bytes(length);
  UINT32 state = seed * 2654435761u + 1;
  for (UINT8& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<UINT8>(state >> 16);
  }
  return bytes;
}

// The Free callback tests hand to packets over their own memory.
struct FREE_COUNTER {
  int Calls = 0;
};
inline VOID EFIAPI CountFree(VOID* arg) { ++static_cast<FREE_COUNTER*>(arg)->Calls; }

// Views sizes of a packet, for comparisons.
inline std::vector<UINT32> ViewSizes(const PACKET_BUFFER* packet) {
  std::vector<UINT32> sizes;
  for (UINT32 index = 0; index < packet->BlockOpNum; ++index) sizes.push_back(packet->BlockOp[index].Size);
  return sizes;
}

}  // namespace net_test
