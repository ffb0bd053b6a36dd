// The check-list parser: flags, values, page break, unknown flags, escapes,
// repeated flags, numbers and times, and allocation failures.
#include <optional>

#include "lib/base/Alloc.h"
#include "platform/bootdevices/Shell.h"
#include "shell/ShellLib.h"
#include "tests/bootfiles/BootFilesFixture.h"

namespace {

// The type of an entry decides which words its flag takes: none for a plain flag, one for a value,
// up to two for a double value, all up to the next flag for a max value, and the rest of the same
// word for a start flag, as in -ofoo. The entry with a null name ends the list.
const SHELL_PARAM_ITEM kCheckList[] = {
    {u"-f", PARAM_VALUE},        {u"-d", PARAM_VALUE},      {u"-c", PARAM_VALUE}, {u"-a", PARAM_VALUE},
    {u"-t", PARAM_TIME_VALUE},   {u"-x", PARAM_FLAG},       {u"-o", PARAM_START}, {u"-p", PARAM_DOUBLE_VALUE},
    {u"-m", PARAM_MAX_VALUE},    {nullptr, PARAM_END},
};

// A flag the parsed package must contain. The empty optional expects a null value from
// ArgListGetValue, which differs from the flag being absent.
struct Lookup {
  std::u16string Flag;
  std::optional<std::u16string> Value;  // nullopt: flag present without value
};

// One parse and what it must give. Problem is compared only when the parse fails; Positional,
// Flags and Absent only when it succeeds, so failing cases leave them empty.
struct ParseCase {
  const char *Name;
  std::vector<std::u16string> Words;
  // Lets a word such as -5 be the value of the flag before it; otherwise its dash makes it a flag,
  // and an unknown one.
  bool NumbersAsValues;
  EFI_STATUS Status;
  std::u16string Problem;                 // for EFI_VOLUME_CORRUPTED
  std::vector<std::u16string> Positional; // including the application name
  std::vector<Lookup> Flags;
  std::vector<std::u16string> Absent;     // flags that must not be found
};

// Makes a null string comparable and printable, since building a u16string from null is not
// allowed.
std::u16string Text(const CHAR16 *S) { return S ? std::u16string(S) : u"<none>"; }

class ShellCommandLineTest : public BootFilesTest {
 protected:
  // Argv points into the strings of Storage, and both are members so that the pointers outlive the
  // call. They hold until the next Parse, which replaces both.
  EFI_STATUS Parse(const std::vector<std::u16string> &Words, LIST_ENTRY **Package, CHAR16 **Problem, bool AutoPageBreak = true,
                   bool Numbers = false) {
    Storage = Words;
    Argv.clear();
    for (auto &W : Storage) Argv.push_back(const_cast<CHAR16 *>(W.c_str()));
    return ArgListParseWords(kCheckList, Argv.data(), Argv.size(), Package, Problem, AutoPageBreak, Numbers);
  }
  std::vector<std::u16string> Storage;
  std::vector<CHAR16 *> Argv;
};

// The number cases turn on single characters: -0x1F passes because its x follows a zero, while -x1
// does not, and the colon in -12:30 is accepted only after the time flag -t. Values of several
// words are joined with one space, so "-p 1 2 k" stores "1 2" and leaves k positional. The switch
// -b takes no value, so the word after it is positional as well.
const ParseCase kCases[] = {
    {"positional words, the name first", {u"app", u"kernel"}, false, EFI_SUCCESS, u"", {u"app", u"kernel"}, {}, {u"-f"}},
    {"value flag as the last word keeps no value", {u"app", u"k", u"-c"}, false, EFI_SUCCESS, u"", {u"app", u"k"}, {{u"-c", std::nullopt}}, {}},
    {"value flag followed by a flag keeps no value", {u"app", u"-d", u"-f", u"initrd"}, false, EFI_SUCCESS, u"", {u"app"},
     {{u"-d", std::nullopt}, {u"-f", u"initrd"}}, {}},
    {"value beginning with - is an unknown flag", {u"app", u"-f", u"-5"}, false, EFI_VOLUME_CORRUPTED, u"-5", {}, {}, {}},
    {"value beginning with / is an unknown flag", {u"app", u"-f", u"/x"}, false, EFI_VOLUME_CORRUPTED, u"/x", {}, {}, {}},
    {"value beginning with + is an unknown flag", {u"app", u"-f", u"+x"}, false, EFI_VOLUME_CORRUPTED, u"+x", {}, {}, {}},
    {"numbers as values", {u"app", u"-f", u"-5"}, true, EFI_SUCCESS, u"", {u"app"}, {{u"-f", u"-5"}}, {}},
    {"hexadecimal number as value", {u"app", u"-f", u"-0x1F"}, true, EFI_SUCCESS, u"", {u"app"}, {{u"-f", u"-0x1F"}}, {}},
    {"x not after a zero is no number", {u"app", u"-f", u"-x1"}, true, EFI_VOLUME_CORRUPTED, u"-x1", {}, {}, {}},
    {"a lone dash is a number", {u"app", u"-f", u"-"}, true, EFI_SUCCESS, u"", {u"app"}, {{u"-f", u"-"}}, {}},
    {"time value after a time flag", {u"app", u"-t", u"-12:30"}, true, EFI_SUCCESS, u"", {u"app"}, {{u"-t", u"-12:30"}}, {}},
    {"time value after a plain value flag", {u"app", u"-f", u"-12:30"}, true, EFI_VOLUME_CORRUPTED, u"-12:30", {}, {}, {}},
    {"unknown flag", {u"app", u"k", u"-q"}, false, EFI_VOLUME_CORRUPTED, u"-q", {}, {}, {}},
    {"-b and -? always accepted", {u"app", u"-b", u"file", u"-?"}, false, EFI_SUCCESS, u"", {u"app", u"file"},
     {{u"-b", std::nullopt}, {u"-?", std::nullopt}}, {}},
    {"-B is not the page-break switch", {u"app", u"-B"}, false, EFI_VOLUME_CORRUPTED, u"-B", {}, {}, {}},
    {"flags match regardless of case", {u"app", u"-F", u"initrd", u"-X"}, false, EFI_SUCCESS, u"", {u"app"},
     {{u"-f", u"initrd"}, {u"-x", std::nullopt}}, {}},
    {"^ before - + / is dropped", {u"app", u"^-x", u"^+y", u"^/z"}, false, EFI_SUCCESS, u"", {u"app", u"-x", u"+y", u"/z"}, {}, {u"-x"}},
    {"^ before anything else stays", {u"app", u"^a", u"^"}, false, EFI_SUCCESS, u"", {u"app", u"^a", u"^"}, {}, {}},
    {"a flag given twice: the later value", {u"app", u"-f", u"one", u"-f", u"two"}, false, EFI_SUCCESS, u"", {u"app"}, {{u"-f", u"two"}}, {}},
    {"double value", {u"app", u"-p", u"1", u"2", u"k"}, false, EFI_SUCCESS, u"", {u"app", u"k"}, {{u"-p", u"1 2"}}, {}},
    {"double value cut short by a flag", {u"app", u"-p", u"1", u"-x"}, false, EFI_SUCCESS, u"", {u"app"}, {{u"-p", u"1"}, {u"-x", std::nullopt}}, {}},
    {"max value takes every non-flag word", {u"app", u"-m", u"a", u"b", u"c"}, false, EFI_SUCCESS, u"", {u"app"}, {{u"-m", u"a b c"}}, {}},
    {"max value ends at a check-list flag", {u"app", u"-m", u"a", u"-x", u"b"}, false, EFI_SUCCESS, u"", {u"app", u"b"},
     {{u"-m", u"a"}, {u"-x", std::nullopt}}, {}},
    {"prefix flag carries its value", {u"app", u"-ofoo"}, false, EFI_SUCCESS, u"", {u"app"}, {{u"-o", u"foo"}}, {}},
    {"prefix flag without regard to case", {u"app", u"-OBar"}, false, EFI_SUCCESS, u"", {u"app"}, {{u"-o", u"Bar"}}, {}},
    {"quotes are the shell's business", {u"app", u"-c", u"\"console=ttyAMA0", u"root=/dev/vda\""}, false, EFI_SUCCESS, u"",
     {u"app", u"root=/dev/vda\""}, {{u"-c", u"\"console=ttyAMA0"}}, {}},
};

TEST_F(ShellCommandLineTest, ParsesTheCheckList) {
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Name);
    // Both results start as non-null junk, so the null checks below prove that the parser wrote
    // them rather than left them alone.
    LIST_ENTRY *Package = reinterpret_cast<LIST_ENTRY *>(1);
    CHAR16 *Problem = reinterpret_cast<CHAR16 *>(1);
    // Automatic page break is off because one case contains -b and this test installs no shell
    // whose mode could change.
    EFI_STATUS Status = Parse(C.Words, &Package, &Problem, false, C.NumbersAsValues);
    ASSERT_EQ(Status, C.Status);
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Package, nullptr);
      ASSERT_NE(Problem, nullptr);
      EXPECT_EQ(Text(Problem), C.Problem);
      // The problem text is the caller's to free; left allocated, it would show up in the leak
      // check after the loop.
      FreePool(Problem);
      continue;
    }
    EXPECT_EQ(Problem, nullptr);
    ASSERT_NE(Package, nullptr);
    // Counts the words that belong to no flag, the application name included.
    EXPECT_EQ(ArgListGetCount(Package), C.Positional.size());
    for (size_t I = 0; I < C.Positional.size(); I++) EXPECT_EQ(Text(ArgListGetRawValue(Package, I)), C.Positional[I]) << I;
    // The index just past the last word must give null, not a flag's value.
    EXPECT_EQ(ArgListGetRawValue(Package, C.Positional.size()), nullptr);
    for (const auto &F : C.Flags) {
      EXPECT_TRUE(ArgListGetFlag(Package, F.Flag.c_str())) << host::ToUtf8(F.Flag);
      EXPECT_EQ(Text(ArgListGetValue(Package, F.Flag.c_str())), F.Value ? *F.Value : u"<none>") << host::ToUtf8(F.Flag);
    }
    // For "^-x" this shows that the unescaped word -x stays positional and does not also count as
    // the flag.
    for (const auto &F : C.Absent) EXPECT_FALSE(ArgListGetFlag(Package, F.c_str())) << host::ToUtf8(F);
    ArgListFree(Package);
  }
  EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
}

TEST_F(ShellCommandLineTest, NoWordsGiveNoPackage) {
  LIST_ENTRY *Package = reinterpret_cast<LIST_ENTRY *>(1);
  // Success does not promise a package: with no words the result is null, so callers must be ready
  // to pass null to the lookups and to ArgListFree.
  EXPECT_EQ(ArgListParseWords(kCheckList, nullptr, 0, &Package, nullptr, TRUE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Package, nullptr);
  // Lookups on a missing package or with a missing text.
  EXPECT_FALSE(ArgListGetFlag(nullptr, u"-f"));
  EXPECT_EQ(ArgListGetValue(nullptr, u"-f"), nullptr);
  EXPECT_EQ(ArgListGetRawValue(nullptr, 0), nullptr);
  EXPECT_EQ(ArgListGetCount(nullptr), 0u);
  ArgListFree(nullptr);
}

TEST_F(ShellCommandLineTest, MissingWordsAreSkippedAndFlagsHaveNoPosition) {
  std::u16string App = u"app", Kernel = u"kernel", Flag = u"-x";
  // Of the four words, the null one is skipped and -x is a flag, which leaves two positional words
  // and puts kernel at index 1.
  CHAR16 *Words[] = {App.data(), nullptr, Flag.data(), Kernel.data()};
  LIST_ENTRY *Package = nullptr;
  ASSERT_EQ(ArgListParseWords(kCheckList, Words, 4, &Package, nullptr, TRUE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(ArgListGetCount(Package), 2u);
  EXPECT_EQ(Text(ArgListGetRawValue(Package, 1)), u"kernel");
  // A flag's position is all ones, yet asking for that position finds nothing.
  EXPECT_EQ(ArgListGetRawValue(Package, ~UINTN(0)), nullptr);
  EXPECT_FALSE(ArgListGetFlag(Package, nullptr));
  ArgListFree(Package);
}

TEST_F(ShellCommandLineTest, UnknownFlagWithoutProblemArgument) {
  LIST_ENTRY *Package = nullptr;
  // The problem argument is optional; with null the parse still reports the error, and the leak
  // check shows that no copy of the text is left behind.
  EXPECT_EQ(Parse({u"app", u"-zz"}, &Package, nullptr), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Package, nullptr);
  EXPECT_TRUE(Leaks().empty());
}

TEST_F(ShellCommandLineTest, PageBreakOnlyWhenAsked) {
  host::InstallShell(P, P.TestImageHandle(), {u"app"});
  // The shell is installed before the library starts, and the destructor at the end pairs with
  // this start.
  ASSERT_EQ(ShellLibStart(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
  LIST_ENTRY *Package = nullptr;
  // With automatic page break off, -b is still accepted as a flag but leaves the shell's mode
  // alone.
  ASSERT_EQ(Parse({u"app", u"-b"}, &Package, nullptr, false), EFI_SUCCESS);
  ArgListFree(Package);
  EXPECT_FALSE(host::ShellPageBreak());
  ASSERT_EQ(Parse({u"app", u"k"}, &Package, nullptr, true), EFI_SUCCESS);
  ArgListFree(Package);
  EXPECT_FALSE(host::ShellPageBreak());
  ASSERT_EQ(Parse({u"app", u"-b", u"k"}, &Package, nullptr, true), EFI_SUCCESS);
  ArgListFree(Package);
  EXPECT_TRUE(host::ShellPageBreak());
  SetPageBreakMode(FALSE);
  EXPECT_FALSE(host::ShellPageBreak());
  // Only the third parse had both -b and the automatic switch. The count would also reveal an
  // enabling that was undone before the mode was checked.
  EXPECT_EQ(host::ShellPageBreakEnables(), 1u);
  ShellLibDestructor(P.TestImageHandle(), P.SystemTable());
}

// Every allocation of a parse may fail: the parse then reports
// EFI_OUT_OF_RESOURCES, hands out nothing and keeps nothing.
TEST_F(ShellCommandLineTest, AllocationFailuresLeaveNothing) {
  // Uses a value, a double value, a max value, a prefix flag and a positional word before the
  // unknown -q, so failures can strike while each kind is being stored. Since -q comes last, even
  // a parse with enough memory ends in an error, and no round yields a package.
  std::vector<std::u16string> Words = {u"app", u"-f", u"a", u"-p", u"1", u"2", u"-m", u"x", u"y", u"-OFoo", u"k", u"-q"};
  bool SawSuccessfulEnd = false;
  // Each round moves the injected failure one allocation further, until a parse finishes without
  // meeting it. The limit of 200 keeps the loop from running forever.
  for (uint64_t N = 1; N < 200 && !SawSuccessfulEnd; N++) {
    SCOPED_TRACE(N);
    P.FailAllocation(N);
    LIST_ENTRY *Package = nullptr;
    CHAR16 *Problem = nullptr;
    EFI_STATUS Status = Parse(Words, &Package, &Problem, false, false);
    // Faults are cleared before the checks so that a failure not yet used up cannot hit later
    // allocations.
    P.ClearFaults();
    EXPECT_EQ(Package, nullptr);
    // This status means the parse reached -q and also had the memory to copy it for the caller.
    if (Status == EFI_VOLUME_CORRUPTED) {
      ASSERT_NE(Problem, nullptr);
      EXPECT_EQ(Text(Problem), u"-q");
      FreePool(Problem);
      SawSuccessfulEnd = true;
    } else {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(Problem, nullptr);
    }
    EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
  }
  // Fails if the loop stopped at its limit, in which case later allocations would have gone
  // untested.
  EXPECT_TRUE(SawSuccessfulEnd);
}

}  // namespace
