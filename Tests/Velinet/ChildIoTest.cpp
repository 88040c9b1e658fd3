// The IPv4 child's datagram operations and names on the host platform: transmit tokens checked, sent,
// fragmented, timed out and cancelled; raw-data transmissions; receive tokens filled from the wire; poll;
// and the component-name protocols.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "Tests/Velinet/OutputFixture.h"
#include "Velinet/Child.h"
#include "Velinet/ChildIo.h"
#include "Velinet/Names.h"

namespace velinet_test {
namespace {

// Takes the address as a number and stores it in network byte order, so 0x0a000077 becomes the
// bytes 10, 0, 0, 119. The write is unaligned because an EFI_IPv4_ADDRESS is a byte array and
// promises no alignment.
EFI_IPv4_ADDRESS Address(UINT32 hostOrder) {
  EFI_IPv4_ADDRESS address;
  WriteUnaligned32(&address, SwapBytes32(hostOrder));
  return address;
}

// A transmit token with its data, fragments over owned storage, and an event that counts its signals.
struct TRANSMIT {
  EFI_IP4_COMPLETION_TOKEN Token = {};
  std::vector<UINT8> Storage;
  std::vector<UINT8> TxStorage;  // EFI_IP4_TRANSMIT_DATA with room for every fragment entry
  EFI_IP4_OVERRIDE_DATA Override = {};
  int Signalled = 0;

  // Points into TxStorage, so the pointer is good until Prepare assigns that vector again; callers
  // ask anew rather than keep it.
  EFI_IP4_TRANSMIT_DATA* Data() { return reinterpret_cast<EFI_IP4_TRANSMIT_DATA*>(TxStorage.data()); }
};

VOID EFIAPI CountTransmit(EFI_EVENT, VOID* context) { ++static_cast<TRANSMIT*>(context)->Signalled; }

// Receives in these tests go through the child's own Receive function (see Post), whereas
// PostReceive of ChildFixture.h puts the token into the child's map itself.
struct RECEIVE {
  EFI_IP4_COMPLETION_TOKEN Token = {};
  int Signalled = 0;
};

VOID EFIAPI CountReceive(EFI_EVENT, VOID* context) { ++static_cast<RECEIVE*>(context)->Signalled; }

// Drives children through their protocol functions and keeps the events made for the tokens until
// the test ends. The TRANSMIT and RECEIVE records are locals of the tests and serve as the events'
// notify contexts, so a token must have completed, been refused or been cancelled before its
// record goes out of scope. Otherwise the driver would later write to a dead stack object.
class ChildIoTest : public VelinetSendTest {
 protected:
  // By now the test's local records are gone, so the events are closed here without looking at any
  // token.
  void TearDown() override {
    for (EFI_EVENT event : events_) BootServices()->CloseEvent(event);
    VelinetSendTest::TearDown();
  }

  // Returns the protocol even when expected is an error, so a test can go on with a child whose
  // Configure was refused. The interface is embedded in the child's record, which is why tests can
  // get from it back to the IPV4_CHILD with RecordOf. The copy is there because Configure takes a
  // pointer to non-const data.
  EFI_IP4_PROTOCOL* Configured(const EFI_IP4_CONFIG_DATA& config, EFI_STATUS expected = EFI_SUCCESS) {
    EFI_HANDLE handle = CreateChild(Service());
    EFI_IP4_PROTOCOL* ip4 = &ChildRecord(handle)->Ip4Protocol;
    EFI_IP4_CONFIG_DATA copy = config;
    EXPECT_EQ(ip4->Configure(ip4, &copy), expected);
    return ip4;
  }

  // length bytes of PatternPayload to destination, cut into fragments of the given sizes (one fragment of
  // all of it when none are given).
  void Prepare(TRANSMIT* transmit, UINT32 destination, size_t length, std::vector<UINT32> pieces = {}) {
    // The fragment table built below points into Storage. Its bytes may be overwritten in place
    // afterwards, as the raw-data test does, but resizing the vector would leave those pointers
    // dangling.
    transmit->Storage = PatternPayload(length);
    if (pieces.empty()) pieces.push_back(static_cast<UINT32>(length));
    // EFI_IP4_TRANSMIT_DATA already declares one table entry, so this reserves one more than there
    // are pieces. The zero fill is what leaves options and override data absent unless a test sets
    // them.
    transmit->TxStorage.assign(sizeof(EFI_IP4_TRANSMIT_DATA) + pieces.size() * sizeof(EFI_IP4_FRAGMENT_DATA), 0);
    EFI_IP4_TRANSMIT_DATA* data = transmit->Data();
    data->DestinationAddress = Address(destination);
    data->TotalDataLength = static_cast<UINT32>(length);
    data->FragmentCount = static_cast<UINT32>(pieces.size());
    // The running offset lays the pieces end to end: for 300 and 1300 they start at bytes 0 and
    // 300. The pieces must add up to length; nothing here checks it.
    size_t offset = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      data->FragmentTable[i].FragmentLength = pieces[i];
      data->FragmentTable[i].FragmentBuffer = transmit->Storage.data() + offset;
      offset += pieces[i];
    }
    // An event that is already set is kept. Preparing a record twice therefore doesn't create a
    // second event, and a test can lend a record another token's event by setting it before the
    // call.
    if (transmit->Token.Event == nullptr) {
      ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountTransmit, transmit,
                                            &transmit->Token.Event),
                EFI_SUCCESS);
      events_.push_back(transmit->Token.Event);
    }
    transmit->Token.Packet.TxData = data;
  }

  // Makes a new event on each call, so a record is meant to be posted once. An ASSERT that fails
  // here leaves this helper but not the test that called it.
  void Post(EFI_IP4_PROTOCOL* ip4, RECEIVE* receive) {
    ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReceive, receive,
                                          &receive->Token.Event),
              EFI_SUCCESS);
    events_.push_back(receive->Token.Event);
    ASSERT_EQ(ip4->Receive(ip4, &receive->Token), EFI_SUCCESS);
  }

 private:
  std::vector<EFI_EVENT> events_;
};

// Each case starts from the same valid token and breaks it in one way, then checks the status,
// that no resource stayed allocated, and that the token doesn't complete later.
TEST_F(ChildIoTest, TransmitRefusesBadTokensBeforeAnythingIsQueued) {
  EFI_IP4_PROTOCOL* ip4 = Configured(ChildConfig(17));
  struct CASE {
    const char* What;
    void (*Spoil)(TRANSMIT*);
    // The expected status also pins the order of checks: with a total of 65536 the fragments still
    // add up to 1600, yet the answer must be EFI_BAD_BUFFER_SIZE, so the size limit has to be
    // tested before the sum.
    EFI_STATUS Expected;
  } cases[] = {
      {"no data", [](TRANSMIT* t) { t->Token.Packet.TxData = nullptr; }, EFI_INVALID_PARAMETER},
      {"no length", [](TRANSMIT* t) { t->Data()->TotalDataLength = 0; }, EFI_INVALID_PARAMETER},
      {"no fragments", [](TRANSMIT* t) { t->Data()->FragmentCount = 0; }, EFI_INVALID_PARAMETER},
      {"a null fragment", [](TRANSMIT* t) { t->Data()->FragmentTable[1].FragmentBuffer = nullptr; },
       EFI_INVALID_PARAMETER},
      {"an empty fragment", [](TRANSMIT* t) { t->Data()->FragmentTable[0].FragmentLength = 0; },
       EFI_INVALID_PARAMETER},
      {"fragments short of the total", [](TRANSMIT* t) { t->Data()->TotalDataLength += 1; }, EFI_INVALID_PARAMETER},
      {"above 65535", [](TRANSMIT* t) { t->Data()->TotalDataLength = 65536; }, EFI_BAD_BUFFER_SIZE},
      {"options too long",
       [](TRANSMIT* t) {
         // An IPv4 header holds at most 60 bytes, 20 fixed and 40 of options. 44 is a multiple of
         // four, so its length is wrong only by being over the limit.
         t->Data()->OptionsLength = 44;
         t->Data()->OptionsBuffer = t->Storage.data();
       },
       EFI_INVALID_PARAMETER},
      {"options missing", [](TRANSMIT* t) { t->Data()->OptionsLength = 4; }, EFI_INVALID_PARAMETER},
      {"a broadcast source",
       [](TRANSMIT* t) {
         t->Override.SourceAddress = Address(0xFFFFFFFF);
         t->Data()->OverrideData = &t->Override;
       },
       EFI_INVALID_PARAMETER},
      {"a gateway off the subnet",
       [](TRANSMIT* t) {
         t->Override.SourceAddress = Address(0x0a000001);
         t->Override.GatewayAddress = Address(0x0a0101fe);
         t->Data()->OverrideData = &t->Override;
       },
       EFI_INVALID_PARAMETER},
      {"don't fragment beyond the packet size",
       [](TRANSMIT* t) {
         // A usable source and time to live leave the size as the reason for refusal: 1600 bytes
         // and a 20-byte header don't fit a 1500-byte Ethernet packet, and the flag forbids
         // cutting them.
         t->Override.SourceAddress = Address(0x0a000001);
         t->Override.TimeToLive = 64;
         t->Override.DoNotFragment = TRUE;
         t->Data()->OverrideData = &t->Override;
       },
       EFI_BAD_BUFFER_SIZE},
  };
  for (const CASE& c : cases) {
    TRANSMIT transmit;
    Prepare(&transmit, PeerIp, 1600, {300, 1300});
    c.Spoil(&transmit);
    // Taken after Prepare, whose event and buffers would otherwise count as a leak of Transmit.
    FOOTPRINT before = Footprint();
    EXPECT_EQ(ip4->Transmit(ip4, &transmit.Token), c.Expected) << c.What;
    EXPECT_EQ(Footprint(), before) << c.What;
    // Runs whatever may have been deferred before the count is read, so a token that was refused
    // but queued all the same would show up here.
    Flush();
    EXPECT_EQ(transmit.Signalled, 0) << c.What;
  }
  EXPECT_TRUE(Wire().empty());
  TRANSMIT noEvent;
  Prepare(&noEvent, PeerIp, 10);
  // Clears just the token's copy of the handle; events_ still holds it, and TearDown closes the
  // event.
  noEvent.Token.Event = nullptr;
  EXPECT_EQ(ip4->Transmit(ip4, &noEvent.Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ip4->Transmit(ip4, nullptr), EFI_INVALID_PARAMETER);
}

// One configured child and one idle child share the table. A receive stays pending on the
// configured one throughout, so the test also shows that none of the refused calls disturbs it.
TEST_F(ChildIoTest, EveryOperationRefusesMissingArgumentsAndAnUnconfiguredChild) {
  EFI_IP4_PROTOCOL* ip4 = Configured(ChildConfig(17));
  EFI_IP4_PROTOCOL* idle = &ChildRecord(CreateChild(Service()))->Ip4Protocol;
  EFI_IPv4_ADDRESS group = Address(0xef010101), classE = Address(0xf0000001), unicast = Address(Station);
  EFI_IPv4_ADDRESS subnet = Address(0xac100000), mask = Address(0xffff0000), gateway = Address(GatewayIp);
  EFI_IPv4_ADDRESS holed = Address(0xff00ff00);
  EFI_IP4_CONFIG_DATA badStation = ChildConfigAt(17, 0x0a0000ff, Mask);  // the subnet's broadcast
  RECEIVE pending, sharing, noEvent;
  Post(ip4, &pending);
  // Must follow Post, which creates the event. The idle child is given this token too, since it
  // has an event and so can't be refused for lacking one.
  sharing.Token.Event = pending.Token.Event;
  TRANSMIT transmit;
  Prepare(&transmit, PeerIp, 10);
  struct CASE {
    const char* What;
    std::function<EFI_STATUS()> Run;
    EFI_STATUS Expected;
  } cases[] = {
      {"GetModeData without this", [&] { return ip4->GetModeData(nullptr, nullptr, nullptr, nullptr); },
       EFI_INVALID_PARAMETER},
      {"Configure without this", [&] { return ip4->Configure(nullptr, nullptr); }, EFI_INVALID_PARAMETER},
      {"Configure with an unusable station", [&] { return idle->Configure(idle, &badStation); },
       EFI_INVALID_PARAMETER},
      {"Groups without this", [&] { return ip4->Groups(nullptr, FALSE, nullptr); }, EFI_INVALID_PARAMETER},
      {"Groups joining nothing", [&] { return ip4->Groups(ip4, TRUE, nullptr); }, EFI_INVALID_PARAMETER},
      {"Groups joining class E", [&] { return ip4->Groups(ip4, TRUE, &classE); }, EFI_INVALID_PARAMETER},
      {"Groups leaving a unicast", [&] { return ip4->Groups(ip4, FALSE, &unicast); }, EFI_INVALID_PARAMETER},
      {"Routes without this", [&] { return ip4->Routes(nullptr, FALSE, &subnet, &mask, &gateway); },
       EFI_INVALID_PARAMETER},
      {"Routes without a subnet", [&] { return ip4->Routes(ip4, FALSE, nullptr, &mask, &gateway); },
       EFI_INVALID_PARAMETER},
      {"Routes without a mask", [&] { return ip4->Routes(ip4, FALSE, &subnet, nullptr, &gateway); },
       EFI_INVALID_PARAMETER},
      {"Routes without a gateway", [&] { return ip4->Routes(ip4, TRUE, &subnet, &mask, nullptr); },
       EFI_INVALID_PARAMETER},
      {"Routes with a holed mask", [&] { return ip4->Routes(ip4, TRUE, &subnet, &holed, &gateway); },
       EFI_INVALID_PARAMETER},
      {"Transmit without this", [&] { return ip4->Transmit(nullptr, &transmit.Token); }, EFI_INVALID_PARAMETER},
      {"Receive without this", [&] { return ip4->Receive(nullptr, &noEvent.Token); }, EFI_INVALID_PARAMETER},
      {"Receive without a token", [&] { return ip4->Receive(ip4, nullptr); }, EFI_INVALID_PARAMETER},
      {"Receive without an event", [&] { return ip4->Receive(ip4, &noEvent.Token); }, EFI_INVALID_PARAMETER},
      {"Receive of a pending token", [&] { return ip4->Receive(ip4, &pending.Token); }, EFI_ACCESS_DENIED},
      {"Receive sharing a pending event", [&] { return ip4->Receive(ip4, &sharing.Token); }, EFI_ACCESS_DENIED},
      {"Cancel without this", [&] { return ip4->Cancel(nullptr, nullptr); }, EFI_INVALID_PARAMETER},
      {"Poll without this", [&] { return ip4->Poll(nullptr); }, EFI_INVALID_PARAMETER},
      {"Groups unconfigured", [&] { return idle->Groups(idle, TRUE, &group); }, EFI_NOT_STARTED},
      {"Routes unconfigured", [&] { return idle->Routes(idle, FALSE, &subnet, &mask, &gateway); }, EFI_NOT_STARTED},
      {"Transmit unconfigured", [&] { return idle->Transmit(idle, &transmit.Token); }, EFI_NOT_STARTED},
      {"Receive unconfigured", [&] { return idle->Receive(idle, &sharing.Token); }, EFI_NOT_STARTED},
      {"Cancel unconfigured", [&] { return idle->Cancel(idle, nullptr); }, EFI_NOT_STARTED},
      {"Poll unconfigured", [&] { return idle->Poll(idle); }, EFI_NOT_STARTED},
  };
  for (const CASE& c : cases) {
    // Measured for each case, so a leak is reported under the name of the call that caused it.
    FOOTPRINT before = Footprint();
    EXPECT_EQ(c.Run(), c.Expected) << c.What;
    EXPECT_EQ(Footprint(), before) << c.What;
  }
  Flush();
  EXPECT_EQ(transmit.Signalled, 0);
  EXPECT_TRUE(Wire().empty());
  EXPECT_EQ(pending.Signalled, 0);
  // The receive is still there to be cancelled after all the refusals, and its signal is expected
  // to have run by the time Cancel returns.
  EXPECT_EQ(ip4->Cancel(ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(pending.Signalled, 1);
}

TEST_F(ChildIoTest, AFragmentedDatagramSignalsItsTokenOnceAfterItsLastFrame) {
  EFI_IP4_PROTOCOL* ip4 = Configured(ChildConfig(17));
  TRANSMIT transmit;
  Prepare(&transmit, PeerIp, 4000, {1000, 3000});
  TRANSMIT sharing;
  sharing.Token.Event = transmit.Token.Event;
  Prepare(&sharing, PeerIp, 10);
  {
    auto hold = HoldPreemption();  // the first token must still be pending
    ASSERT_EQ(ip4->Transmit(ip4, &transmit.Token), EFI_SUCCESS);
    EXPECT_EQ(transmit.Token.Status, EFI_NOT_READY);
    // The same token, or another sharing its event, is refused while it is pending.
    EXPECT_EQ(ip4->Transmit(ip4, &transmit.Token), EFI_ACCESS_DENIED);
    EXPECT_EQ(ip4->Transmit(ip4, &sharing.Token), EFI_ACCESS_DENIED);
  }

  Flush();
  EXPECT_EQ(transmit.Signalled, 1);
  EXPECT_EQ(transmit.Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Wire().size(), 3u);
  std::vector<UINT8> joined(4000);
  for (const WIRE_DATAGRAM& frame : Wire()) {
    EXPECT_EQ(frame.Protocol, 17);
    EXPECT_EQ(frame.Source, Station);
    ASSERT_LE(frame.Offset() + frame.Payload.size(), joined.size());
    std::memcpy(joined.data() + frame.Offset(), frame.Payload.data(), frame.Payload.size());
  }
  EXPECT_EQ(joined, transmit.Storage);
  // Cut by the user into 100-byte pieces, each frame lists fifteen of them or more behind its header.
  Wire().clear();
  TRANSMIT pieces;
  Prepare(&pieces, PeerIp, 4000, std::vector<UINT32>(40, 100));
  FOOTPRINT before = Footprint();
  ASSERT_EQ(ip4->Transmit(ip4, &pieces.Token), EFI_SUCCESS);
  Flush();
  EXPECT_EQ(pieces.Signalled, 1);
  EXPECT_EQ(pieces.Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Wire().size(), 3u);
  for (const WIRE_DATAGRAM& frame : Wire()) {
    EXPECT_TRUE(frame.ChecksumRight);
    ASSERT_LE(frame.Offset() + frame.Payload.size(), joined.size());
    std::memcpy(joined.data() + frame.Offset(), frame.Payload.data(), frame.Payload.size());
  }
  EXPECT_EQ(joined, pieces.Storage);
  EXPECT_EQ(Footprint(), before);
  // The largest datagram still leaves; one byte more does not.
  TRANSMIT largest;
  Prepare(&largest, PeerIp, 65515);
  EXPECT_EQ(ip4->Transmit(ip4, &largest.Token), EFI_SUCCESS);
  TRANSMIT tooLarge;
  Prepare(&tooLarge, PeerIp, 65516);
  EXPECT_EQ(ip4->Transmit(ip4, &tooLarge.Token), EFI_BAD_BUFFER_SIZE);
  Flush();
  EXPECT_EQ(largest.Signalled, 1);
  EXPECT_EQ(largest.Token.Status, EFI_SUCCESS);
}

// In raw mode the user's buffer begins with the IPv4 header. The test checks which headers are
// refused, and that the accepted ones reach the wire with the user's own values although the child
// is configured for protocol 17.
TEST_F(ChildIoTest, RawDataTransmitsCheckTheUsersHeaderAndLeaveTheFragmentTableAsItWas) {
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  config.RawData = TRUE;
  EFI_IP4_PROTOCOL* ip4 = Configured(config);
  // 20 bytes of header and 100 of data, 120 in all. The fragmentation value 0x4000 is the
  // don't-fragment bit with offset zero.
  std::vector<UINT8> header = BuildDatagram({.Source = Station, .Destination = PeerIp, .Protocol = 253,
                                             .Identification = 0x4242, .Fragmentation = 0x4000,
                                             .TimeToLive = 9, .Payload = PatternPayload(100)});
  struct CASE {
    const char* What;
    // The high half is the version and the low half the header length in 4-byte words: 0x45 means
    // 20 bytes, 0x44 means 16, below the minimum, and 0x4F means 60, more than the 40-byte first
    // fragment given with it.
    UINT8 FirstByte;
    UINT16 Fragmentation;
    UINT32 FirstPiece;
    EFI_STATUS Expected;
  } cases[] = {
      {"fragmentation allowed", 0x45, 0x0000, 120, EFI_INVALID_PARAMETER},
      {"a header length of 16", 0x44, 0x4000, 120, EFI_INVALID_PARAMETER},
      {"a first fragment shorter than its header", 0x4F, 0x4000, 40, EFI_INVALID_PARAMETER},
      {"a first fragment shorter than 20 bytes", 0x45, 0x4000, 12, EFI_INVALID_PARAMETER},
      {"a whole header in its own fragment", 0x45, 0x4000, 20, EFI_SUCCESS},
      {"header and data together", 0x45, 0x4000, 120, EFI_SUCCESS},
  };
  for (const CASE& c : cases) {
    TRANSMIT transmit;
    std::vector<UINT32> pieces;
    // A first piece of 40 gives the cut 40 and 80. One of 120 leaves the list empty, and Prepare
    // then makes a single fragment of the whole.
    if (c.FirstPiece < header.size()) pieces = {c.FirstPiece, static_cast<UINT32>(header.size() - c.FirstPiece)};
    Prepare(&transmit, PeerIp, header.size(), pieces);
    std::memcpy(transmit.Storage.data(), header.data(), header.size());
    transmit.Storage[0] = c.FirstByte;
    // Bytes 6 and 7 of the header hold the flags and fragment offset, in network order. The
    // accepted cases write back the values the header already had, so its checksum still holds.
    WriteUnaligned16(&transmit.Storage[6], SwapBytes16(c.Fragmentation));
    // A byte copy of the whole transmit data, including each fragment's length and pointer. It
    // catches a driver that steps over the header by moving the caller's first entry instead of
    // one of its own.
    std::vector<UINT8> table(transmit.TxStorage);
    // Drops the frames of the previous case, so that the count and index below refer to this one.
    Wire().clear();
    EXPECT_EQ(ip4->Transmit(ip4, &transmit.Token), c.Expected) << c.What;
    EXPECT_EQ(transmit.TxStorage, table) << c.What << ": the caller's fragment table changed";
    Flush();
    if (c.Expected != EFI_SUCCESS) {
      EXPECT_TRUE(Wire().empty()) << c.What;
      continue;
    }
    EXPECT_EQ(transmit.Token.Status, EFI_SUCCESS) << c.What;
    ASSERT_EQ(Wire().size(), 1u) << c.What;
    EXPECT_EQ(Wire()[0].Identification, 0x4242) << c.What;
    EXPECT_EQ(Wire()[0].TimeToLive, 9) << c.What;
    EXPECT_EQ(Wire()[0].Protocol, 253) << c.What;
    EXPECT_EQ(Wire()[0].Payload, PatternPayload(100)) << c.What;
  }
}

TEST_F(ChildIoTest, ATransmitTimeoutAbortsTheTokenOnTheTickThatEndsIt) {
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  // The value is in microseconds, so this is 2.5 seconds. It is counted in whole ticks and rounded
  // up: the token must outlive two ticks and end on the third.
  config.TransmitTimeout = 2500000;
  EFI_IP4_PROTOCOL* ip4 = Configured(config);
  // A second child of the same service, waiting for the same unresolved address. Aborting the
  // first child's token must not take this one with it.
  EFI_IP4_PROTOCOL* patient = Configured(ChildConfig(17));  // no time-out
  TRANSMIT transmit, waiting;
  Prepare(&transmit, 0x0a000077, 100);  // nobody answers ARP for 10.0.0.119
  Prepare(&waiting, 0x0a000077, 100);
  ASSERT_EQ(ip4->Transmit(ip4, &transmit.Token), EFI_SUCCESS);
  ASSERT_EQ(patient->Transmit(patient, &waiting.Token), EFI_SUCCESS);
  Host().Advance(2);
  EXPECT_EQ(transmit.Signalled, 0);
  Host().Advance(1);
  EXPECT_EQ(transmit.Signalled, 1);
  EXPECT_EQ(transmit.Token.Status, EFI_ABORTED);
  // Without a time-out the token waits until ARP gives up.
  EXPECT_EQ(waiting.Signalled, 0);
  // Time enough for ARP to use up its retries. The status then differs from a time-out:
  // EFI_NO_MAPPING instead of EFI_ABORTED.
  Host().Advance(10);
  EXPECT_EQ(waiting.Signalled, 1);
  EXPECT_EQ(waiting.Token.Status, EFI_NO_MAPPING);
}

TEST_F(ChildIoTest, CancelEndsTheGivenTokenOrEveryPendingOne) {
  EFI_IP4_PROTOCOL* ip4 = Configured(ChildConfig(17));
  TRANSMIT first, second;
  // Nobody answers ARP for either address, which keeps both tokens pending. Two different
  // addresses make them wait on separate resolutions, so cancelling one can be told from
  // cancelling both.
  Prepare(&first, 0x0a000077, 100);
  Prepare(&second, 0x0a000078, 100);
  ASSERT_EQ(ip4->Transmit(ip4, &first.Token), EFI_SUCCESS);
  ASSERT_EQ(ip4->Transmit(ip4, &second.Token), EFI_SUCCESS);
  RECEIVE receive;
  Post(ip4, &receive);
  TRANSMIT never;
  Prepare(&never, PeerIp, 10);
  // This token has a valid event and data but was not transmitted, so the child has no record of
  // it.
  EXPECT_EQ(ip4->Cancel(ip4, &never.Token), EFI_NOT_FOUND);

  EXPECT_EQ(ip4->Cancel(ip4, &first.Token), EFI_SUCCESS);
  EXPECT_EQ(first.Signalled, 1);
  EXPECT_EQ(first.Token.Status, EFI_ABORTED);
  EXPECT_EQ(second.Signalled, 0);
  // A null token sweeps the transmits and the receives alike.
  EXPECT_EQ(ip4->Cancel(ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(second.Token.Status, EFI_ABORTED);
  EXPECT_EQ(receive.Signalled, 1);
  EXPECT_EQ(receive.Token.Status, EFI_ABORTED);
  // An aborted receive carries no data, so its owner has nothing to recycle.
  EXPECT_EQ(receive.Token.Packet.RxData, nullptr);
}

// A managed network may keep a frame it is asked to cancel (one its NIC has taken already); the frame then
// ends later, in its own time. Cancel(token) cannot end such a token and must not say it did: a successful
// cancel means the token has completed with EFI_ABORTED. The same holds after the child's reset (which
// leaves the token) and a new configuration at another address, whose link holds none of its frames.
EFI_STATUS EFIAPI KeepCancelledFrame(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_COMPLETION_TOKEN*) {
  return EFI_NOT_FOUND;
}

TEST_F(ChildIoTest, ACancelThatCannotEndTheTokenDoesNotReportSuccess) {
  struct CASE {
    const char* What;
    bool Reset;
  } cases[] = {{"the frame kept by the managed network", false},
               {"after a reset and a configuration at another address", true}};
  for (const CASE& c : cases) {
    EFI_IP4_PROTOCOL* ip4 = Configured(ChildConfig(17));
    host::MNP_LIMITS limits = Nic().Mnp().Limits();
    host::MNP_LIMITS slow = limits;
    slow.TransmitLatency = 30000000;  // 3 s: the frame stays in the managed network's hands
    Nic().Mnp().SetLimits(slow);
    TRANSMIT kept;
    Prepare(&kept, 0xFFFFFFFF, 100);
    ASSERT_EQ(ip4->Transmit(ip4, &kept.Token), EFI_SUCCESS) << c.What;
    EFI_MANAGED_NETWORK_PROTOCOL* mnp = Service()->MnpProtocol;
    auto cancel = mnp->Cancel;
    mnp->Cancel = KeepCancelledFrame;
    if (c.Reset) {
      EXPECT_EQ(ip4->Configure(ip4, nullptr), EFI_DEVICE_ERROR) << c.What;
      EFI_IP4_CONFIG_DATA own = ChildConfigAt(17, 0x0a000009, 0xFFFFFF00);
      ASSERT_EQ(ip4->Configure(ip4, &own), EFI_SUCCESS) << c.What;
    }
    EXPECT_EQ(ip4->Cancel(ip4, &kept.Token), EFI_NOT_FOUND) << c.What;
    EXPECT_EQ(kept.Signalled, 0) << c.What;
    mnp->Cancel = cancel;
    Nic().Mnp().SetLimits(limits);
    Host().Advance(4);
    Flush();
    // The frame left in the end, and its token completed once.
    EXPECT_EQ(kept.Signalled, 1) << c.What;
    EXPECT_EQ(kept.Token.Status, EFI_SUCCESS) << c.What;
    EXPECT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS) << c.What;
  }
}

TEST_F(ChildIoTest, ACancelWhoseCompletionsEndAnotherTransmitEndsEachTokenOnce) {
  // The first datagram is with the managed network and the second waits behind it; cancelling the first
  // hands the second on, the managed network refuses it, and it ends in the middle of the walk.
  struct CASE {
    const char* What;
    UINT32 FirstTimeout;  // microseconds
    bool ByCancel;
  } cases[] = {{"Cancel(NULL)", 0, true}, {"a transmit time-out", 1000000, false}};
  for (const CASE& c : cases) {
    EFI_IP4_CONFIG_DATA config = ChildConfig(17);
    config.TransmitTimeout = c.FirstTimeout;
    EFI_IP4_PROTOCOL* ip4 = Configured(config);
    TRANSMIT resolve;
    // A first exchange resolves the peer's hardware address, so that the datagrams below go
    // straight to the managed network instead of waiting for ARP.
    Prepare(&resolve, PeerIp, 10);
    ASSERT_EQ(ip4->Transmit(ip4, &resolve.Token), EFI_SUCCESS) << c.What;
    Flush();
    host::MNP_LIMITS limits = Nic().Mnp().Limits();
    host::MNP_LIMITS slow = limits;
    slow.TransmitLatency = 30000000;  // 3 s: the first frame stays in the managed network's hands
    Nic().Mnp().SetLimits(slow);
    TRANSMIT first, second;
    Prepare(&first, PeerIp, 100);
    Prepare(&second, PeerIp, 100);
    {
      // With preemption held, both transmits and the cancel run before any completion can
      // interrupt them, which fixes the order the case relies on.
      auto hold = HoldPreemption();
      ASSERT_EQ(ip4->Transmit(ip4, &first.Token), EFI_SUCCESS) << c.What;
      // Armed after the first transmit, or it would hit that one. The refusal as not ready makes
      // the second datagram wait behind the first.
      Nic().Mnp().FailNext(host::MNP_OPERATION::Transmit, EFI_NOT_READY);
      ASSERT_EQ(ip4->Transmit(ip4, &second.Token), EFI_SUCCESS) << c.What;
      // Hits the next hand-over, which happens when cancelling the first datagram moves the second
      // on.
      Nic().Mnp().FailNext(host::MNP_OPERATION::Transmit, EFI_DEVICE_ERROR);
      if (c.ByCancel) {
        EXPECT_EQ(ip4->Cancel(ip4, nullptr), EFI_SUCCESS) << c.What;
      } else {
        // One tick reaches the 1-second time-out while the frame's 3-second latency is still
        // running, so the first token ends by the time-out and not by being sent.
        Host().Advance(1);
      }
    }
    Nic().Mnp().SetLimits(limits);
    Flush();
    EXPECT_EQ(first.Signalled, 1) << c.What;
    EXPECT_EQ(first.Token.Status, EFI_ABORTED) << c.What;
    EXPECT_EQ(second.Signalled, 1) << c.What;
    // EFI_DEVICE_ERROR rather than EFI_ABORTED shows that the second token ended through the
    // refused hand-over and that the walk didn't complete it again.
    EXPECT_EQ(second.Token.Status, EFI_DEVICE_ERROR) << c.What;
    EXPECT_TRUE(TokenMapIsEmpty(&RecordOf<IPV4_CHILD, &IPV4_CHILD::Ip4Protocol>(ip4)->TxTokenMap)) << c.What;
    // Takes this child out of service so that it plays no part in the next case.
    EXPECT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS) << c.What;
  }
}

// A fragmented datagram cancelled while some of its frames are in the managed network's hands and the rest
// wait on the link ends its token once, after every frame, and lets go of the user's storage; the token's
// notify function sends the next fragmented datagram from inside that end, and it leaves whole.
struct RESEND {
  EFI_IP4_PROTOCOL* Ip4 = nullptr;
  EFI_IP4_COMPLETION_TOKEN* Next = nullptr;
  EFI_STATUS Status = EFI_NOT_READY;
  int Signalled = 0;
};

VOID EFIAPI TransmitAgain(EFI_EVENT, VOID* context) {
  auto* resend = static_cast<RESEND*>(context);
  if (++resend->Signalled == 1) resend->Status = resend->Ip4->Transmit(resend->Ip4, resend->Next);
}

TEST_F(ChildIoTest, ACancelledFragmentedDatagramEndsOnceAfterItsFramesAndItsNotifyMaySendTheNext) {
  EFI_IP4_PROTOCOL* ip4 = Configured(ChildConfig(17));
  TRANSMIT resolve;
  Prepare(&resolve, PeerIp, 10);
  ASSERT_EQ(ip4->Transmit(ip4, &resolve.Token), EFI_SUCCESS);
  Flush();
  Wire().clear();
  TRANSMIT first, next;
  RESEND resend{ip4, &next.Token};
  ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TransmitAgain, &resend, &first.Token.Event),
            EFI_SUCCESS);
  Prepare(&first, PeerIp, 6000, {2000, 4000});
  Prepare(&next, PeerIp, 6000, {1000, 5000});
  FOOTPRINT before = Footprint();
  host::MNP_LIMITS limits = Nic().Mnp().Limits();
  host::MNP_LIMITS slow = limits;
  slow.Transmits = 2;                 // two frames in the managed network's hands, the other three wait
  slow.TransmitLatency = 30000000;   // 3 s: none leaves before the cancel
  Nic().Mnp().SetLimits(slow);
  {
    auto hold = HoldPreemption();
    ASSERT_EQ(ip4->Transmit(ip4, &first.Token), EFI_SUCCESS);
    EXPECT_FALSE(ListIsEmpty(&Service()->PrimaryLink->Backlog));
    Nic().Mnp().SetLimits(limits);
    EXPECT_EQ(ip4->Cancel(ip4, &first.Token), EFI_SUCCESS);
  }
  EXPECT_EQ(resend.Signalled, 1);
  EXPECT_EQ(first.Token.Status, EFI_ABORTED);
  EXPECT_EQ(resend.Status, EFI_SUCCESS);
  Flush();
  EXPECT_EQ(resend.Signalled, 1);
  EXPECT_EQ(next.Signalled, 1);
  EXPECT_EQ(next.Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Wire().size(), 5u) << "only the next datagram's frames leave";
  std::vector<UINT8> joined(6000);
  for (const WIRE_DATAGRAM& frame : Wire()) {
    ASSERT_LE(frame.Offset() + frame.Payload.size(), joined.size());
    std::memcpy(joined.data() + frame.Offset(), frame.Payload.data(), frame.Payload.size());
  }
  EXPECT_EQ(joined, next.Storage);
  EXPECT_EQ(Footprint(), before);
  BootServices()->CloseEvent(first.Token.Event);
}

TEST_F(ChildIoTest, AReceiveTokenGetsTheNextDatagramAndItsRecycleReturnsTheFrame) {
  EFI_IP4_PROTOCOL* ip4 = Configured(ChildConfig(17));
  RECEIVE receive;
  Post(ip4, &receive);
  Inject({.Source = PeerIp, .Destination = Station, .Protocol = 17, .Payload = PatternPayload(300)});
  Flush();
  ASSERT_EQ(receive.Signalled, 1);
  ASSERT_EQ(receive.Token.Status, EFI_SUCCESS);
  EFI_IP4_RECEIVE_DATA* data = receive.Token.Packet.RxData;
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->DataLength, 300u);
  std::vector<UINT8> got;
  for (UINT32 i = 0; i < data->FragmentCount; ++i) {
    auto* bytes = static_cast<UINT8*>(data->FragmentTable[i].FragmentBuffer);
    got.insert(got.end(), bytes, bytes + data->FragmentTable[i].FragmentLength);
  }
  EXPECT_EQ(got, PatternPayload(300));
  EXPECT_EQ(SwapBytes32(ReadUnaligned32(&data->Header->SourceAddress)), PeerIp);
  // Signalling this event gives the buffers back, so data and everything it points to are off
  // limits from here on. The count of frames awaiting recycle drops to zero only if the driver
  // passes the recycle down to the managed network.
  ASSERT_EQ(BootServices()->SignalEvent(data->RecycleSignal), EFI_SUCCESS);
  Flush();
  EXPECT_EQ(Nic().Mnp().FramesAwaitingRecycle(), 0u);
  // The managed network's poll: EFI_NOT_READY when nothing was waiting to move.
  EFI_STATUS polled = ip4->Poll(ip4);
  EXPECT_TRUE(polled == EFI_SUCCESS || polled == EFI_NOT_READY) << polled;
}

TEST_F(ChildIoTest, EveryRefusalInTransmitIsReturnedAndLosesNothing) {
  EFI_IP4_PROTOCOL* ip4 = Configured(ChildConfig(17));
  // One piece, and pieces so small that each fragment's frame lists more of them than a kept token holds.
  for (const std::vector<UINT32>& pieces : {std::vector<UINT32>{}, std::vector<UINT32>(15, 200)}) {
  SCOPED_TRACE(pieces.size());
  SweepRefusals([&](REFUSAL& refusal) {
    TRANSMIT transmit;
    Prepare(&transmit, PeerIp, 3000, pieces);
    FOOTPRINT before = Footprint();
    EFI_STATUS status = EFI_SUCCESS;
    bool failed = refusal.During([&] { status = ip4->Transmit(ip4, &transmit.Token); });
    // A completion whose deferred call was refused runs at the tick's recovery.
    Recover();
    if (!failed) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(transmit.Signalled, 1);
      return;
    }
    if (EFI_ERROR(status)) {
      EXPECT_EQ(transmit.Signalled, 0);
      EXPECT_EQ(Footprint(), before);
    } else {
      // A failure past the hand-over ends in the token.
      EXPECT_EQ(transmit.Signalled, 1);
    }
  }, host::RESOURCE_ANY);
  }
}

TEST_F(ChildIoTest, EveryRefusalInReceiveIsReturnedAndTheTokenNeverCompletesBehindIt) {
  SweepRefusals([&](REFUSAL& refusal) {
    // A fresh child each time, so that each step meets the same requests; a datagram waits on its queue, so
    // the receive delivers at once.
    FOOTPRINT before = Footprint();
    EFI_IP4_PROTOCOL* ip4 = Configured(ChildConfig(17));
    IPV4_CHILD* child = RecordOf<IPV4_CHILD, &IPV4_CHILD::Ip4Protocol>(ip4);
    Inject({.Source = PeerIp, .Destination = Station, .Protocol = 17, .Payload = PatternPayload(64)});
    Flush();
    ASSERT_FALSE(ListIsEmpty(&child->PendingRx));
    RECEIVE receive;
    ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReceive, &receive,
                                          &receive.Token.Event),
              EFI_SUCCESS);
    EFI_STATUS status = EFI_SUCCESS;
    bool failed = refusal.During([&] { status = ip4->Receive(ip4, &receive.Token); });
    if (EFI_ERROR(status)) {
      EXPECT_TRUE(failed);
      EXPECT_EQ(ip4->Cancel(ip4, nullptr), EFI_SUCCESS);
      Flush();
      EXPECT_EQ(receive.Signalled, 0) << "completed behind its failure";
    } else {
      Flush();
      ASSERT_EQ(receive.Signalled, 1);
      ASSERT_NE(receive.Token.Packet.RxData, nullptr);
      EXPECT_EQ(receive.Token.Packet.RxData->DataLength, 64u);
      ASSERT_EQ(BootServices()->SignalEvent(receive.Token.Packet.RxData->RecycleSignal), EFI_SUCCESS);
    }
    DropQueued(child);
    BootServices()->CloseEvent(receive.Token.Event);
    DestroyChild(child);
    Flush();
    EXPECT_EQ(Footprint(), before);
    if (!failed) {
      EXPECT_GT(refusal.N, 1u) << "the receive refuses nothing";
      return;
    }
  }, host::RESOURCE_ANY);
}

class ChildIoWithoutAddressTest : public ChildIoTest {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp runs, since that is where the station would be given its
    // address.
    configureStation_ = false;
    ChildIoTest::SetUp();
  }
};

TEST_F(ChildIoWithoutAddressTest, ADefaultAddressChildReceivesButCannotSendBeforeTheAddress) {
  EFI_HANDLE handle = CreateChild(Service());
  EFI_IP4_PROTOCOL* ip4 = &ChildRecord(handle)->Ip4Protocol;
  EXPECT_EQ(ip4->Poll(ip4), EFI_NOT_STARTED);
  EFI_IP4_CONFIG_DATA config = ChildConfig(17);
  // EFI_NO_MAPPING here doesn't mean the child was left unconfigured: the receive posted next is
  // accepted, where before this call even Poll answered EFI_NOT_STARTED.
  ASSERT_EQ(ip4->Configure(ip4, &config), EFI_NO_MAPPING);
  RECEIVE receive;
  Post(ip4, &receive);
  TRANSMIT transmit;
  Prepare(&transmit, PeerIp, 10);
  EXPECT_EQ(ip4->Transmit(ip4, &transmit.Token), EFI_NO_MAPPING);
  // Cancel is refused as well while there is no address, so the receive stays pending until
  // Configure with null data resets the child and aborts it.
  EXPECT_EQ(ip4->Cancel(ip4, nullptr), EFI_NO_MAPPING);
  EXPECT_EQ(ip4->Configure(ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(receive.Token.Status, EFI_ABORTED);
}

TEST_F(ChildIoWithoutAddressTest, NamesShowTheDriverAndEachChildsAddressInForce) {
  EFI_COMPONENT_NAME_PROTOCOL* name = Ip4ComponentName();
  EFI_COMPONENT_NAME2_PROTOCOL* name2 = Ip4ComponentName2();
  CHAR16* text = nullptr;
  // The older protocol takes three-letter codes such as "eng" and the newer one takes tags such as
  // "en". Each must refuse the other's form, as the check with "en" on the older one shows.
  ASSERT_EQ(name->GetDriverName(name, const_cast<CHAR8*>("eng"), &text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"IP4 Network Service Driver");
  ASSERT_EQ(name2->GetDriverName(name2, const_cast<CHAR8*>("en"), &text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"IP4 Network Service Driver");
  EXPECT_EQ(name->GetDriverName(name, const_cast<CHAR8*>("en"), &text), EFI_UNSUPPORTED);
  EXPECT_EQ(name2->GetDriverName(name2, const_cast<CHAR8*>("fr"), &text), EFI_UNSUPPORTED);

  EFI_HANDLE controller = Nic().Handle();
  EXPECT_EQ(name->GetControllerName(name, controller, nullptr, const_cast<CHAR8*>("eng"), &text), EFI_UNSUPPORTED);
  EFI_HANDLE byDefault = CreateChild(Service());
  EFI_HANDLE own = CreateChild(Service());
  EFI_IP4_PROTOCOL* defaultIp4 = &ChildRecord(byDefault)->Ip4Protocol;
  EFI_IP4_PROTOCOL* ownIp4 = &ChildRecord(own)->Ip4Protocol;
  EFI_IP4_CONFIG_DATA defaultConfig = ChildConfig(17);
  EFI_IP4_CONFIG_DATA ownConfig = ChildConfigAt(17, 0xc0a8010a, 0xffffff00);  // 192.168.1.10/24
  ASSERT_EQ(defaultIp4->Configure(defaultIp4, &defaultConfig), EFI_NO_MAPPING);
  ASSERT_EQ(ownIp4->Configure(ownIp4, &ownConfig), EFI_SUCCESS);
  // The firmware asks with the handle its managed-network child has for the controller.
  EFI_HANDLE mnpChild = Service()->MnpChild;
  ASSERT_EQ(name2->GetControllerName(name2, mnpChild, own, const_cast<CHAR8*>("en"), &text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"IPv4 (SrcIP=192.168.1.10)");
  ASSERT_EQ(name->GetControllerName(name, mnpChild, byDefault, const_cast<CHAR8*>("eng"), &text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"IPv4 (Not started)");
  // The default-address child isn't configured again; its name follows the service's address as
  // soon as there is one.
  ASSERT_EQ(SetStationAddress(Service(), 0x0a000001, 0xffffff00), EFI_SUCCESS);
  ASSERT_EQ(name->GetControllerName(name, mnpChild, byDefault, const_cast<CHAR8*>("eng"), &text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"IPv4 (SrcIP=10.0.0.1)");
  // A handle that is no child of the controller has no name.
  EXPECT_EQ(name->GetControllerName(name, mnpChild, ImageHandle(), const_cast<CHAR8*>("eng"), &text),
            EFI_UNSUPPORTED);
}

TEST_F(ChildIoWithoutAddressTest, AnAddressOfAChildsOwnLinkAnswersPingsWhileTheServiceHasNone) {
  (void)Configured(ChildConfigAt(17, 0x0a000009, 0xffffff00));  // 10.0.0.9/24; the primary link has no address
  Answer(Peer(), PeerIp);
  // An ICMP echo request: type 8, code 0, a checksum still zero, identifier 0x1234, sequence
  // number 1 and four bytes of data.
  std::vector<UINT8> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  // Computed while the checksum field is zero. The 16-bit words 0800, 0000, 1234, 0001, 7069 and
  // 6e67 add up to f905, whose complement is 06fa. The result is stored without a byte swap, since
  // a one's complement sum comes out right in either order if it is read and written the same way.
  UINT16 checksum = static_cast<UINT16>(~BlockChecksum(echo.data(), static_cast<UINT32>(echo.size())));
  WriteUnaligned16(&echo[2], checksum);
  Inject({.Source = PeerIp, .Destination = 0x0a000009, .Protocol = 1, .Payload = echo});
  Flush();
  ASSERT_EQ(Wire().size(), 1u);
  EXPECT_EQ(Wire()[0].Source, 0x0a000009u);
  EXPECT_EQ(Wire()[0].Destination, PeerIp);
  ASSERT_GE(Wire()[0].Payload.size(), 1u);
  EXPECT_EQ(Wire()[0].Payload[0], 0) << "an echo reply";
}

TEST_F(ChildIoWithoutAddressTest, AChildOfItsOwnAddressReportsItsGroupsAndSaysWhenItLeaves) {
  EFI_IP4_PROTOCOL* ip4 = Configured(ChildConfigAt(17, 0x0a000009, 0xffffff00));
  EFI_IPv4_ADDRESS group = Address(0xef010203);
  ASSERT_EQ(ip4->Groups(ip4, TRUE, &group), EFI_SUCCESS);
  Flush();
  ASSERT_EQ(Wire().size(), 1u);
  EXPECT_EQ(Wire()[0].Source, 0x0a000009u);
  EXPECT_EQ(Wire()[0].Protocol, 2);
  ASSERT_EQ(ip4->Groups(ip4, FALSE, &group), EFI_SUCCESS);
  Flush();
  ASSERT_EQ(Wire().size(), 2u) << "no leave message";
  EXPECT_EQ(Wire()[1].Destination, 0xe0000002u);
  EXPECT_EQ(Wire()[1].Source, 0x0a000009u);
}

}  // namespace
}  // namespace velinet_test
