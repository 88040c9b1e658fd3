// The host platform's MTFTP4 service against a scripted TFTP server on the segment: a read past the 16-bit
// block wrap with the check-packet callback on every block, the options of GetInfo and ParseOptions (and a
// server that knows none), lost packets sent again, a silent server's bounded wait, a buffer too small, an
// asynchronous read, a child destroyed from a notify function, a notify function polling the child from inside
// the callback, a server repeating one answer, and the configurations refused.
#include "Platform/Host/Net/Mtftp4.h"

#include <cstring>
#include <functional>
#include <string>

#include "Tests/HostNet/HostNetFixture.h"
#include "Tests/HostNet/ScriptedTftpServer.h"

namespace hostnet_test {
namespace {

constexpr UINT32 ServerIp = 0x0A000001;   // 10.0.0.1
constexpr UINT32 StationIp = 0x0A000032;  // 10.0.0.50
constexpr UINT64 Second = 10000000;

EFI_IPv4_ADDRESS Net(UINT32 value) {
  return EFI_IPv4_ADDRESS{{static_cast<UINT8>(value >> 24), static_cast<UINT8>(value >> 16),
                           static_cast<UINT8>(value >> 8), static_cast<UINT8>(value)}};
}

std::vector<UINT8> Bytes(size_t size) {
  std::vector<UINT8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<UINT8>(i * 13 + i / 509);
  return bytes;
}

// What the check-packet callback saw.
struct SEEN {
  UINT64 Data = 0;
  UINT64 Oack = 0;
  UINT64 Bytes = 0;
  UINT16 LastBlock = 0;
  bool Wrapped = false;  // block 0 came after block 65535
};

EFI_STATUS EFIAPI Check(EFI_MTFTP4_PROTOCOL*, EFI_MTFTP4_TOKEN* token, UINT16 length, EFI_MTFTP4_PACKET* packet) {
  auto* seen = static_cast<SEEN*>(token->Context);
  const auto* bytes = reinterpret_cast<const UINT8*>(packet);
  UINT16 opcode = host::ReadBigEndian16(bytes);
  if (opcode == EFI_MTFTP4_OPCODE_OACK) ++seen->Oack;
  if (opcode != EFI_MTFTP4_OPCODE_DATA) return EFI_SUCCESS;
  UINT16 block = host::ReadBigEndian16(bytes + 2);
  if (seen->LastBlock == 0xFFFF && block == 0) seen->Wrapped = true;
  seen->LastBlock = block;
  ++seen->Data;
  seen->Bytes += length - 4u;
  return EFI_SUCCESS;
}

VOID EFIAPI CountSignal(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

class Mtftp4Test : public ServiceTest<host::Mtftp4Service, ScriptedTftpServer> {
 protected:
  Mtftp4Test() : ServiceTest(ServerIp) {}

  EFI_MTFTP4_PROTOCOL* NewChild(EFI_HANDLE* handle = nullptr, UINT16 tryCount = 2, UINT16 timeout = 1) {
    auto* mtftp = CreateChild<EFI_MTFTP4_PROTOCOL>(gEfiMtftp4ProtocolGuid, handle);
    EFI_MTFTP4_CONFIG_DATA config = Config();
    config.TryCount = tryCount;
    config.TimeoutValue = timeout;
    EXPECT_EQ(mtftp->Configure(mtftp, &config), EFI_SUCCESS);
    return mtftp;
  }

  // A read of the file name into buffer, whole.
  static EFI_MTFTP4_TOKEN ReadToken(UINT8* name, std::vector<UINT8>& buffer) {
    EFI_MTFTP4_TOKEN token = {};
    token.Filename = name;
    token.BufferSize = buffer.size();
    token.Buffer = buffer.data();
    return token;
  }
  static EFI_MTFTP4_CONFIG_DATA Config() {
    EFI_MTFTP4_CONFIG_DATA config = {};
    config.StationIp = Net(StationIp);
    config.SubnetMask = Net(0xFFFFFF00);
    config.ServerIp = Net(ServerIp);
    return config;
  }
};

TEST_F(Mtftp4Test, AReadPastTheBlockWrapSeesEveryBlockOnceAndFillsTheBuffer) {
  // Eight-byte blocks: 70000 of them pass block 65535, after which the wire's number wraps to 0.
  std::vector<UINT8> file = Bytes(70000 * 8 - 3);
  server_->Files["big.bin"] = file;
  server_->LoseOnce = {3, 65536, 65537};  // the retransmissions around the wrap are counted right too
  EFI_MTFTP4_PROTOCOL* mtftp = NewChild();
  std::vector<UINT8> buffer(file.size() + 100);
  SEEN seen;
  UINT8 name[] = "big.bin", blksize[] = "blksize", eight[] = "8";
  EFI_MTFTP4_OPTION option = {blksize, eight};
  EFI_MTFTP4_TOKEN token = ReadToken(name, buffer);
  token.OptionCount = 1;
  token.OptionList = &option;
  token.Context = &seen;
  token.CheckPacket = Check;
  ASSERT_EQ(mtftp->ReadFile(mtftp, &token), EFI_SUCCESS);
  EXPECT_EQ(token.Status, EFI_SUCCESS);
  ASSERT_EQ(token.BufferSize, file.size());
  EXPECT_EQ(0, std::memcmp(buffer.data(), file.data(), file.size()));
  EXPECT_EQ(seen.Data, 70000u);
  EXPECT_EQ(seen.Oack, 1u);
  EXPECT_EQ(seen.Bytes, file.size());
  EXPECT_TRUE(seen.Wrapped);
  EXPECT_EQ(service_->Retransmissions(), 3u);
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0].Options.at("blksize"), "8");
}

TEST_F(Mtftp4Test, GetInfoHandsBackTheOptionsOrTheServersOtherAnswer) {
  server_->Files["initrd"] = Bytes(100000);
  EFI_MTFTP4_PROTOCOL* mtftp = NewChild();
  UINT8 tsize[] = "tsize", zero[] = "0";
  EFI_MTFTP4_OPTION option = {tsize, zero};
  struct CASE {
    const char* Name;
    const char* File;
    bool Options;
    EFI_STATUS Status;
    UINT16 Opcode;
  } cases[] = {
      {"the options", "initrd", true, EFI_SUCCESS, EFI_MTFTP4_OPCODE_OACK},
      {"a server without options sends the file", "initrd", false, EFI_PROTOCOL_ERROR, EFI_MTFTP4_OPCODE_DATA},
      {"no such file", "absent", true, EFI_TFTP_ERROR, EFI_MTFTP4_OPCODE_ERROR},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    server_->Options = c.Options;
    size_t errorsBefore = server_->ErrorsReceived();
    UINT32 length = 0;
    EFI_MTFTP4_PACKET* packet = nullptr;
    EXPECT_EQ(mtftp->GetInfo(mtftp, nullptr, reinterpret_cast<UINT8*>(const_cast<char*>(c.File)), nullptr, 1,
                             &option, &length, &packet),
              c.Status);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(host::ReadBigEndian16(reinterpret_cast<UINT8*>(packet)), c.Opcode);
    // Only a transfer the server began is ended with an ERROR: one that failed is over already.
    EXPECT_EQ(server_->ErrorsReceived() - errorsBefore, c.Status == EFI_TFTP_ERROR ? 0u : 1u);
    if (c.Status == EFI_SUCCESS) {
      UINT32 count = 0;
      EFI_MTFTP4_OPTION* options = nullptr;
      ASSERT_EQ(mtftp->ParseOptions(mtftp, length, packet, &count, &options), EFI_SUCCESS);
      ASSERT_EQ(count, 1u);
      EXPECT_STREQ(reinterpret_cast<char*>(options[0].OptionStr), "tsize");
      EXPECT_STREQ(reinterpret_cast<char*>(options[0].ValueStr), "100000");
      BootServices()->FreePool(options);
    }
    BootServices()->FreePool(packet);
  }
  // ParseOptions takes only a whole OACK.
  UINT8 cut[] = {0, 6, 't', 's', 'i', 'z', 'e', 0, '1'};
  UINT8 empty[] = {0, 6};
  UINT8 data[] = {0, 3, 0, 1};
  UINT32 count = 0;
  EXPECT_EQ(mtftp->ParseOptions(mtftp, sizeof(cut), reinterpret_cast<EFI_MTFTP4_PACKET*>(cut), &count, nullptr),
            EFI_PROTOCOL_ERROR);
  EXPECT_EQ(mtftp->ParseOptions(mtftp, sizeof(empty), reinterpret_cast<EFI_MTFTP4_PACKET*>(empty), &count, nullptr),
            EFI_NOT_FOUND);
  EXPECT_EQ(mtftp->ParseOptions(mtftp, sizeof(data), reinterpret_cast<EFI_MTFTP4_PACKET*>(data), &count, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(Mtftp4Test, ASilentServerAndASmallBufferEndTheReadWithAnError) {
  server_->Files["file"] = Bytes(3000);
  EFI_MTFTP4_PROTOCOL* mtftp = NewChild(nullptr, 3, 2);
  std::vector<UINT8> buffer(1000);
  UINT8 name[] = "file";
  EFI_MTFTP4_TOKEN token = ReadToken(name, buffer);
  ASSERT_EQ(mtftp->ReadFile(mtftp, &token), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(server_->ErrorsReceived(), 1u);  // the server is told to stop

  // Silent after two blocks: three tries two seconds apart, then the end.
  server_->SilentAfter = server_->PacketsSent() + 2;
  buffer.assign(4000, 0);
  token = {};
  token.Filename = name;
  token.BufferSize = buffer.size();
  token.Buffer = buffer.data();
  UINT64 start = Host().Events().Now();
  EXPECT_EQ(mtftp->ReadFile(mtftp, &token), EFI_TIMEOUT);
  UINT64 waited = Host().Events().Now() - start;
  EXPECT_GE(waited, 6 * Second);
  EXPECT_LT(waited, 7 * Second);
  EXPECT_EQ(service_->Retransmissions(), 2u);
}

// A server stuck on one answer (its block again, or its options again), however often it sends it, is
// acknowledged each time but makes no progress: the read ends after its tries, as with a silent server.
TEST_F(Mtftp4Test, AServerRepeatingItselfEndsTheReadAfterItsTries) {
  server_->Files["file"] = Bytes(3000);
  server_->Delay = Second / 2;
  UINT8 name[] = "file", tsize[] = "tsize", zero[] = "0";
  EFI_MTFTP4_OPTION option = {tsize, zero};
  std::vector<UINT8> oack;
  struct CASE {
    const char* Name;
    bool Options;
    std::function<void(std::vector<UINT8>&)> Repeat;
  } cases[] = {
      {"block 1 again for block 2", false,
       [](std::vector<UINT8>& packet) {
         if (packet[1] == EFI_MTFTP4_OPCODE_DATA && packet[3] == 2) packet[3] = 1;
       }},
      {"the options again for block 1", true,
       [&oack](std::vector<UINT8>& packet) {
         if (packet[1] == EFI_MTFTP4_OPCODE_OACK) oack = packet;
         if (packet[1] == EFI_MTFTP4_OPCODE_DATA && packet[3] == 1) packet = oack;
       }},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    // Bounded, so that a client that never gives up ends the test with the whole file instead.
    int repeats = 0;
    server_->Edit = [&](std::vector<UINT8>& packet) {
      if (repeats < 40 && packet.size() >= 4) {
        std::vector<UINT8> before = packet;
        c.Repeat(packet);
        repeats += packet != before;
      }
    };
    EFI_MTFTP4_PROTOCOL* mtftp = NewChild(nullptr, 2, 1);
    std::vector<UINT8> buffer(4000);
    EFI_MTFTP4_TOKEN token = ReadToken(name, buffer);
    token.OptionCount = c.Options ? 1 : 0;
    token.OptionList = &option;
    UINT64 start = Host().Events().Now();
    EXPECT_EQ(mtftp->ReadFile(mtftp, &token), EFI_TIMEOUT);
    EXPECT_LT(Host().Events().Now() - start, 4 * Second);
    EXPECT_GT(repeats, 1);
    EXPECT_LT(repeats, 40);
  }
}

TEST_F(Mtftp4Test, AnAsynchronousReadSignalsItsEventAndADestroyedChildAbortsAWaitingRead) {
  server_->Files["file"] = Bytes(5000);
  EFI_HANDLE handle = nullptr;
  EFI_MTFTP4_PROTOCOL* mtftp = NewChild(&handle);
  std::vector<UINT8> buffer(6000);
  UINT8 name[] = "file";
  int signals = 0;
  EFI_EVENT done = nullptr;
  ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &signals, &done), EFI_SUCCESS);
  EFI_MTFTP4_TOKEN token = ReadToken(name, buffer);
  token.Event = done;
  ASSERT_EQ(mtftp->ReadFile(mtftp, &token), EFI_SUCCESS);
  EXPECT_EQ(mtftp->ReadFile(mtftp, &token), EFI_ACCESS_DENIED);
  for (int i = 0; i < 200 && signals == 0; ++i) Host().Advance100ns(Second / 100);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(token.Status, EFI_SUCCESS);
  EXPECT_EQ(token.BufferSize, 5000u);
  EXPECT_EQ(0, std::memcmp(buffer.data(), Bytes(5000).data(), 5000));
  BootServices()->CloseEvent(done);

  // A notify function at TPL_CALLBACK enters the child while a caller waits in ReadFile: the mode data and a
  // poll are answered, a second transfer and a new configuration are refused, and destroying the child ends
  // the waiting read aborted.
  server_->SilentAfter = server_->PacketsSent();
  struct CONTEXT {
    host::Mtftp4Service* Service;
    EFI_HANDLE Handle;
    EFI_MTFTP4_PROTOCOL* Mtftp;
    EFI_MTFTP4_TOKEN* Token;
  } context = {service_.get(), handle, mtftp, &token};
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(BootServices()->CreateEvent(
                EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                [](EFI_EVENT, VOID* raw) {
                  auto* c = static_cast<CONTEXT*>(raw);
                  EFI_MTFTP4_MODE_DATA mode = {};
                  EXPECT_EQ(c->Mtftp->GetModeData(c->Mtftp, &mode), EFI_SUCCESS);
                  EXPECT_EQ(c->Mtftp->Poll(c->Mtftp), EFI_SUCCESS);
                  EXPECT_EQ(c->Mtftp->ReadFile(c->Mtftp, c->Token), EFI_ACCESS_DENIED);
                  EXPECT_EQ(c->Mtftp->Configure(c->Mtftp, &mode.ConfigData), EFI_ACCESS_DENIED);
                  EXPECT_EQ(c->Service->Binding()->DestroyChild(c->Service->Binding(), c->Handle), EFI_SUCCESS);
                  EXPECT_EQ(c->Mtftp->Poll(c->Mtftp), EFI_INVALID_PARAMETER);
                },
                &context, &timer),
            EFI_SUCCESS);
  ASSERT_EQ(BootServices()->SetTimer(timer, TimerRelative, Second / 2), EFI_SUCCESS);
  token = {};
  token.Filename = name;
  token.BufferSize = buffer.size();
  token.Buffer = buffer.data();
  EXPECT_EQ(mtftp->ReadFile(mtftp, &token), EFI_ABORTED);
  EXPECT_EQ(service_->Children(), 0u);
  BootServices()->CloseEvent(timer);
}

// A notify function that polls the child while the check-packet callback of a waiting read runs: the
// transfer is not driven from inside itself, so a copy of the block in hand, already on the wire, is taken
// for the copy it is and not as the next block.
struct NESTED {
  host::Segment* Lan;
  hostnet_test::ScriptedTftpServer* Server;
  const host::MAC_ADDRESS* ClientMac;
  EFI_EVENT Poller;
  bool Done = false;
};

EFI_STATUS EFIAPI InjectCopyAndPoll(EFI_MTFTP4_PROTOCOL*, EFI_MTFTP4_TOKEN* token, UINT16 length,
                                    EFI_MTFTP4_PACKET* packet) {
  auto* nested = static_cast<NESTED*>(token->Context);
  const auto* bytes = reinterpret_cast<const UINT8*>(packet);
  if (nested->Done || host::ReadBigEndian16(bytes) != EFI_MTFTP4_OPCODE_DATA || host::ReadBigEndian16(bytes + 2) != 3) {
    return EFI_SUCCESS;
  }
  nested->Done = true;
  // The server's first transfer answers from port 40000.
  std::vector<UINT8> ip =
      host::BuildUdp4(ServerIp, StationIp, 40000, nested->Server->Requests().at(0).ClientPort, 999, bytes, length);
  nested->Lan->Inject(host::BuildFrame(*nested->ClientMac, Mac("00:11:22:33:44:55"), host::ETHERTYPE_IPV4,
                                       ip.data(), ip.size()));
  host::Platform::Current().BootServices()->SignalEvent(nested->Poller);
  return EFI_SUCCESS;
}

TEST_F(Mtftp4Test, APollFromANotifyFunctionInsideTheCallbackDoesNotTakeACopyForTheNextBlock) {
  std::vector<UINT8> file = Bytes(5000);
  server_->Files["file"] = file;
  EFI_MTFTP4_PROTOCOL* mtftp = NewChild();
  EFI_EVENT poller = nullptr;
  ASSERT_EQ(BootServices()->CreateEvent(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                [](EFI_EVENT, VOID* raw) {
                  auto* child = static_cast<EFI_MTFTP4_PROTOCOL*>(raw);
                  EXPECT_EQ(child->Poll(child), EFI_SUCCESS);
                },
                mtftp, &poller),
            EFI_SUCCESS);
  NESTED nested = {lan_, server_.get(), &nic_->Mac(), poller};
  std::vector<UINT8> buffer(6000);
  UINT8 name[] = "file";
  EFI_MTFTP4_TOKEN token = ReadToken(name, buffer);
  token.Context = &nested;
  token.CheckPacket = InjectCopyAndPoll;
  ASSERT_EQ(mtftp->ReadFile(mtftp, &token), EFI_SUCCESS);
  EXPECT_TRUE(nested.Done);
  ASSERT_EQ(token.BufferSize, file.size());
  EXPECT_EQ(0, std::memcmp(buffer.data(), file.data(), file.size()));
  BootServices()->CloseEvent(poller);
}

// The check-packet callback ends transfers: by refusing a packet (the server is told, the read ends with
// the callback's status), or by destroying its own child mid-read, synchronous or not.
struct ENDING {
  host::Mtftp4Service* Service;
  EFI_HANDLE Handle;
  UINT64 Packets = 0;
  bool Destroy = false;
};

EFI_STATUS EFIAPI EndAtThird(EFI_MTFTP4_PROTOCOL*, EFI_MTFTP4_TOKEN* token, UINT16, EFI_MTFTP4_PACKET*) {
  auto* ending = static_cast<ENDING*>(token->Context);
  if (++ending->Packets != 3) return EFI_SUCCESS;
  if (!ending->Destroy) return EFI_ABORTED;
  EXPECT_EQ(ending->Service->Binding()->DestroyChild(ending->Service->Binding(), ending->Handle), EFI_SUCCESS);
  return EFI_SUCCESS;
}

TEST_F(Mtftp4Test, TheCheckPacketCallbackEndsATransferByRefusingOrByDestroyingItsChild) {
  server_->Files["file"] = Bytes(5000);
  std::vector<UINT8> buffer(6000);
  UINT8 name[] = "file";
  struct CASE {
    const char* Name;
    bool Destroy;
    bool Event;
    EFI_STATUS Status;
  } cases[] = {
      {"refused", false, false, EFI_ABORTED},
      {"destroyed while waiting", true, false, EFI_ABORTED},
      {"destroyed with an event", true, true, EFI_ABORTED},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    EFI_HANDLE handle = nullptr;
    EFI_MTFTP4_PROTOCOL* mtftp = NewChild(&handle);
    ENDING ending = {service_.get(), handle, 0, c.Destroy};
    int signals = 0;
    EFI_EVENT done = nullptr;
    ASSERT_EQ(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &signals, &done),
              EFI_SUCCESS);
    size_t errorsBefore = server_->ErrorsReceived();
    EFI_MTFTP4_TOKEN token = ReadToken(name, buffer);
    token.Event = c.Event ? done : nullptr;
    token.Context = &ending;
    token.CheckPacket = EndAtThird;
    EFI_STATUS status = mtftp->ReadFile(mtftp, &token);
    if (c.Event) {
      EXPECT_EQ(status, EFI_SUCCESS);
      for (int i = 0; i < 200 && signals == 0; ++i) Host().Advance100ns(Second / 100);
      EXPECT_EQ(signals, 1);
      status = token.Status;
    }
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(ending.Packets, 3u);
    Host().Advance100ns(Second / 10);
    if (!c.Destroy) {
      EXPECT_EQ(server_->ErrorsReceived() - errorsBefore, 1u);
      Destroy(handle);
    }
    EXPECT_EQ(service_->Children(), 0u);
    BootServices()->CloseEvent(done);
  }
}

TEST_F(Mtftp4Test, ConfigurationsThatNameNoUsableAddressesAreRefused) {
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(service_->Binding()->CreateChild(service_->Binding(), &child), EFI_SUCCESS);
  auto* mtftp = static_cast<EFI_MTFTP4_PROTOCOL*>(Host().Protocols().Interface(child, gEfiMtftp4ProtocolGuid));
  UINT8 name[] = "file";
  EFI_MTFTP4_TOKEN token = {};
  token.Filename = name;
  EXPECT_EQ(mtftp->ReadFile(mtftp, &token), EFI_NOT_STARTED);
  struct CASE {
    const char* Name;
    UINT32 Station, Mask, Gateway, Server;
    EFI_STATUS Status;
  } cases[] = {
      {"a station of 0", 0, 0xFFFFFF00, 0, ServerIp, EFI_INVALID_PARAMETER},
      {"a broken mask", StationIp, 0xFF00FF00, 0, ServerIp, EFI_INVALID_PARAMETER},
      {"the subnet's broadcast", 0x0A0000FF, 0xFFFFFF00, 0, ServerIp, EFI_INVALID_PARAMETER},
      {"a multicast server", StationIp, 0xFFFFFF00, 0, 0xE0000001, EFI_INVALID_PARAMETER},
      {"a gateway off the subnet", StationIp, 0xFFFFFF00, 0x0B000001, ServerIp, EFI_INVALID_PARAMETER},
      {"no mask: the server is on the link", StationIp, 0, 0, ServerIp, EFI_SUCCESS},
      {"a gateway on the subnet", StationIp, 0xFFFFFF00, 0x0A0000FE, 0x0B000001, EFI_SUCCESS},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.Name);
    EFI_MTFTP4_CONFIG_DATA config = {};
    config.StationIp = Net(c.Station);
    config.SubnetMask = Net(c.Mask);
    config.GatewayIp = Net(c.Gateway);
    config.ServerIp = Net(c.Server);
    EXPECT_EQ(mtftp->Configure(mtftp, &config), c.Status);
  }
  EFI_MTFTP4_MODE_DATA mode = {};
  EXPECT_EQ(mtftp->GetModeData(mtftp, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.SupportedOptionCount, 3u);
  EXPECT_EQ(mtftp->Configure(mtftp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mtftp->GetModeData(mtftp, &mode), EFI_NOT_STARTED);
  Destroy(child);
}

}  // namespace
}  // namespace hostnet_test
