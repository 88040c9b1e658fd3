// The arguments of the texts that the formatter benchmarks format on the host and on AArch64: a debug line
// ("%a: %r at 0x%lX, %d bytes\n"), a MAC address text and an IPv4 address text. snprintf, which has no %r,
// is handed the status text, and "\r\n" for the "\n" that our formatter writes as CR LF. No includes: the
// reference driver takes it too.
#pragma once

namespace bench {

constexpr unsigned char FormatMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr unsigned char FormatAddress[4] = {192, 168, 100, 254};
constexpr unsigned long long FormatWhere = 0x7FF01234A0ULL;
constexpr int FormatBytes = 1500;

}  // namespace bench
