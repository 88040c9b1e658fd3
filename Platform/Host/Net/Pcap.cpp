// The pcap capture file writer.
#include "Platform/Host/Net/Pcap.h"

#include <cerrno>
#include <cstring>

namespace host {

namespace {

// Appends captured Ethernet frames to a single stdio stream: Open puts down the file header, then
// each Write adds a record header and the frame's bytes. The stream pointer is the shared state,
// so Write does nothing before a successful Open or after Close.
constexpr UINT32 PCAP_MAGIC_MICROSECONDS = 0xa1b2c3d4;
constexpr UINT32 LINKTYPE_ETHERNET = 1;
constexpr UINT32 SNAPSHOT_LENGTH = 65535;

struct PCAP_FILE_HEADER {
  UINT32 Magic;
  UINT16 VersionMajor;
  UINT16 VersionMinor;
  INT32 ThisZone;
  UINT32 SigFigs;
  UINT32 SnapLength;
  UINT32 LinkType;
};
// The structures are written as they lie in memory, so padding would shift the fields a reader
// expects; the size checks rule it out.
static_assert(sizeof(PCAP_FILE_HEADER) == 24);

struct PCAP_RECORD_HEADER {
  UINT32 Seconds;
  UINT32 Microseconds;
  UINT32 IncludedLength;
  UINT32 OriginalLength;
};
static_assert(sizeof(PCAP_RECORD_HEADER) == 16);

}  // namespace

PcapWriter::~PcapWriter() { Close(); }

bool PcapWriter::Open(const std::string& path, std::string* error) {
  Close();
  file_ = fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    if (error != nullptr) *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  // The file is written in the host's byte order, which the magic number tells readers.
  PCAP_FILE_HEADER header = {PCAP_MAGIC_MICROSECONDS, 2, 4, 0, 0, SNAPSHOT_LENGTH, LINKTYPE_ETHERNET};
  if (fwrite(&header, sizeof(header), 1, file_) != 1 || fflush(file_) != 0) {
    if (error != nullptr) *error = "cannot write " + path + ": " + strerror(errno);
    Close();
    return false;
  }
  records_ = 0;
  return true;
}

void PcapWriter::Close() {
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

void PcapWriter::Write(UINT64 time, const UINT8* frame, size_t length) {
  if (file_ == nullptr) return;
  // A 70,000-byte frame is stored as 65,535 bytes, while its record still gives 70,000 as the
  // original length.
  size_t included = length < SNAPSHOT_LENGTH ? length : SNAPSHOT_LENGTH;
  // 10,000,000 units make a second and 10 a microsecond: 25,000,000 becomes 2 seconds and 500,000
  // microseconds.
  PCAP_RECORD_HEADER record = {static_cast<UINT32>(time / 10000000), static_cast<UINT32>((time % 10000000) / 10),
                               static_cast<UINT32>(included), static_cast<UINT32>(length)};
  fwrite(&record, sizeof(record), 1, file_);
  if (included != 0) fwrite(frame, 1, included, file_);
  fflush(file_);
  ++records_;
}

}  // namespace host
