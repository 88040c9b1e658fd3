// The AArch64 image the ElfToPe tests convert: pointer tables in data and in read-only data (each pointer a
// R_AARCH64_RELATIVE relocation), two pointers a page apart, and a bss array. Freestanding: it needs no C library.

using UINT64 = unsigned long long;
using OPERATION = int (*)(int);

struct ENTRY {
  const char* Name;
  OPERATION Operation;
  int* Value;
};

// Two pointers more than a page apart, so the relocations fall into two base-relocation blocks.
struct SPREAD {
  int* First;
  char Gap[4100];
  char* Second;
};

// extern "C" and external linkage (extern const), so the tests find each object by its plain symbol name.
extern "C" {
[[gnu::visibility("hidden")]] int Answer = 42;
[[gnu::visibility("hidden")]] char Scratch[8192];
[[gnu::visibility("hidden")]] extern const char Greeting[] = "velinet";

[[gnu::visibility("hidden"), gnu::noinline]] int Square(int value) { return value * value; }
[[gnu::visibility("hidden"), gnu::noinline]] int Twice(int value) { return value + value; }

[[gnu::visibility("hidden")]] ENTRY DataTable[] = {{Greeting, Square, &Answer}, {"twice", Twice, nullptr}, {"odd", Square, &Answer}};
[[gnu::visibility("hidden")]] extern const ENTRY ConstTable[] = {{"square", Square, &Answer}, {Greeting, Twice, &Answer}};
[[gnu::visibility("hidden")]] SPREAD Spread = {&Answer, {1}, Scratch + 16};

UINT64 FixtureEntry(UINT64 first, UINT64 second) {
  Scratch[first & 8191] = 1;
  const volatile ENTRY* constTable = ConstTable;
  volatile SPREAD* spread = &Spread;
  return static_cast<UINT64>(DataTable[second % 3].Operation(Answer)) + reinterpret_cast<UINT64>(constTable[first & 1].Name) +
         reinterpret_cast<UINT64>(spread->Second);
}
}
