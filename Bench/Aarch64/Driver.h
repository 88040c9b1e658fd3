// What the AArch64 counting drivers share: their own entry (no C library start-up), output through the
// write system call, and the case loop that brackets every call of the code under test with a call of
// BenchMark. Under qemu-aarch64 -singlestep -d nochain,exec the counting script (count.py) counts, between
// two executions of BenchMark, the instructions that ran outside the driver's own code: everything in this
// header and in the driver's file lands in the section driver_text, so the loop, the thunks and the
// marks themselves are not counted, and what remains is the callee's instructions, entry to return.
//
// Include it after the headers of the code under test: the section applies to the rest of the file.
//
// A benchmark that lands adds its cases to ImageDriver.cpp (the image code, whose components the driver
// links as the images do) and, where AArch64 has a reference, to ReferenceDriver.cpp under the same group,
// variant and size; count.py prints a group it has no table for as one column per side. Cases whose
// stand-ins below the code under test are to be counted live in a file of their own (Case.h).
#pragma once
#include "Bench/Aarch64/Case.h"

#pragma clang section text = "driver_text"

namespace driver {

// Each case runs this many times, each call between two marks; the script takes the median and says so
// when the calls differ.
constexpr unsigned Repetitions = 3;

inline void Write(const char* text, unsigned long length) {
  register long x0 asm("x0") = 1;
  register const char* x1 asm("x1") = text;
  register unsigned long x2 asm("x2") = length;
  register long x8 asm("x8") = 64;  // write
  asm volatile("svc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x8) : "memory");
}

[[noreturn]] inline void Exit(long code) {
  register long x0 asm("x0") = code;
  register long x8 asm("x8") = 94;  // exit_group: every thread (lwIP starts its own)
  asm volatile("svc #0" : : "r"(x0), "r"(x8) : "memory");
  __builtin_unreachable();
}

// A line of output, written at End.
class LINE {
 public:
  LINE& Text(const char* text) {
    while (*text != '\0' && used_ < sizeof(buffer_) - 1) buffer_[used_++] = *text++;
    return *this;
  }
  LINE& Number(unsigned long value) {
    char digits[24];
    unsigned count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count != 0 && used_ < sizeof(buffer_) - 1) buffer_[used_++] = digits[--count];
    return *this;
  }
  LINE& Tab() { return Text("\t"); }
  void End() {
    buffer_[used_++] = '\n';
    Write(buffer_, used_);
  }

 private:
  char buffer_[256];
  unsigned long used_ = 0;
};

}  // namespace driver

// The mark the script finds in the trace by its address.
extern "C" __attribute__((noinline, used)) void BenchMark() { asm volatile("" ::: "memory"); }
// Counting stops at one call and starts again at the next, within a call of a case (Case.h).
extern "C" __attribute__((noinline, used)) void BenchToggle() { asm volatile("" ::: "memory"); }

// A callee of exactly nine instructions outside the driver's section: the script checks that it counts
// nine per call, which proves the counting before any figure is printed.
asm(".pushsection .text.calibration,\"ax\",@progbits\n"
    ".globl BenchCalibration\n"
    ".p2align 2\n"
    "BenchCalibration:\n"
    "  nop\n  nop\n  nop\n  nop\n  nop\n  nop\n  nop\n  nop\n  ret\n"
    ".popsection\n");
extern "C" void BenchCalibration();

namespace driver {

inline unsigned long Calibrate(const CASE&) {
  BenchCalibration();
  return 0;
}

// Prints every case ("case", group, variant, side, bytes, result), then runs each Repetitions times, a mark
// before every call and one after the last.
inline int Run(const CASE* cases, unsigned long count) {
  LINE().Text("repetitions\t").Number(Repetitions).End();
  for (unsigned long index = 0; index < count; ++index) {
    const CASE& entry = cases[index];
    LINE line;
    line.Text("case\t").Text(entry.Group).Tab().Text(entry.Variant).Tab().Text(entry.Side).Tab();
    line.Number(entry.Bytes).Tab().Number(entry.Run(entry)).End();
  }
  for (unsigned long index = 0; index < count; ++index) {
    for (unsigned repetition = 0; repetition < Repetitions; ++repetition) {
      BenchMark();
      cases[index].Run(cases[index]);
    }
  }
  BenchMark();
  return 0;
}

}  // namespace driver

extern "C" int DriverMain(int argc, char** argv);

// The stack holds argc, then the argument pointers.
extern "C" [[noreturn]] __attribute__((used)) void DriverStart(unsigned long* stack) {
  driver::Exit(DriverMain(static_cast<int>(stack[0]), reinterpret_cast<char**>(stack + 1)));
}

// The kernel (or the dynamic loader) enters here with a 16-aligned stack.
extern "C" __attribute__((naked, used)) void _start() { asm volatile("mov x0, sp\n  bl DriverStart"); }
