// A pcap capture file (the classic format, microsecond timestamps, Ethernet link type), so the traffic of any
// test can be opened in Wireshark or read back with tcpdump -r.
#pragma once

#include <cstdio>
#include <string>

#include "Platform/Host/Net/Ethernet.h"

namespace host {

class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Creates (or truncates) the file and writes the file header; false with the reason in *error.
  bool Open(const std::string& path, std::string* error = nullptr);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

  // One record; time is in 100 ns units. Each record is flushed, so a test that dies leaves a readable file.
  void Write(UINT64 time, const UINT8* frame, size_t length);
  UINT64 Records() const { return records_; }

 private:
  FILE* file_ = nullptr;
  UINT64 records_ = 0;
};

}  // namespace host
