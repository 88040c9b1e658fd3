// The IPsec step with the host platform's IPsec service installed after the driver: the room kept for
// security headers, the packets the service rebuilds (and their recycling), its failures and its disabled
// flag, on received datagrams and on the service's own replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/Host/Net/Ipsec.h"
#include "Tests/Velinet/ChildFixture.h"
#include "Velinet/Ipsec.h"
#include "Velinet/Entry.h"

namespace velinet_test {
namespace {


class IpsecTest : public VelinetStationTest {
 protected:
  void SetUp() override {
    VelinetStationTest::SetUp();
    if (HasFatalFailure()) return;
    child_ = NewChild(ChildConfig(17));
    ASSERT_NE(child_, nullptr);
    ipsec_ = &Host().AddComponent<host::IpsecService>(Host());
    ASSERT_TRUE(IpsecIsInstalled());
  }

  // Receives one datagram with a token; the data the child got (empty when nothing came).
  std::vector<UINT8> ReceiveOne(const DATAGRAM& datagram, RECEIVE* receive) {
    PostReceive(child_, receive);
    Inject(datagram);
    Poll(2);
    if (receive->Signalled == 0) return {};
    return ReceivedData(receive->Token.Packet.RxData);
  }

  IPV4_CHILD* child_ = nullptr;
  host::IpsecService* ipsec_ = nullptr;
};

TEST_F(IpsecTest, EnabledServiceKeepsRoomForSecurityHeadersUntilItIsDisabled) {
  const UINT32 full = Service()->PrevMaxIpPacketSize;
  ASSERT_EQ(Service()->MaxIpPacketSize, full);
  RECEIVE receive;
  EXPECT_EQ(ReceiveOne(ToStation(), &receive), PatternPayload(40));
  EXPECT_EQ(ipsec_->Calls(EfiIPsecInBound), 1u);
  EXPECT_EQ(Service()->MaxIpPacketSize, full - 54);
  EndReceive(child_, &receive);

  ipsec_->SetDisabled(true);
  RECEIVE second;
  EXPECT_EQ(ReceiveOne(ToStation(), &second), PatternPayload(40));
  EXPECT_EQ(ipsec_->Calls(EfiIPsecInBound), 1u);
  EXPECT_EQ(Service()->MaxIpPacketSize, full);
  EndReceive(child_, &second);

  // On a link with no room for the security headers nothing is left to send, rather than a size that
  // wrapped around.
  ipsec_->SetDisabled(false);
  Service()->PrevMaxIpPacketSize = 40;
  RECEIVE third;
  EXPECT_EQ(ReceiveOne(ToStation(), &third), PatternPayload(40));
  EXPECT_EQ(Service()->MaxIpPacketSize, 0u);
  EndReceive(child_, &third);
  Service()->PrevMaxIpPacketSize = full;
}

TEST_F(IpsecTest, RebuiltDatagramIsDeliveredAndItsBuffersGoBackWhenTheUserIsDone) {
  struct CASE {
    const char* Name;
    host::IPSEC_MODE Mode;
    std::vector<UINT8> Options;
  } cases[] = {
      {"rebuilt data", host::IPSEC_MODE::Rebuild, {}},
      {"rebuilt data with options", host::IPSEC_MODE::Rebuild, {0x07, 0x07, 0x04, 0, 0, 0, 0, 0}},
      {"a whole datagram of the service's own", host::IPSEC_MODE::RebuildWhole, {}},
      {"a whole datagram with options", host::IPSEC_MODE::RebuildWhole, {0x94, 0x04, 0, 0}},
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(test.Name);
    ipsec_->SetMode(test.Mode);
    ipsec_->SetKey(0x5A);
    DATAGRAM datagram = ToStation();
    datagram.Options = test.Options;
    RECEIVE receive;
    std::vector<UINT8> expected = datagram.Payload;
    for (UINT8& byte : expected) byte ^= 0x5A;
    EXPECT_EQ(ReceiveOne(datagram, &receive), expected);
    ASSERT_EQ(receive.Signalled, 1);
    const EFI_IP4_RECEIVE_DATA* data = receive.Token.Packet.RxData;
    ASSERT_EQ(data->HeaderLength, 20 + test.Options.size());
    const auto* header = reinterpret_cast<const UINT8*>(data->Header);
    EXPECT_EQ(ReadUnaligned32(header + 12), SwapBytes32(PeerIp));
    EXPECT_EQ(header[2] << 8 | header[3], static_cast<int>(20 + test.Options.size() + expected.size()));
    if (!test.Options.empty()) EXPECT_EQ(static_cast<const UINT8*>(data->Options)[0], test.Options[0]);
    // The frame the rebuilt packet replaced and the service's buffers go back with the user's recycle.
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 1u);
    EXPECT_EQ(ipsec_->Outstanding(), 1u);
    EndReceive(child_, &receive);
    EXPECT_EQ(ipsec_->Outstanding(), 0u);
    EXPECT_EQ(ipsec_->Recycled(), ipsec_->Rebuilt());
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  }
}

// A whole datagram whose header the service split across two pieces cannot be read where it lies: it is
// dropped, and the service gets its buffers back.
TEST_F(IpsecTest, WholeDatagramWithItsHeaderSplitAcrossPiecesIsDropped) {
  ipsec_->SetMode(host::IPSEC_MODE::RebuildWhole);
  ipsec_->SetSplit(10);
  RECEIVE receive;
  EXPECT_TRUE(ReceiveOne(ToStation(), &receive).empty());
  EXPECT_EQ(ipsec_->Rebuilt(), 1u);
  EXPECT_EQ(ipsec_->Outstanding(), 0u);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  ipsec_->SetSplit(20);
  Inject(ToStation());
  Poll(2);
  EXPECT_EQ(receive.Signalled, 1);
  EndReceive(child_, &receive);
}

// A service that fails, or hands back a table of nothing, costs the datagram only; its buffers come back.
TEST_F(IpsecTest, FailingServiceDropsTheDatagramAndReceptionGoesOn) {
  for (host::IPSEC_MODE mode : {host::IPSEC_MODE::Fail, host::IPSEC_MODE::RebuildEmpty}) {
    ipsec_->SetMode(mode);
    RECEIVE receive;
    EXPECT_TRUE(ReceiveOne(ToStation(), &receive).empty());
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
    EXPECT_EQ(ipsec_->Outstanding(), 0u);
    ipsec_->SetMode(host::IPSEC_MODE::PassThrough);
    Inject(ToStation());
    Poll(2);
    EXPECT_EQ(receive.Signalled, 1);
    EndReceive(child_, &receive);
  }
}

TEST_F(IpsecTest, EveryRefusedResourceWhileRebuildingDropsTheDatagramAndRecyclesTheServicesBuffers) {
  ipsec_->SetMode(host::IPSEC_MODE::Rebuild);
  SweepRefusals([&](REFUSAL& refusal) {
    RECEIVE receive;
    PostReceive(child_, &receive);
    const size_t poolBefore = PoolInUse();
    Inject(ToStation());
    const bool failed = refusal.During([&] { Poll(2); });
    // The next tick posts a receive that could not be posted again and runs a stranded completion.
    Host().Advance(1);
    Poll(2);
    if (receive.Signalled != 0) EXPECT_EQ(ReceivedData(receive.Token.Packet.RxData), PatternPayload(40));
    EndReceive(child_, &receive);
    DropQueued(child_);
    EXPECT_EQ(ipsec_->Outstanding(), 0u);
    EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
    EXPECT_LE(PoolInUse(), poolBefore) << Host().Memory().LeakReport();
  }, host::RESOURCE_ANY);
}

// The service's own datagrams (an echo reply here) pass through the step on their way out; a rebuilt one
// is released, and its buffers recycled, once its frame is done.
TEST_F(IpsecTest, ServicesOwnDatagramIsRebuiltOnItsWayOutAndRecycledWhenSent) {
  ipsec_->SetMode(host::IPSEC_MODE::Rebuild);
  std::vector<UINT8> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  WriteUnaligned16(&echo[2], static_cast<UINT16>(~BlockChecksum(echo.data(), static_cast<UINT32>(echo.size()))));
  DATAGRAM request = ToStation(echo);
  request.Protocol = 1;
  Inject(request);
  Poll(2);
  EXPECT_EQ(ipsec_->Calls(EfiIPsecInBound), 1u);
  EXPECT_EQ(ipsec_->Calls(EfiIPsecOutBound), 1u);
  EXPECT_EQ(ipsec_->Rebuilt(), 2u);
  // Nobody answers ARP for the peer: the reply's frame fails and is released.
  Host().Advance(6);
  EXPECT_EQ(ipsec_->Outstanding(), 0u);
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
}

// A child's transmission rebuilt by the service leaves with the service's data; the user's token completes
// once the frame is sent, and the service's buffers come back with it.
TEST_F(IpsecTest, ChildsTransmissionIsRebuiltOnItsWayOutAndItsTokenCompletesWhenSent) {
  ipsec_->SetMode(host::IPSEC_MODE::Rebuild);
  ipsec_->SetKey(0x5A);
  std::vector<std::vector<UINT8>> sent;
  UINT64 tap = Lan().AddTap([&](const host::FRAME& frame) {
    // Our frames to the subnet broadcast: Ethernet source is the controller, IPv4 payload after 34 bytes.
    if (frame.size() > 34 && std::equal(NicMac.begin(), NicMac.end(), frame.begin() + 6) && frame[12] == 0x08 &&
        frame[23] == 17) {
      sent.emplace_back(frame.begin() + 34, frame.end());
    }
  });
  std::vector<UINT8> payload = PatternPayload(100);
  EFI_IP4_TRANSMIT_DATA data = {};
  WriteUnaligned32(&data.DestinationAddress, SwapBytes32(0x0a0000ff));
  data.TotalDataLength = static_cast<UINT32>(payload.size());
  data.FragmentCount = 1;
  data.FragmentTable[0] = {static_cast<UINT32>(payload.size()), payload.data()};
  RECEIVE transmit;
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReceiveSignal, &transmit, &transmit.Token.Event),
            EFI_SUCCESS);
  transmit.Token.Packet.TxData = &data;
  ASSERT_EQ(child_->Ip4Protocol.Transmit(&child_->Ip4Protocol, &transmit.Token), EFI_SUCCESS);
  Poll(3);
  EXPECT_EQ(ipsec_->Calls(EfiIPsecOutBound), 1u);
  EXPECT_EQ(transmit.Signalled, 1);
  EXPECT_EQ(transmit.Token.Status, EFI_SUCCESS);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<UINT8> expected = payload;
  for (UINT8& byte : expected) byte ^= 0x5A;
  EXPECT_EQ(sent[0], expected);
  EXPECT_EQ(ipsec_->Outstanding(), 0u);
  EXPECT_EQ(ipsec_->Recycled(), 1u);
  Lan().RemoveTap(tap);
  gBS->CloseEvent(transmit.Token.Event);
}

}  // namespace
}  // namespace velinet_test
