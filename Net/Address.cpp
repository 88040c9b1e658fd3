// IPv4 address classes, mask lengths and the unicast test.
#include "Net/Address.h"

// Classifies host-order IPv4 addresses by first octet; NetIsUnicast uses the class to pick a
// default mask.
INTN NetIpClass(UINT32 address) {
  const UINT8 firstOctet = static_cast<UINT8>(address >> 24);
  if (firstOctet < 128) return IP4_ADDR_CLASSA;
  if (firstOctet < 192) return IP4_ADDR_CLASSB;
  if (firstOctet < 224) return IP4_ADDR_CLASSC;
  if (firstOctet < 240) return IP4_ADDR_CLASSD;
  return IP4_ADDR_CLASSE;
}

INTN NetMaskLength(UINT32 mask) {
  for (INTN length = 0; length <= 32; ++length) {
    if (MaskTable[length] == mask) return length;
  }
  return 33;
}

bool NetIsUnicast(UINT32 address, UINT32 mask) {
  const INTN addressClass = NetIpClass(address);
  if (address == 0 || addressClass >= IP4_ADDR_CLASSD) return false;
  // Class C gives entry 24; class E would index 40, past the table, hence the earlier rejection.
  if (mask == 0) mask = MaskTable[8 * addressClass];
  const UINT32 host = address & ~mask;
  // A 31-bit or 32-bit mask therefore yields false for every address.
  return host != 0 && host != ~mask;
}
