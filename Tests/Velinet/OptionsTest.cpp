// IPv4 options: the structural check of received lists and of lists to send, and the options each fragment
// repeats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Velinet/Options.h"

namespace {

std::string Hex(const std::vector<UINT8>& bytes) {
  std::string text;
  char byte[4];
  for (UINT8 value : bytes) {
    snprintf(byte, sizeof(byte), "%02x ", value);
    text += byte;
  }
  return text;
}

TEST(OptionsTest, ListStructureIsCheckedForReceivingAndForSending) {
  struct CASE {
    std::vector<UINT8> Options;
    bool ValidReceived;
    bool ValidToSend;
  } cases[] = {
      {{0x01, 0x01, 0x01, 0x00}, true, true},
      {{0x00, 0x44}, true, true},                          // nothing after the end of the list is examined
      {{0x07, 0x07, 0x04, 0, 0, 0, 0, 0}, true, true},     // record route, pointer 4
      {{0x07, 0x07, 0x08, 1, 2, 3, 4, 0}, true, true},     // record route, full
      {{0x07, 0x07, 0x05, 0, 0, 0, 0, 0}, false, false},   // pointer not a multiple of 4
      {{0x07, 0x07, 0x0c, 0, 0, 0, 0, 0}, false, false},   // pointer past length + 1
      {{0x07, 0x06, 0x04, 0, 0, 0, 0, 0}, false, false},   // length - 3 not a multiple of 4
      {{0x07, 0x02, 0x04, 0}, false, false},               // length below 3
      {{0x83, 0x0b, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 0}, false, true},  // loose source route, unused
      {{0x83, 0x0b, 0x0c, 1, 2, 3, 4, 5, 6, 7, 8, 0}, true, false},  // used up
      {{0x89, 0x07, 0x08, 1, 2, 3, 4, 0}, true, false},    // strict source route, used up
      {{0x44, 0x01, 0x00, 0x00}, false, false},            // length 1
      {{0x44, 0x08, 0x00, 0x00}, false, false},            // longer than the bytes left
      {{0x01, 0x01, 0x01, 0x44}, false, false},            // a lone type byte at the end
      {{0x07, 0x07}, false, false},                        // the pointer byte lies beyond the list
      {{0x94, 0x04, 0x00, 0x00}, true, true},              // router alert
      {{0x01, 0x94, 0x04, 0x00}, false, false},            // runs one byte past the list
      {{0x01, 0x01, 0x01}, true, true},                    // no end-of-list option
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(Hex(test.Options));
    EXPECT_EQ(OptionsValid(test.Options.data(), static_cast<UINT32>(test.Options.size()), true), test.ValidReceived);
    EXPECT_EQ(OptionsValid(test.Options.data(), static_cast<UINT32>(test.Options.size()), false), test.ValidToSend);
  }
}

TEST(OptionsTest, EachFragmentCarriesItsOptionsPaddedToWords) {
  const std::vector<UINT8> recordThenSource = {0x07, 0x07, 0x04, 0, 0, 0, 0, 0x83, 0x07, 0x04, 10, 0, 0, 1};
  struct CASE {
    std::vector<UINT8> Options;
    bool First;
    std::vector<UINT8> Carried;
  } cases[] = {
      {{0x01, 0x01, 0x01, 0x00}, false, {0x01, 0x01, 0x01, 0x00}},
      {recordThenSource, true,
       {0x07, 0x07, 0x04, 0, 0, 0, 0, 0x83, 0x07, 0x04, 10, 0, 0, 1, 0x00, 0x00}},
      {recordThenSource, false, {0x83, 0x07, 0x04, 10, 0, 0, 1, 0x00}},
      {{0x07, 0x07, 0x04, 0, 0, 0, 0, 0x00}, false, {}},  // nothing with the copy flag: a 20-byte header
      {{0x94, 0x04, 0x00, 0x00}, false, {0x94, 0x04, 0x00, 0x00}},
      {{0x00, 0x94, 0x04, 0x00}, true, {}},
  };
  for (const CASE& test : cases) {
    SCOPED_TRACE(Hex(test.Options) + (test.First ? "first" : "later"));
    UINT32 size = 0;
    EFI_STATUS status = OptionsForFragment(test.Options.data(), static_cast<UINT32>(test.Options.size()), test.First,
                                           nullptr, &size);
    EXPECT_EQ(size, test.Carried.size());
    if (test.Carried.empty()) {
      EXPECT_EQ(status, EFI_SUCCESS);
      continue;
    }
    EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> buffer(40, 0xEE);
    UINT32 room = static_cast<UINT32>(size - 1);
    EXPECT_EQ(OptionsForFragment(test.Options.data(), static_cast<UINT32>(test.Options.size()), test.First,
                                 buffer.data(), &room),
              EFI_BUFFER_TOO_SMALL);
    room = static_cast<UINT32>(buffer.size());
    ASSERT_EQ(OptionsForFragment(test.Options.data(), static_cast<UINT32>(test.Options.size()), test.First,
                                 buffer.data(), &room),
              EFI_SUCCESS);
    ASSERT_EQ(room, size);
    EXPECT_EQ(Hex(std::vector<UINT8>(buffer.begin(), buffer.begin() + room)), Hex(test.Carried));
    EXPECT_EQ(buffer[room], 0xEE);  // nothing past the size is written
  }
}

}  // namespace
