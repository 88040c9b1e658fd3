// One case of a counting driver (Driver.h). A file of cases outside the driver's section (whose code is
// counted, as a stand-in firmware under the code under test is) includes this alone and brackets what a
// call does before and after the counted work with calls of BenchToggle, as callgrind's collection is
// switched off and on around it on the host.
#pragma once

extern "C" void BenchToggle();

namespace driver {

// One case: Run makes one call of the code under test and returns a value the driver prints (the
// checksums are compared across the two drivers).
struct CASE {
  const char* Group;
  const char* Variant;
  const char* Side;
  unsigned long Bytes;
  unsigned long (*Run)(const CASE&);
  unsigned long Argument;
};

}  // namespace driver
