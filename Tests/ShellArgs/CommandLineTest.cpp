// Parsing argument vectors against flag tables: the edge cases as one table, the number rules, the
// growing append, and allocation failure at every point of a parse.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Platform/Host/Shell.h"
#include "ShellArgs/CommandLine.h"
#include "Support/Memory.h"
#include "Tests/ShellArgs/ShellFixture.h"

namespace {

using shell_test::ShellTest;
using shell_test::Text;

// Kernboot's own table.
constexpr PARAM_DEFINITION KernbootTable[] = {
    {u"-f", KindOneValue}, {u"-d", KindOneValue}, {u"-c", KindOneValue}, {u"-a", KindOneValue}, {nullptr, KindEnd}};

// A prefix longer than the pieces it is compared in without regard to case, and the same as typed in
// upper case.
constexpr const char16_t* LongPrefix = u"-Long-option-name-beyond-the-sixty-four-characters-of-one-compared-piece=";
// It ends at the '=', so the allocation sweep also parses a prefix flag with nothing after the
// prefix.
constexpr const char16_t* LongPrefixUpper =
    u"-LONG-OPTION-NAME-BEYOND-THE-SIXTY-FOUR-CHARACTERS-OF-ONE-COMPARED-PIECE=";

// One row of every other kind, and a flag that only the collation protocol folds (U+00E9).
constexpr PARAM_DEFINITION KindsTable[] = {
    {u"-v", KindFlag},      {u"-t", KindTimeValue}, {u"-p", KindTwoValues}, {u"-all", KindAllValues},
    {u"-I", KindPrefix},    {u"-\u00e9", KindFlag}, {LongPrefix, KindPrefix}, {nullptr, KindEnd}};

// One parse with its inputs and all that is expected of it. The defaults describe a successful
// parse without a page break, so a row names only what differs. For a row with an error status
// just Status, Problem and the null list are checked; the remaining expectations are not reached.
struct PARSE_CASE {
  const char* Name;
  const PARAM_DEFINITION* Table;
  std::vector<const char16_t*> Words;  // nullptr words are skipped by the parser
  // Lets signed numbers through as values or positional words: "-a -5" gives -a the value "-5"
  // when set, and stops at "-5" as an unknown flag when clear.
  bool Numbers = false;
  bool AutoPageBreak = false;
  EFI_STATUS Status = EFI_SUCCESS;
  // The word the parser must hand back as the culprit; nullptr means it must hand back none.
  const char* Problem = nullptr;
  // The complete list in order, with the command name at position 0. The count is compared too, so
  // an extra word fails the row.
  std::vector<const char*> Positionals;
  // Key and the value its query gives ("<null>": present without a value).
  std::vector<std::pair<const char16_t*, const char*>> Flags;
  // Keys that must not be found. This differs from a "<null>" value in Flags: GetParsedValue gives
  // nullptr for both, and only GetParsedFlag tells them apart.
  std::vector<const char16_t*> Absent;
  bool PageBreak = false;
};

// The table is built on the first call and kept for the life of the process. A row such as "-p 1 2
// 3" shows the split to expect: -p takes two words as "1 2", and "3" falls through to position 1,
// after the command name.
const std::vector<PARSE_CASE>& ParseCases() {
  static const std::vector<PARSE_CASE> cases = {
      {.Name = "PositionalsAndOneValue",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"Image", u"-d", u"fdt.dtb"},
       .Positionals = {"Kernboot", "Image"},
       .Flags = {{u"-d", "fdt.dtb"}},
       .Absent = {u"-f", u"-c", u"-a"}},
      {.Name = "UpperCaseFlagFound",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"-D", u"fdt.dtb"},
       .Positionals = {"Kernboot"},
       .Flags = {{u"-d", "fdt.dtb"}, {u"-D", "fdt.dtb"}}},
      {.Name = "LastRepeatAnswers",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"-d", u"a.dtb", u"-d", u"b.dtb"},
       .Positionals = {"Kernboot"},
       .Flags = {{u"-d", "b.dtb"}}},
      {.Name = "ValueCutShortByListedFlag",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"-d", u"-f", u"x"},
       .Positionals = {"Kernboot"},
       .Flags = {{u"-d", "<null>"}, {u"-f", "x"}}},
      {.Name = "ValueCutShortByEnd",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"-c"},
       .Positionals = {"Kernboot"},
       .Flags = {{u"-c", "<null>"}}},
      {.Name = "UnknownFlag",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"-d", u"x", u"-x"},
       .Status = EFI_VOLUME_CORRUPTED,
       .Problem = "-x"},
      {.Name = "SlashWordIsUnknownFlag",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"/Image"},
       .Status = EFI_VOLUME_CORRUPTED,
       .Problem = "/Image"},
      {.Name = "AlwaysKnownFlagsAndPageBreak",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"-?", u"-b"},
       .AutoPageBreak = true,
       .Positionals = {"Kernboot"},
       .Flags = {{u"-?", "<null>"}, {u"-b", "<null>"}},
       .PageBreak = true},
      {.Name = "PageBreakOnlyWhenAsked",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"-b"},
       .Positionals = {"Kernboot"},
       .Flags = {{u"-b", "<null>"}}},
      {.Name = "AlwaysKnownFlagsAreCaseSensitive",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"-B"},
       .Status = EFI_VOLUME_CORRUPTED,
       .Problem = "-B"},
      {.Name = "NegativeValueIsFlagWithoutNumbers",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"-a", u"-5"},
       .Status = EFI_VOLUME_CORRUPTED,
       .Problem = "-5"},
      {.Name = "NegativeValueWithNumbers",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"-a", u"-5"},
       .Numbers = true,
       .Positionals = {"Kernboot"},
       .Flags = {{u"-a", "-5"}}},
      {.Name = "SignedNumbersArePositionalWithoutSign",
       .Table = KernbootTable,
       .Words = {u"Kernboot", u"-7", u"+0x10"},
       .Numbers = true,
       .Positionals = {"Kernboot", "7", "0x10"}},
      {.Name = "NullWordsSkipped",
       .Table = KernbootTable,
       .Words = {u"Kernboot", nullptr, u"-d", nullptr, u"x", u"Image"},
       .Positionals = {"Kernboot", "Image"},
       .Flags = {{u"-d", "x"}}},
      {.Name = "TimeValueTakesColons",
       .Table = KindsTable,
       .Words = {u"cmd", u"-t", u"-12:30"},
       .Numbers = true,
       .Positionals = {"cmd"},
       .Flags = {{u"-t", "-12:30"}}},
      {.Name = "ColonIsNoDigitOutsideTimeValues",
       .Table = KindsTable,
       .Words = {u"cmd", u"-p", u"-12:30"},
       .Numbers = true,
       .Status = EFI_VOLUME_CORRUPTED,
       .Problem = "-12:30"},
      {.Name = "TwoValuesJoinedBySpace",
       .Table = KindsTable,
       .Words = {u"cmd", u"-p", u"1", u"2", u"3"},
       .Positionals = {"cmd", "3"},
       .Flags = {{u"-p", "1 2"}}},
      {.Name = "AllValuesUntilNextFlag",
       .Table = KindsTable,
       .Words = {u"cmd", u"-all", u"a", u"b", u"c", u"-v", u"d"},
       .Positionals = {"cmd", "d"},
       .Flags = {{u"-all", "a b c"}, {u"-v", "<null>"}}},
      {.Name = "PrefixFlagCarriesItsValue",
       .Table = KindsTable,
       .Words = {u"cmd", u"-Ifoo"},
       .Positionals = {"cmd"},
       .Flags = {{u"-I", "foo"}}},
      {.Name = "PrefixMatchedWithoutCase",
       .Table = KindsTable,
       .Words = {u"cmd", u"-iBar"},
       .Positionals = {"cmd"},
       .Flags = {{u"-I", "Bar"}, {u"-i", "Bar"}}},
      {.Name = "LongPrefixMatchedWithoutCase",
       .Table = KindsTable,
       .Words = {u"cmd", u"-LONG-OPTION-NAME-BEYOND-THE-SIXTY-FOUR-CHARACTERS-OF-ONE-COMPARED-PIECE=x"},
       .Positionals = {"cmd"},
       .Flags = {{LongPrefix, "x"}}},
      {.Name = "FlagMatchedWithoutCase",
       .Table = KindsTable,
       .Words = {u"cmd", u"-V"},
       .Positionals = {"cmd"},
       .Flags = {{u"-v", "<null>"}},
       .Absent = {u"-all", u"-t"}},
      {.Name = "CollationFoldsBeyondAscii",
       .Table = KindsTable,
       .Words = {u"cmd", u"-\u00c9"},
       .Positionals = {"cmd"},
       .Flags = {{u"-\u00e9", "<null>"}}},
      {.Name = "EmptyVector", .Table = KernbootTable, .Words = {}},
  };
  return cases;
}

class CommandLineTest : public ShellTest {
 protected:
  // The shell and its parameters must be in place before ShellLibraryStart, which looks for them
  // and gives EFI_NOT_FOUND without a shell. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    ShellTest::SetUp();
    // A shell started this image, so that page-break switches land somewhere.
    shell_ = &Host().AddComponent<host::Shell>(Host());
    // This command line only makes the start succeed; the tests pass their own vectors to
    // ParseArgumentVector.
    shell_->GiveParameters(ImageHandle(), {u"cmd"});
    ASSERT_EQ(ShellLibraryStart(ImageHandle(), SystemTable()), EFI_SUCCESS);
  }

  host::Shell* shell_ = nullptr;
};

TEST_F(CommandLineTest, ParsesEveryCaseOfTheTable) {
  for (const PARSE_CASE& row : ParseCases()) {
    SCOPED_TRACE(row.Name);
    // One shell serves all rows, so the count is read anew for each and only a change during the
    // parse matters.
    UINTN switchesBefore = shell_->PageBreakSwitches();
    // A non-null start value proves that the parser itself clears the pointer when it fails or
    // gets an empty vector. It must not be dereferenced or freed.
    LIST_LINK* package = reinterpret_cast<LIST_LINK*>(1);
    CHAR16* problem = nullptr;
    std::vector<CHAR16*> argv;
    for (const char16_t* word : row.Words) argv.push_back(const_cast<CHAR16*>(word));

    EFI_STATUS status = ParseArgumentVector(row.Table, &package, &problem, row.AutoPageBreak, argv.data(),
                                            argv.size(), row.Numbers);
    // Fatal on purpose: with an unexpected status the list pointer may not be what the checks
    // below assume.
    ASSERT_EQ(status, row.Status);
    EXPECT_EQ(Text(problem), row.Problem == nullptr ? "<null>" : row.Problem);
    // The problem string is a pool allocation that belongs to the caller.
    if (problem != nullptr) PoolFree(problem);
    // An empty vector succeeds but yields no list, so it shares the check for failed parses and
    // there is nothing to free.
    if (EFI_ERROR(status) || row.Words.empty()) {
      EXPECT_EQ(package, nullptr);
      continue;
    }

    ASSERT_NE(package, nullptr);
    EXPECT_EQ(GetPositionalCount(package), row.Positionals.size());
    for (UINTN index = 0; index < row.Positionals.size(); ++index) {
      EXPECT_EQ(Text(GetPositional(package, index)), row.Positionals[index]) << "position " << index;
    }
    // One position past the end must give nullptr, not a flag's value.
    EXPECT_EQ(GetPositional(package, row.Positionals.size()), nullptr);
    for (const auto& [key, value] : row.Flags) {
      // Presence is checked apart from the value, because a missing key would also read as
      // "<null>" in the next line.
      EXPECT_TRUE(GetParsedFlag(package, key)) << Text(key);
      EXPECT_EQ(Text(GetParsedValue(package, key)), value) << Text(key);
    }
    for (const char16_t* key : row.Absent) {
      EXPECT_FALSE(GetParsedFlag(package, key)) << Text(key);
      EXPECT_EQ(GetParsedValue(package, key), nullptr) << Text(key);
    }
    // Both the count and the state are compared: a row without a page break must not touch the
    // switch at all, even if it ended up off again.
    EXPECT_EQ(shell_->PageBreakSwitches() != switchesBefore, row.PageBreak);
    EXPECT_EQ(shell_->PageBreak(), row.PageBreak);
    // Puts the shared shell back to no page break, or the state check of the next row would see
    // this row's switch.
    shell_->Protocol()->DisablePageBreak();
    FreeParsedList(package);
  }
}

// Queries find "-D" under "-d" as well, so they cannot show which spelling was stored; the test
// reads the node itself.
TEST_F(CommandLineTest, StoredNameKeepsTheCaseAsTyped) {
  CHAR16* argv[] = {const_cast<CHAR16*>(u"Kernboot"), const_cast<CHAR16*>(u"-D"), const_cast<CHAR16*>(u"fdt.dtb")};
  LIST_LINK* package = nullptr;
  // The problem pointer may be null when the caller does not want the word.
  ASSERT_EQ(ParseArgumentVector(KernbootTable, &package, nullptr, false, argv, 3, false), EFI_SUCCESS);
  // The newest node is at the head: the flag, after the command's positional node.
  const PARSED_PARAM* flag = ContainerOf<PARSED_PARAM, &PARSED_PARAM::Link>(package->ForwardLink);
  EXPECT_EQ(Text(flag->Name), "-D");
  EXPECT_EQ(flag->Type, KindOneValue);
  // Flag nodes carry this marker in place of a position, which keeps them apart from positional
  // words.
  EXPECT_EQ(flag->PositionIndex, PositionOfFlag);
  FreeParsedList(package);
}

// A caller may query and free the null list that a failed parse leaves, without checking it first.
TEST_F(CommandLineTest, QueriesOfANullListFindNothing) {
  EXPECT_FALSE(GetParsedFlag(nullptr, u"-d"));
  EXPECT_EQ(GetParsedValue(nullptr, u"-d"), nullptr);
  EXPECT_EQ(GetPositional(nullptr, 0), nullptr);
  EXPECT_EQ(GetPositionalCount(nullptr), 0u);
  FreeParsedList(nullptr);
}

// Every allocation of a parse fails in turn: each failure gives EFI_OUT_OF_RESOURCES with no list and
// nothing left allocated, until the parse gets through with its own result.
TEST_F(CommandLineTest, AllocationFailureAtAnyPointLeavesNothing) {
  struct SWEEP {
    std::vector<const char16_t*> Words;
    EFI_STATUS Result;
  };
  const SWEEP sweeps[] = {
      {{u"cmd", u"x", u"-p", u"1", u"2", u"-all", u"a", u"b", u"-t", u"1:2", u"-Iinc", u"-v", LongPrefixUpper},
       EFI_SUCCESS},
      {{u"cmd", u"-all", u"a", u"b", u"-unknown"}, EFI_VOLUME_CORRUPTED},
  };
  for (const SWEEP& sweep : sweeps) {
    std::vector<CHAR16*> argv;
    for (const char16_t* word : sweep.Words) argv.push_back(const_cast<CHAR16*>(word));
    size_t liveBefore = Host().Memory().LivePool().size();
    SweepRefusals([&](REFUSAL& refusal) {
      LIST_LINK* package = nullptr;
      CHAR16* problem = nullptr;
      EFI_STATUS status = EFI_SUCCESS;
      bool refused = refusal.During([&] {
        status = ParseArgumentVector(KindsTable, &package, &problem, false, argv.data(), argv.size(), false);
      });
      if (!refused) {
        EXPECT_EQ(status, sweep.Result);
        FreeParsedList(package);
        if (problem != nullptr) PoolFree(problem);
        return;
      }
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(package, nullptr);
      EXPECT_EQ(problem, nullptr);
      EXPECT_EQ(Host().Memory().LivePool().size(), liveBefore);
    }, host::ALLOCATION_ANY, 200);
  }
}

TEST(NumberText, RecognisesDecimalHexadecimalAndTimeNumbers) {
  struct NUMBER_CASE {
    const char16_t* Text;
    bool ForceHex;
    bool StopAtSpace;
    bool Time;
    bool Number;
  };
  // Hexadecimal needs zeros before the x: "00x1F" passes, "x1F" and "1x2" do not, and "1F" passes
  // only with ForceHex. One sign is skipped, so "-12" is a number and "--1" is not. With
  // StopAtSpace "12 ab" is judged by "12" alone. Empty text counts as a number.
  const NUMBER_CASE cases[] = {
      {u"0x1F", false, false, false, true},  {u"00x1F", false, false, false, true},
      {u"12", false, false, false, true},    {u"x1F", false, false, false, false},
      {u"1x2", false, false, false, false},  {u"0X1f", false, false, false, true},
      {u"-12", false, false, false, true},   {u"1F", false, false, false, false},
      {u"1F", true, false, false, true},     {u"", false, false, false, true},
      {u"12 ab", false, true, false, true},  {u"12 34", false, false, false, false},
      {u"12:30", false, false, true, true},  {u"12:30", false, false, false, false},
      {u"--1", false, false, false, false},
  };
  for (const NUMBER_CASE& row : cases) {
    EXPECT_EQ(IsNumberText(row.Text, row.ForceHex, row.StopAtSpace, row.Time), row.Number)
        << Text(row.Text) << " hex " << row.ForceHex << " space " << row.StopAtSpace << " time " << row.Time;
  }
}

TEST(NumberText, FlagsAreSignedWordsUnlessTheyAreNumbers) {
  struct FLAG_CASE {
    const char16_t* Text;
    bool Numbers;
    bool Time;
    bool Flag;
  };
  // Numbers exempts '-' and '+' words but not '/', so "/5" stays a flag. A colon needs Time as
  // well: "-1:2" is a flag with Numbers alone and a value with both.
  const FLAG_CASE cases[] = {
      {u"-d", false, false, true},     {u"/d", true, false, true},      {u"+d", true, false, true},
      {u"-5", false, false, true},     {u"-5", true, false, false},     {u"+0x10", true, false, false},
      {u"/5", true, false, true},      {u"-1:2", true, false, true},    {u"-1:2", true, true, false},
      {u"Image", false, false, false},
  };
  for (const FLAG_CASE& row : cases) {
    EXPECT_EQ(LooksLikeFlag(row.Text, row.Numbers, row.Time), row.Flag)
        << Text(row.Text) << " numbers " << row.Numbers << " time " << row.Time;
  }
}

class AppendGrowTest : public ShellTest {};

// Starts from a null string with size 0 and lets AppendGrow allocate. A count of 0 means the whole
// source, as the repeated "ab" shows.
TEST_F(AppendGrowTest, GrowsInStepsAndKeepsWhatWasThere) {
  CHAR16* text = nullptr;
  UINTN size = 0;
  // An empty source still makes a terminated string (the step never shrinks to nothing).
  ASSERT_NE(AppendGrow(&text, &size, u"", 0), nullptr);
  EXPECT_EQ(Text(text), "");
  EXPECT_GE(size, sizeof(CHAR16));
  for (int round = 0; round < 50; ++round) {
    ASSERT_NE(AppendGrow(&text, &size, u"ab", 0), nullptr);
    // The size is in bytes and must cover the terminator: after the first "ab" it is at least 2 *
    // 2 + 2 = 6. The bound of 1000 is well above the 100 characters reached at the end.
    ASSERT_GE(size, host::BoundedLength(text, 1000) * sizeof(CHAR16) + sizeof(CHAR16));
  }
  std::string expected;
  for (int round = 0; round < 50; ++round) expected += "ab";
  EXPECT_EQ(Text(text), expected);
  // A null source appends nothing and returns the string as it stands.
  EXPECT_EQ(AppendGrow(&text, &size, nullptr, 0), text);
  PoolFree(text);
}

TEST_F(AppendGrowTest, CountLimitsTheCopyAndNoSizeMeansExact) {
  CHAR16* text = nullptr;
  // The count of 3 takes "abc" from the source. With no size pointer there is nowhere to record
  // spare room, so each call allocates just what it needs.
  ASSERT_NE(AppendGrow(&text, nullptr, u"abcdef", 3), nullptr);
  ASSERT_NE(AppendGrow(&text, nullptr, u"XY", 0), nullptr);
  EXPECT_EQ(Text(text), "abcXY");
  const auto& live = Host().Memory().LivePool();
  // Fatal, because the lookup in the next line needs the entry to exist.
  ASSERT_EQ(live.count(text), 1u);
  // "abcXY" is five characters and a terminator, so 12 bytes with no slack.
  EXPECT_EQ(live.at(text).Size, 6 * sizeof(CHAR16));
  PoolFree(text);
}

TEST_F(AppendGrowTest, FailedGrowthFreesTheOldString) {
  CHAR16* text = nullptr;
  UINTN size = 0;
  ASSERT_NE(AppendGrow(&text, &size, u"abc", 0), nullptr);
  size_t liveBefore = Host().Memory().LivePool().size();
  Host().FailAllocation(1);
  // The source has 40 characters, enough to force a new allocation, and that is the one set to
  // fail.
  EXPECT_EQ(AppendGrow(&text, &size, u"a much longer text than the buffer holds", 0), nullptr);
  Host().ClearAllocationFailures();
  // The caller's pointer is cleared along with the size, so it cannot free the old string a second
  // time.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(size, 0u);
  // One block fewer than before: AppendGrow released "abc" itself, which is why this test has no
  // PoolFree.
  EXPECT_EQ(Host().Memory().LivePool().size(), liveBefore - 1);
}

}  // namespace
