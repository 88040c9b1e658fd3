// The datagram paths of the counting drivers: Velinet's in ImageDatagram.cpp, lwIP's in
// ReferenceDatagram.cpp, the same cases under the same names.
#pragma once
#include "Bench/Aarch64/Case.h"

// Builds the stack under test and what stands in below it; false when any of it failed.
bool DatagramStart();
// Writes the datagram cases (at most DatagramCaseCount) and returns how many.
unsigned long DatagramCases(driver::CASE* cases);
constexpr unsigned long DatagramCaseCount = 6;
