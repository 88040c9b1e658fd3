// IPv4 addresses in Velinet's tests: dotted text to the host-order value the link and route code take, and
// back for messages.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "Uefi/Types.h"

namespace velinet_test {

// Dotted text to a host-order address.
inline UINT32 Ip(const char* text) {
  in_addr address = {};
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
  return ntohl(address.s_addr);
}

inline std::string Text(UINT32 hostOrder) {
  in_addr address = {htonl(hostOrder)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

}  // namespace velinet_test
