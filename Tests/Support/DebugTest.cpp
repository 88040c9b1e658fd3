// Debug and assertion output: the PL011 programming and transmit, the message filter and buffer, the
// assertion line and the three assertion patterns, and the dead loop that ends the process on the host.
#include <gtest/gtest.h>

#include <string>

#include "Support/Debug.h"
#include "Support/List.h"
#include "Support/Pl011.h"
#include "Support/Serial.h"
#include "Tests/Support/SerialCapture.h"

namespace {

using support_test::AssertionCatcher;
using support_test::SerialCapture;

// The simulated UART's settings are global to the process, so they are reset on both sides of a
// test; a changed revision or busy count would otherwise reach the next one.
class DebugOutput : public ::testing::Test {
 protected:
  void SetUp() override { ArchHostReset(); }
  void TearDown() override { ArchHostReset(); }
};

using WRITES = std::vector<std::pair<UINTN, UINT32>>;

TEST_F(DebugOutput, SerialInitProgramsTheFixedSettingsInOrder) {
  SerialCapture serial;
  ASSERT_EQ(SerialInit(), EFI_SUCCESS);
  // The order matters as well as the values: a PL011 takes up new divisors only when the line
  // control register is written after them. The port is enabled last, once the line is set up.
  // 0x70 is eight data bits (0x60) with the FIFOs on (0x10).
  WRITES expected = {{PL011_UARTIBRD, 10}, {PL011_UARTFBRD, 26}, {PL011_UARTLCR_H, 0x70}, {PL011_UARTRSR, 0},
                     {PL011_UARTCR, 0x301}};
  EXPECT_EQ(serial.Writes(), expected);
}

// Goes in as the wish and comes out as what is in force, since Program passes the address of each
// field.
struct PORT_REQUEST {
  UINT64 Baud;
  UINT32 Fifo;
  EFI_PARITY_TYPE Parity;
  UINT8 DataBits;
  EFI_STOP_BITS_TYPE StopBits;
};

EFI_STATUS Program(PORT_REQUEST& request, const PL011_CLOCK& clock) {
  return Pl011InitPortClocked(UartRegisterBase, &clock, &request.Baud, &request.Fifo, &request.Parity,
                              &request.DataBits, &request.StopBits);
}

// Non-zero divisors are used as they are. The clock rate would give 13 and 1 for 115200 baud, so
// 10 and 26 in the registers show that nothing was computed.
constexpr PL011_CLOCK FixedClock = {10, 26, 24000000};

TEST_F(DebugOutput, LineControlFollowsTheRequestAndReportsWhatIsInForce) {
  struct ROW {
    PORT_REQUEST Request;
    UINT32 LineControl;
    PORT_REQUEST Reported;
  } rows[] = {
      {{115200, 8, NoParity, 8, OneStopBit}, 0x60, {115200, 1, NoParity, 8, OneStopBit}},  // FIFOs off
      {{115200, 31, NoParity, 8, OneStopBit}, 0x60, {115200, 1, NoParity, 8, OneStopBit}},
      {{115200, 32, NoParity, 8, OneStopBit}, 0x70, {115200, 32, NoParity, 8, OneStopBit}},
      {{115200, 0, DefaultParity, 0, DefaultStopBits}, 0x70, {115200, 32, NoParity, 8, OneStopBit}},
      {{115200, 0, EvenParity, 7, TwoStopBits}, 0x10 | 0x06 | 0x40 | 0x08, {115200, 32, EvenParity, 7, TwoStopBits}},
      {{115200, 0, OddParity, 6, OneStopBit}, 0x10 | 0x02 | 0x20, {115200, 32, OddParity, 6, OneStopBit}},
      {{115200, 0, MarkParity, 5, OneStopBit}, 0x10 | 0x82, {115200, 32, MarkParity, 5, OneStopBit}},
      {{115200, 0, SpaceParity, 8, OneStopBit}, 0x10 | 0x86 | 0x60, {115200, 32, SpaceParity, 8, OneStopBit}},
  };
  for (const ROW& row : rows) {
    SerialCapture serial;
    // A copy, because Program overwrites the request and the row is still needed for the failure
    // message.
    PORT_REQUEST request = row.Request;
    ASSERT_EQ(Program(request, FixedClock), EFI_SUCCESS);
    // Fatal, so that indexing the third write below stays in range.
    ASSERT_EQ(serial.Writes().size(), 5u);
    EXPECT_EQ(serial.Writes()[2], (std::pair<UINTN, UINT32>{PL011_UARTLCR_H, row.LineControl}))
        << "parity " << row.Request.Parity << " data bits " << int(row.Request.DataBits) << " fifo "
        << row.Request.Fifo;
    EXPECT_EQ(request.Fifo, row.Reported.Fifo);
    EXPECT_EQ(request.Parity, row.Reported.Parity);
    EXPECT_EQ(request.DataBits, row.Reported.DataBits);
    EXPECT_EQ(request.StopBits, row.Reported.StopBits);
  }
}

TEST_F(DebugOutput, FifoDepthFollowsTheUartRevision) {
  ArchHostPl011SetPeriphId2(0x24);  // revision 2: 16-deep FIFOs
  // Depth 0 leaves the choice to the driver, so the reported value shows what it read from the
  // revision.
  PORT_REQUEST request = {115200, 0, NoParity, 8, OneStopBit};
  ASSERT_EQ(Program(request, FixedClock), EFI_SUCCESS);
  EXPECT_EQ(request.Fifo, 16u);
}

TEST_F(DebugOutput, UnsupportedSettingsWriteNoRegisterAndChangeNoReport) {
  // The data bits lie just outside 5 to 8, and the casts just past the last parity and stop-bit
  // values. One and a half stop bits is a valid enumerator but is refused as well. The non-zero
  // depth of 8 would turn into 1 if the report were touched.
  PORT_REQUEST requests[] = {
      {115200, 0, NoParity, 9, OneStopBit},
      {115200, 0, NoParity, 4, OneStopBit},
      {115200, 0, static_cast<EFI_PARITY_TYPE>(6), 8, OneStopBit},
      {115200, 8, NoParity, 8, OneFiveStopBits},
      {115200, 8, NoParity, 8, static_cast<EFI_STOP_BITS_TYPE>(4)},
  };
  for (PORT_REQUEST& request : requests) {
    SerialCapture serial;
    PORT_REQUEST before = request;
    EXPECT_EQ(Program(request, FixedClock), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(serial.Writes().empty());
    EXPECT_EQ(request.Fifo, before.Fifo);
    EXPECT_EQ(request.DataBits, before.DataBits);
  }
}

TEST_F(DebugOutput, DivisorsComeFromTheClockWhenNoFixedOnesAreSet) {
  SerialCapture serial;
  PORT_REQUEST request = {0, 0, NoParity, 8, OneStopBit};
  // Zero divisors ask for computed ones; the fraction left after 833 is dropped, not rounded.
  ASSERT_EQ(Program(request, {0, 0, 24000000}), EFI_SUCCESS);
  EXPECT_EQ(request.Baud, 115200u);  // 0 means the default rate
  // 4 x 24 MHz / 115200 = 833 sixty-fourths: 13 and 1/64.
  EXPECT_EQ(serial.Writes()[0], (std::pair<UINTN, UINT32>{PL011_UARTIBRD, 13}));
  EXPECT_EQ(serial.Writes()[1], (std::pair<UINTN, UINT32>{PL011_UARTFBRD, 1}));
}

TEST_F(DebugOutput, WriteWaitsForRoomAndSendsEveryByteInOrder) {
  ArchHostPl011SetBusyReads(3);
  SerialCapture serial;
  // A zero and 0xFF show that the length rules and that bytes go out untranslated.
  const UINT8 bytes[] = {'o', 'k', 0, 0xFF};
  EXPECT_EQ(SerialWrite(bytes, sizeof(bytes)), sizeof(bytes));
  // The explicit length of 4 keeps the embedded NUL from ending the expected string early.
  EXPECT_EQ(serial.Text(), std::string("ok\0\xFF", 4));
}

TEST_F(DebugOutput, MessagesPassTheLevelMaskOrNothingIsWritten) {
  // One bit inside the mask is enough, so DEBUG_VERBOSE with DEBUG_ERROR prints although
  // DEBUG_VERBOSE alone does not.
  struct ROW {
    UINTN Level;
    bool Printed;
  } rows[] = {{DEBUG_ERROR, true}, {DEBUG_WARN, true}, {DEBUG_INIT, true}, {DEBUG_FS, true},
              {DEBUG_VERBOSE, false}, {DEBUG_INFO, false}, {DEBUG_VERBOSE | DEBUG_ERROR, true}};
  for (const ROW& row : rows) {
    SerialCapture serial;
    DebugMessage(row.Level, "level %x\n", static_cast<UINT32>(row.Level));
    EXPECT_EQ(serial.Text().empty(), !row.Printed) << std::hex << row.Level;
  }
  SerialCapture serial;
  DebugMessage(DEBUG_ERROR, "Velinet: %a %r\n", "start", EFI_DEVICE_ERROR);
  EXPECT_EQ(serial.Text(), "Velinet: start Device Error\r\n");
}

TEST_F(DebugOutput, LongMessagesAreCutTo255Characters) {
  SerialCapture serial;
  std::string longText(300, 'm');
  DebugMessage(DEBUG_ERROR, "%a\n", longText.c_str());
  // The cut takes the newline along with the last 45 letters, so no CR LF follows.
  EXPECT_EQ(serial.Text(), std::string(255, 'm'));
}

// Link is deliberately usable at a non-zero offset: getting back to the record means subtracting
// that offset, so a plain cast would give the wrong address.
struct RECORD {
  static constexpr UINT32 SIGNATURE = Signature32('T', 'E', 'S', 'T');
  UINT32 Signature;
  UINT64 Other;
  LIST_LINK Link;
};

TEST_F(DebugOutput, AssertionPatternsWriteTheirExactLines) {
  // While it exists a failed assertion is counted and execution goes on; without it the first one
  // would end the process.
  AssertionCatcher catcher;
  SerialCapture serial;
  int one = 1;
  // The __LINE__ must stay on the same source line as the assertion, here and below, or the
  // expected number is off.
  ASSERT(one == 2); const int conditionLine = __LINE__;
  // TakeText also empties the capture, so each check sees only the output since the previous one.
  EXPECT_EQ(serial.TakeText(), "ASSERT [Velinet] DebugTest.cpp(" + std::to_string(conditionLine) + "): one == 2\r\n");

  ASSERT_EFI_ERROR(EFI_OUT_OF_RESOURCES); const int statusLine = __LINE__;
  EXPECT_EQ(serial.TakeText(), "\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\nASSERT [Velinet] DebugTest.cpp(" +
                                   std::to_string(statusLine) + "): !EFI_ERROR (Status)\r\n");

  ASSERT_EFI_ERROR(EFI_WARN_STALE_DATA);  // warnings are not errors
  ASSERT(one == 1);
  EXPECT_EQ(serial.Text(), "");

  RECORD record = {};
  record.Signature = Signature32('B', 'A', 'D', '!');
  RECORD* recovered = RecordOf<RECORD, &RECORD::Link>(&record.Link); const int recordLine = __LINE__;
  // The bad signature is reported, yet the address is still computed correctly.
  EXPECT_EQ(recovered, &record);
  EXPECT_EQ(serial.TakeText(),
            "ASSERT [Velinet] DebugTest.cpp(" + std::to_string(recordLine) + "): CR has Bad Signature\r\n");
  record.Signature = RECORD::SIGNATURE;
  EXPECT_EQ((RecordOf<RECORD, &RECORD::Link>(&record.Link)), &record);
  // Null stays null and does not become an address below zero by the link's offset.
  EXPECT_EQ((ContainerOf<RECORD, &RECORD::Link>(static_cast<LIST_LINK*>(nullptr))), nullptr);
  EXPECT_EQ(serial.Text(), "");
  // The three are the false condition, the error status and the bad signature; the warning, the
  // true condition and the good signature add none.
  EXPECT_EQ(catcher.Count(), 3u);
}

// An assertion that fails, and its line.
void FailAnAssertion() { ASSERT(sizeof(UINT32) == 8); } const int FailingAssertionLine = __LINE__;

TEST_F(DebugOutput, FailedAssertionEndsTheProcessWithTheReportVisible) {
  // The report is matched as a regular expression, so brackets, dots and parentheses are escaped.
  const std::string report = "ASSERT \\[Velinet\\] DebugTest\\.cpp\\(" + std::to_string(FailingAssertionLine) +
                             "\\): sizeof\\(UINT32\\) == 8\r\n";
  // The statement runs in a child process, with no catcher in place, so the dead loop ends the
  // child and the test run goes on.
  EXPECT_EXIT(
      {
        ArchHostReset();
        FailAnAssertion();
      },
      ::testing::ExitedWithCode(ArchHostDeadLoopExitCode), report);
}

}  // namespace
