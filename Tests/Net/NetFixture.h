// The fixture of the network library's tests: a fresh host platform per test with the support library
// started on it, helpers that read a controller's MAC address and text, and helpers to look at packets
// without going through the counted payload copy.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Arch/Host/HostArch.h"
#include "Net/Controller.h"
#include "Net/Deferred.h"
#include "Net/Packet.h"
#include "Support/Memory.h"
#include "Tests/Support/SupportFixture.h"

namespace net_test {

class NetTest : public support_test::SupportTest {
 protected:
  void SetUp() override {
    support_test::SupportTest::SetUp();
    if (HasFatalFailure()) return;
    ArchHostResetPayloadBytesCopied();
  }
  void TearDown() override {
    NetLibraryStop();
    support_test::SupportTest::TearDown();
  }

  // The controller's MAC address as NetGetMacAddress gives it (checking its status), empty when it fails.
  // The length starts at a stale value, so it must be the one written.
  std::vector<UINT8> MacOf(EFI_HANDLE controller, EFI_STATUS expected = EFI_SUCCESS) {
    EFI_MAC_ADDRESS address = {};
    UINTN length = 99;
    EXPECT_EQ(NetGetMacAddress(controller, &address, &length), expected);
    if (EFI_ERROR(expected)) return {};
    return std::vector<UINT8>(address.Addr, address.Addr + length);
  }

  // The controller's MAC text, freeing the library's string.
  std::u16string MacTextOf(EFI_HANDLE controller) {
    CHAR16* text = nullptr;
    EXPECT_EQ(NetGetMacText(controller, ImageHandle(), &text), EFI_SUCCESS);
    if (text == nullptr) return u"";
    std::u16string result(text);
    PoolFree(text);
    return result;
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
