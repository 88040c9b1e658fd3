// Fuzzes ParseArgumentVector over arbitrary argument vectors and flag tables, with allocation failures,
// checking the parsed list's shape, the queries on it, and that nothing is left allocated.
//
// Input: byte 0 options (bit 0 numbers always allowed, bit 1 automatic page break, bit 2 ask for the
// problem parameter, bits 3-4 the table: Kernboot's, one row of each kind, read from the input, none);
// byte 1 the allocation to fail (0: none); then words separated by 0x00 bytes, each byte one character
// (0x80-0xFF are Latin-1 letters). A word that is the single byte 0x01 is a null word. With the table read
// from the input, the words before a single-byte 0x02 word are its rows: the first character gives the
// kind (modulo 8), the rest the name.
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "Fuzz/FuzzPlatform.h"
#include "Platform/Host/Shell.h"
#include "Platform/Host/UnicodeCollation.h"
#include "ShellArgs/CommandLine.h"
#include "ShellArgs/ShellLibrary.h"
#include "Support/List.h"
#include "Support/Memory.h"
#include "Support/String.h"

namespace {

constexpr PARAM_DEFINITION KernbootTable[] = {
    {u"-f", KindOneValue}, {u"-d", KindOneValue}, {u"-c", KindOneValue}, {u"-a", KindOneValue}, {nullptr, KindEnd}};

constexpr PARAM_DEFINITION KindsTable[] = {
    {u"-v", KindFlag},   {u"-t", KindTimeValue},   {u"-p", KindTwoValues}, {u"-all", KindAllValues},
    {u"-I", KindPrefix}, {u"-\u00e9", KindOneValue}, {nullptr, KindEnd}};

// The checks walk at most this many nodes with queries (each query walks the list again).
constexpr size_t QueriedNodes = 64;

fuzz::FuzzPlatform& Start() {
  static fuzz::FuzzPlatform& platform = [] () -> fuzz::FuzzPlatform& {
    fuzz::FuzzPlatform& made = fuzz::Platform();
    host::InstallUnicodeCollation(made.Host());
    host::Shell& shell = made.Host().AddComponent<host::Shell>(made.Host());
    shell.GiveParameters(made.ImageHandle(), {u"fuzz"});
    if (EFI_ERROR(ShellLibraryStart(made.ImageHandle(), made.SystemTable()))) {
      fuzz::FuzzPlatform::Fail("the shell library did not start");
    }
    return made;
  }();
  return platform;
}

void Check(bool condition, const char* what) {
  if (!condition) fuzz::FuzzPlatform::Fail(what);
}

void CheckParsedList(const LIST_LINK* package, const PARAM_DEFINITION* table) {
  std::set<UINTN> positions;
  size_t visited = 0;
  LIST_FOR_EACH(link, package) {
    const PARSED_PARAM* node = ContainerOf<PARSED_PARAM, &PARSED_PARAM::Link>(link);
    ++visited;
    if (node->Name == nullptr) {
      Check(node->Type == KindPositional, "a positional node of another kind");
      Check(node->Value != nullptr, "a positional node without its value");
      Check(node->PositionIndex != PositionOfFlag, "a positional node without a position");
      Check(positions.insert(node->PositionIndex).second, "two positional nodes at one position");
      (void)StrLen(node->Value);
      continue;
    }
    Check(node->PositionIndex == PositionOfFlag, "a flag node with a position");
    PARAM_KIND kind = KindEnd;
    Check(IsListedParam(node->Name, table, &kind), "a flag node whose name the table does not know");
    Check(kind == node->Type, "a flag node of another kind than its row");
    if (node->Type == KindFlag || node->Type == KindPrefix) Check(node->Value == nullptr, "a value on a flag");
    if (node->Value != nullptr) (void)StrLen(node->Value);
    if (visited <= QueriedNodes) {
      Check(GetParsedFlag(package, node->Name), "a listed flag that its query does not find");
      const CHAR16* value = GetParsedValue(package, node->Name);
      if (value != nullptr) (void)StrLen(value);
    }
  }
  UINTN count = GetPositionalCount(package);
  Check(count == positions.size(), "the positional count differs from the positional nodes");
  // Positions run 0, 1, 2, ... without a gap.
  Check(positions.empty() || *positions.rbegin() == count - 1, "a gap in the positions");
  for (UINTN position = 0; position < count && position < QueriedNodes; ++position) {
    Check(GetPositional(package, position) != nullptr, "a position its query does not find");
  }
  Check(GetPositional(package, count) == nullptr, "a position past the count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzPlatform& platform = Start();
  if (size < 2) return 0;
  const bool numbers = (data[0] & 1) != 0;
  const bool autoPageBreak = (data[0] & 2) != 0;
  const bool askProblem = (data[0] & 4) != 0;
  const unsigned tableChoice = (data[0] >> 3) & 3;
  const uint8_t failAt = data[1];

  // Split the rest into words.
  std::vector<std::u16string> words;
  std::vector<bool> isNull;
  std::u16string word;
  for (size_t index = 2; index <= size; ++index) {
    if (index == size || data[index] == 0) {
      isNull.push_back(word == u"\x01");
      words.push_back(word);
      word.clear();
      continue;
    }
    word.push_back(static_cast<char16_t>(data[index]));
  }

  std::vector<std::u16string> rowNames;
  std::vector<PARAM_DEFINITION> inputTable;
  size_t firstArgument = 0;
  const PARAM_DEFINITION* table = nullptr;
  switch (tableChoice) {
    case 0:
      table = KernbootTable;
      break;
    case 1:
      table = KindsTable;
      break;
    case 2: {
      size_t end = 0;
      while (end < words.size() && words[end] != u"\x02") ++end;
      rowNames.reserve(end);
      for (size_t index = 0; index < end; ++index) {
        const std::u16string& row = words[index];
        if (row.empty()) continue;
        rowNames.push_back(row.substr(1));
        inputTable.push_back({nullptr, static_cast<PARAM_KIND>(row[0] % 8)});
      }
      for (size_t index = 0; index < inputTable.size(); ++index) inputTable[index].Name = rowNames[index].c_str();
      inputTable.push_back({nullptr, KindEnd});
      table = inputTable.data();
      firstArgument = end < words.size() ? end + 1 : end;
      break;
    }
    default:
      table = nullptr;
      break;
  }

  std::vector<CHAR16*> argv;
  for (size_t index = firstArgument; index < words.size(); ++index) {
    argv.push_back(isNull[index] ? nullptr : words[index].data());
  }

  size_t livePoolBefore = platform.LivePool();
  UINT64 failuresBefore = platform.Host().Memory().InjectedFailures();
  if (failAt != 0) platform.Host().FailAllocation(failAt);
  LIST_LINK* package = reinterpret_cast<LIST_LINK*>(1);
  CHAR16* problem = nullptr;
  EFI_STATUS status = ParseArgumentVector(table, &package, askProblem ? &problem : nullptr, autoPageBreak,
                                          argv.data(), argv.size(), numbers);
  bool failed = platform.Host().Memory().InjectedFailures() != failuresBefore;
  platform.Host().ClearAllocationFailures();

  if (failed) {
    Check(status == EFI_OUT_OF_RESOURCES, "a failed allocation gave another status");
  } else {
    Check(status == EFI_SUCCESS || status == EFI_VOLUME_CORRUPTED, "a parse gave an unexpected status");
  }
  if (status == EFI_VOLUME_CORRUPTED) {
    Check(askProblem == (problem != nullptr), "the problem parameter was not given as asked");
    if (problem != nullptr) {
      Check(LooksLikeFlag(problem, numbers, false), "a problem parameter that is no flag");
      PoolFree(problem);
    }
  } else {
    Check(problem == nullptr, "a problem parameter without the problem");
  }
  if (EFI_ERROR(status) || argv.empty()) {
    Check(package == nullptr, "no list was promised");
  } else {
    Check(package != nullptr, "a successful parse without its list");
    CheckParsedList(package, table);
    FreeParsedList(package);
  }
  platform.CheckClean(livePoolBefore);
  return 0;
}
