// A small TFTP server on a host segment for tests: it answers ARP for its address and read requests to
// port 69 from a table of files, one clock tick (or its delay) after each packet, from a new port per request. Its script
// says whether it answers options (tsize, blksize) or, like a server that knows none, sends the file at
// once; what it says for tsize; which of its DATA packets are lost once on the way; and after how many
// packets it falls silent. Blocks are numbered modulo 65536, as on the wire.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Host/Net/Udp4.h"
#include "Tests/HostNet/ScriptedServer.h"

namespace hostnet_test {

struct TFTP_REQUEST {
  std::string File;
  std::map<std::string, std::string> Options;
  UINT16 ClientPort = 0;
};

class ScriptedTftpServer : public ScriptedServer {
 public:
  using ScriptedServer::ScriptedServer;

  std::map<std::string, std::vector<UINT8>> Files;
  bool Options = true;                       // answers tsize and blksize with an OACK
  std::optional<std::string> AnnouncedSize;  // what it says for tsize (default: the file's size)
  std::set<UINT64> LoseOnce;                 // DATA packets (counted from 1, past the wrap) lost the first time
  UINT64 SilentAfter = ~0ull;                // packets it sends before it stops answering
  std::function<void(std::vector<UINT8>& packet)> Edit;  // each TFTP packet before it is sent
  UINT64 Delay = 1;                          // clock ticks between a packet received and the answer

  const std::vector<TFTP_REQUEST>& Requests() const { return requests_; }
  size_t ErrorsReceived() const { return errors_; }
  size_t AcksReceived() const { return acks_; }
  UINT64 PacketsSent() const { return sent_; }

 private:
  struct TRANSFER {
    host::MAC_ADDRESS ClientMac;
    UINT32 Client = 0;
    UINT16 ClientPort = 0;
    std::string File;
    size_t BlockSize = 512;
    UINT64 LastSent = 0;  // the block count sent last (0: the OACK)
    bool Ended = false;
  };

  void OnFrame(const host::FRAME& frame) override {
    auto header = host::ParseFrame(frame.data(), frame.size());
    if (!header || header->Source == mac_) return;
    const UINT8* payload = frame.data() + header->HeaderLength;
    size_t length = frame.size() - header->HeaderLength;
    if (header->EtherType == host::ETHERTYPE_ARP) return AnswerArp(header->Source, payload, length);
    if (header->EtherType != host::ETHERTYPE_IPV4) return;
    auto datagram = host::ParseUdp4(payload, length);
    if (!datagram || datagram->Destination != address_ || datagram->Length < 2) return;
    const UINT8* packet = datagram->Payload;
    UINT16 opcode = host::ReadBigEndian16(packet);
    if (datagram->DestinationPort == 69) {
      if (opcode == 1) Start(header->Source, *datagram);
      return;
    }
    auto found = transfers_.find(datagram->DestinationPort);
    if (found == transfers_.end()) return;
    TRANSFER& transfer = found->second;
    if (opcode == 5) {
      ++errors_;
      transfer.Ended = true;
      return;
    }
    if (opcode != 4 || datagram->Length < 4 || transfer.Ended) return;
    ++acks_;
    // The acknowledgement of what went last moves the transfer; the one before it again means the client
    // waited in vain for what went last, which goes again (the server's own retransmission); older ones are
    // late duplicates.
    UINT16 acked = host::ReadBigEndian16(packet + 2);
    if (transfer.LastSent > 0 && acked == static_cast<UINT16>(transfer.LastSent - 1)) {
      SendBlock(found->first, transfer, transfer.LastSent);
      return;
    }
    if (acked != static_cast<UINT16>(transfer.LastSent)) return;
    const std::vector<UINT8>& file = Files[transfer.File];
    if (transfer.LastSent > 0 && (transfer.LastSent - 1) * transfer.BlockSize + transfer.BlockSize > file.size()) {
      transfer.Ended = true;  // the last block was acknowledged
      return;
    }
    SendBlock(found->first, transfer, transfer.LastSent + 1);
  }

  void Start(const host::MAC_ADDRESS& clientMac, const host::UDP4_DATAGRAM& datagram) {
    TFTP_REQUEST request;
    request.ClientPort = datagram.SourcePort;
    std::vector<std::string> strings;
    std::string current;
    for (size_t i = 2; i < datagram.Length; ++i) {
      if (datagram.Payload[i] == 0) {
        strings.push_back(current);
        current.clear();
      } else {
        current.push_back(static_cast<char>(datagram.Payload[i]));
      }
    }
    if (strings.size() < 2) return;
    request.File = strings[0];
    for (size_t i = 2; i + 1 < strings.size(); i += 2) request.Options[strings[i]] = strings[i + 1];
    requests_.push_back(request);
    UINT16 port = nextPort_++;
    TRANSFER& transfer = transfers_[port];
    transfer.ClientMac = clientMac;
    transfer.Client = datagram.Source;
    transfer.ClientPort = datagram.SourcePort;
    transfer.File = request.File;
    auto file = Files.find(request.File);
    if (file == Files.end()) {
      std::vector<UINT8> error = {0, 5, 0, 1};
      const char text[] = "File not found";
      error.insert(error.end(), text, text + sizeof(text));
      transfer.Ended = true;
      Send(port, transfer, error);
      return;
    }
    std::vector<UINT8> oack = {0, 6};
    auto option = [&oack](const std::string& name, const std::string& value) {
      oack.insert(oack.end(), name.begin(), name.end());
      oack.push_back(0);
      oack.insert(oack.end(), value.begin(), value.end());
      oack.push_back(0);
    };
    if (Options && request.Options.count("tsize")) {
      option("tsize", AnnouncedSize ? *AnnouncedSize : std::to_string(file->second.size()));
    }
    if (Options && request.Options.count("blksize")) {
      transfer.BlockSize = std::stoul(request.Options["blksize"]);
      option("blksize", request.Options["blksize"]);
    }
    if (oack.size() > 2) {
      transfer.LastSent = 0;
      Send(port, transfer, oack);
      return;
    }
    SendBlock(port, transfer, 1);
  }

  void SendBlock(UINT16 port, TRANSFER& transfer, UINT64 block) {
    const std::vector<UINT8>& file = Files[transfer.File];
    size_t offset = (block - 1) * transfer.BlockSize;
    size_t length = offset >= file.size() ? 0 : std::min(transfer.BlockSize, file.size() - offset);
    std::vector<UINT8> data = {0, 3, static_cast<UINT8>(block >> 8), static_cast<UINT8>(block)};
    data.insert(data.end(), file.begin() + static_cast<std::ptrdiff_t>(std::min(offset, file.size())),
                file.begin() + static_cast<std::ptrdiff_t>(std::min(offset, file.size()) + length));
    transfer.LastSent = block;
    if (LoseOnce.erase(block) != 0) return;  // lost on the way: the client's time-out asks again
    Send(port, transfer, data);
  }

  void Send(UINT16 port, const TRANSFER& transfer, std::vector<UINT8> packet) {
    if (sent_ >= SilentAfter) return;
    ++sent_;
    if (Edit) Edit(packet);
    std::vector<UINT8> ip = host::BuildUdp4(address_, transfer.Client, port, transfer.ClientPort, ++id_,
                                            packet.data(), packet.size());
    host::FRAME frame = host::BuildFrame(transfer.ClientMac, mac_, host::ETHERTYPE_IPV4, ip.data(), ip.size());
    Later([this, frame] { segment_.Inject(frame); }, Delay);
  }

  void AnswerArp(const host::MAC_ADDRESS& from, const UINT8* arp, size_t length) {
    if (length < 28 || host::ReadBigEndian16(arp + 6) != 1) return;
    UINT32 target = UINT32{arp[24]} << 24 | UINT32{arp[25]} << 16 | UINT32{arp[26]} << 8 | arp[27];
    if (target != address_) return;
    std::vector<UINT8> reply(arp, arp + 28);
    host::WriteBigEndian16(&reply[6], 2);
    std::memcpy(&reply[18], arp + 8, 10);  // the asker's addresses become the target's
    std::memcpy(&reply[8], mac_.data(), 6);
    std::memcpy(&reply[14], arp + 24, 4);
    host::FRAME frame = host::BuildFrame(from, mac_, host::ETHERTYPE_ARP, reply.data(), reply.size());
    Later([this, frame] { segment_.Inject(frame); });
  }

  std::vector<TFTP_REQUEST> requests_;
  std::map<UINT16, TRANSFER> transfers_;
  UINT16 nextPort_ = 40000;
  UINT16 id_ = 0;
  size_t errors_ = 0;
  size_t acks_ = 0;
  UINT64 sent_ = 0;
};

}  // namespace hostnet_test
