// An IPv4 child under a flood from the Linux stack: receive and transmit tokens pending while Linux floods
// the station with UDP, then Cancel(NULL). Every token completes exactly once, nothing is lost or leaked.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <deque>
#include <functional>

#include "Platform/Host/Net/Network.h"
#include "Support/Unaligned.h"
#include "Tests/Peers/EventLoop.h"
#include "Tests/Peers/Namespaces.h"
#include "Uefi/Ip4.h"

// Holds an IPv4 child under load and checks that cancelling ends each pending token exactly once.
// A spawned process sends UDP while the test turns the event loop, which delivers frames and runs
// the step that recycles data and posts new receives. Completions reach the test through events
// whose notify function counts signals in the TOKEN that owns them. After Cancel the loop runs on,
// so a second completion would show in the counts, and only then are the child, the driver and the
// port taken down, in that order.
extern char** environ;

namespace {

// Signalled is a count and not a flag, so that a token completed twice shows as 2.
struct TOKEN {
  EFI_IP4_COMPLETION_TOKEN Token = {};
  int Signalled = 0;
};

VOID EFIAPI CountSignal(EFI_EVENT, VOID* context) { ++static_cast<TOKEN*>(context)->Signalled; }

EFI_IPv4_ADDRESS Address(UINT32 hostOrder) {
  EFI_IPv4_ADDRESS address;
  // The address is held in network byte order: on a little-endian machine 0x0a580001 is swapped to
  // 0x0100580a and lies in memory as 0a 58 00 01, which is 10.88.0.1.
  WriteUnaligned32(&address, SwapBytes32(hostOrder));
  return address;
}

class ChildPeerTest : public peers::RealTimeVelinetTest {
 protected:
  // Runs the event loop for the time, with step before each turn.
  void Run(std::chrono::milliseconds time, const std::function<void()>& step = {}) {
    (void)RunUntil(
        [&] {
          if (step) step();
          // Never satisfied, so the loop runs for the whole time given.
          return false;
        },
        time);
  }

  // The event keeps the TOKEN's address as its context, so the address must not change. A deque's
  // emplace_back leaves existing elements in place, where a growing vector would move them. The
  // caller closes the event.
  TOKEN* NewToken(std::deque<TOKEN>& tokens) {
    TOKEN& token = tokens.emplace_back();
    EXPECT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &token, &token.Token.Event),
              EFI_SUCCESS);
    return &token;
  }
};

TEST_F(ChildPeerTest, CancelDuringAUdpFloodCompletesEveryTokenOnceAndLosesNothing) {
  peers::VethPair pair;
  std::string error;
  ASSERT_TRUE(pair.Make("10.88.0.2/24", &error)) << error;
  host::Network& network = host::Network::Of(Host());
  host::Segment& lan = network.AddSegment();
  host::NetworkController& nic = network.AddController(lan, {.Mac = *host::ParseMac("02:00:00:00:78:01")});
  host::PacketPort* port = network.AttachPort(lan, pair.OurDevice(), pair.OurNamespace(), &error);
  ASSERT_NE(port, nullptr) << error;
  StartVelinet();
  ASSERT_EQ(BootServices()->ConnectController(nic.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(nic.Handle(), const_cast<EFI_GUID*>(&gEfiIp4ServiceBindingProtocolGuid),
                                           reinterpret_cast<VOID**>(&binding)),
            EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(binding->CreateChild(binding, &handle), EFI_SUCCESS);
  EFI_IP4_PROTOCOL* ip4 = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(handle, const_cast<EFI_GUID*>(&gEfiIp4ProtocolGuid),
                                           reinterpret_cast<VOID**>(&ip4)),
            EFI_SUCCESS);
  EFI_IP4_CONFIG_DATA config = {};
  config.DefaultProtocol = 17;
  config.StationAddress = Address(0x0a580001);  // 10.88.0.1
  config.SubnetMask = Address(0xffffff00);
  config.TimeToLive = 64;
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_SUCCESS);

  // Linux floods port 9 of the station for a few seconds.
  std::string command = "ip netns exec " + pair.PeerNamespace() +
                        " /usr/bin/python3 -c \"import socket,time\n"
                        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                        "end=time.time()+3\n"
                        "while time.time()<end:\n"
                        "  s.sendto(bytes(600),('10.88.0.1',9))\n"
                        "\" >/dev/null 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t flood = -1;
  ASSERT_EQ(posix_spawnp(&flood, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  // Receives are taken and handed back as they come; transmissions to an absent host wait for ARP.
  std::deque<TOKEN> receives, transmits;
  // The payload and txData are shared by all eight transmit tokens through pointers, so both must
  // outlive the pending transmissions.
  std::vector<UINT8> payload(64, 0x5a);
  EFI_IP4_TRANSMIT_DATA txData = {};
  txData.DestinationAddress = Address(0x0a580063);  // 10.88.0.99: nobody
  txData.TotalDataLength = static_cast<UINT32>(payload.size());
  txData.FragmentCount = 1;
  txData.FragmentTable[0] = {static_cast<UINT32>(payload.size()), payload.data()};
  for (int i = 0; i < 8; ++i) {
    TOKEN* transmit = NewToken(transmits);
    transmit->Token.Packet.TxData = &txData;
    ASSERT_EQ(ip4->Transmit(ip4, &transmit->Token), EFI_SUCCESS);
  }
  // The difference of the two counts is the number of receives still waiting or holding data. The
  // first step posts 16; if 3 are then recycled, 16 - 3 = 13 lets three more be posted.
  size_t posted = 0, recycled = 0;
  auto keepReceiving = [&] {
    for (TOKEN& receive : receives) {
      if (receive.Signalled == 1 && receive.Token.Status == EFI_SUCCESS && receive.Token.Packet.RxData != nullptr) {
        BootServices()->SignalEvent(receive.Token.Packet.RxData->RecycleSignal);
        // Finished tokens stay in the deque and are walked again on each turn; the null pointer
        // marks this one as handed back, so its recycle event is not signalled twice.
        receive.Token.Packet.RxData = nullptr;
        ++recycled;
      }
    }
    // Posting waits until the walk is over, because adding to a deque invalidates the iterators of
    // a running loop.
    while (posted - recycled < 16) {
      TOKEN* receive = NewToken(receives);
      ASSERT_EQ(ip4->Receive(ip4, &receive->Token), EFI_SUCCESS);
      ++posted;
    }
  };
  // Half of the three seconds the sender runs for, so the cancel below falls within the flood.
  Run(std::chrono::milliseconds(1500), keepReceiving);
  EXPECT_GT(recycled, 0u) << "the flood did not arrive";

  // More receives than the child may keep queued (so some wait for data), then, in the middle of the flood,
  // every pending token ends, each once.
  for (int i = 0; i < 100; ++i) {
    TOKEN* receive = NewToken(receives);
    ASSERT_EQ(ip4->Receive(ip4, &receive->Token), EFI_SUCCESS);
  }
  ASSERT_EQ(ip4->Cancel(ip4, nullptr), EFI_SUCCESS);
  // No turn of the event loop lies between Cancel and these checks, so the completions must have
  // been signalled by the time it returns.
  for (TOKEN& token : transmits) {
    EXPECT_EQ(token.Signalled, 1);
    EXPECT_EQ(token.Token.Status, EFI_ABORTED);
  }
  size_t aborted = 0;
  for (TOKEN& receive : receives) {
    EXPECT_EQ(receive.Signalled, 1);
    if (receive.Token.Status == EFI_ABORTED) {
      EXPECT_EQ(receive.Token.Packet.RxData, nullptr);
      ++aborted;
    } else if (receive.Token.Packet.RxData != nullptr) {
      // A receive that finished with data before the cancel still owns it, and must give it back
      // for the frame count at the end to reach zero.
      BootServices()->SignalEvent(receive.Token.Packet.RxData->RecycleSignal);
      receive.Token.Packet.RxData = nullptr;
    }
  }
  EXPECT_GT(aborted, 0u);

  int status = 0;
  Run(std::chrono::milliseconds(100));
  // Blocks until the sender exits and reaps it; the event loop stands still meanwhile, so the run
  // after it handles what arrived and gives late completions time to appear.
  waitpid(flood, &status, 0);
  Run(std::chrono::milliseconds(200));
  for (TOKEN& token : transmits) EXPECT_EQ(token.Signalled, 1) << "a transmit token completed twice";
  for (TOKEN& receive : receives) EXPECT_EQ(receive.Signalled, 1) << "a receive token completed twice";

  // What the child still queued goes with it, and every frame returns to the managed network.
  ASSERT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS);
  ASSERT_EQ(binding->DestroyChild(binding, handle), EFI_SUCCESS);
  EXPECT_TRUE(RunUntil([&] { return nic.Mnp().FramesAwaitingRecycle() == 0; }, std::chrono::seconds(5)))
      << nic.Mnp().FramesAwaitingRecycle() << " received frames were never given back";
  // The events go only after the child that could signal them, and before the deques their
  // contexts point into.
  for (TOKEN& token : receives) BootServices()->CloseEvent(token.Token.Event);
  for (TOKEN& token : transmits) BootServices()->CloseEvent(token.Token.Event);
  UnloadVelinet();
  network.DetachPort(port);
}

}  // namespace
