// Both argument grammars of the boot application, run through the
// application image on the host platform: every message, the usage text,
// and the final status report.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "apps/vesperine-host/VesperineHarness.h"
#include "platform/hii/Hii.h"

namespace {

// getline drops each newline and CR LF goes back on, as the console writes it. A file that cannot
// be opened gives an empty text, which is why the exact test asserts that it is not empty.
std::string UsageText() {
  std::ifstream In(std::string(VESPERINE_TEST_DIR) + "/UsageText.txt");
  std::string Text, Line;
  while (std::getline(In, Line)) Text += Line + "\r\n";
  return Text;
}

std::string BootError(const std::string &Status) { return "Linux boot loader error - " + Status + ".\r\n"; }

host::VesperineRunResult RunOptions(const std::u16string &Options) {
  host::VesperineRunOptions O;
  O.LoadOptions = Options;
  return host::RunVesperine(O);
}

host::VesperineRunResult RunShell(const std::vector<std::u16string> &Words) {
  host::VesperineRunOptions O;
  O.ShellMode = true;
  O.Words = Words;
  return host::RunVesperine(O);
}

// The front() calls run only when their check has failed, so an empty list is never asked for its
// first element.
void ExpectClean(const host::VesperineRunResult &R) {
  EXPECT_TRUE(R.Leaks.empty()) << R.Leaks.front();
  EXPECT_TRUE(R.Pages.empty()) << R.Pages.front();
  EXPECT_TRUE(R.Violations.empty()) << R.Violations.front();
  EXPECT_EQ(host::HiiPackageListCount(), 0u) << "the string package stays registered";
}

TEST(VesperineUsage, TextIsExact) {
  std::string Usage = UsageText();
  ASSERT_FALSE(Usage.empty());
  auto R = RunOptions(u"");
  ASSERT_TRUE(R.Loaded) << R.LoadError;
  EXPECT_FALSE(R.Jumped);
  EXPECT_EQ(R.Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(R.Console, Usage + BootError("Invalid Parameter"));
  // 46 lines, with lines 10 and 11 holding the broken web address.
  EXPECT_NE(Usage.find("\r\nimages containing or not an 'EFI Boot Stub' (see https://www.kernel.org/doc/\r\n"
                       "Documentation/efi-stub.txt for more information).\r\n"),
            std::string::npos);
  ExpectClean(R);
}

// Shared by both grammars: Options is the raw load option text for the one and a line that Words
// splits for the other. Name becomes part of the test's name, so it holds letters and digits only.
struct GrammarCase {
  const char *Name;
  std::u16string Options;
  std::string Console;  // what precedes the final report ("usage" for the usage text)
  EFI_STATUS Status;
};

// GoogleTest finds this overload through the argument's type and prints the case's name instead of
// its raw bytes.
void PrintTo(const GrammarCase &C, std::ostream *Os) { *Os << C.Name; }

class BootManagerGrammar : public testing::TestWithParam<GrammarCase> {};

// The run ends without a boot, with the message and status C names.
void ExpectNoBoot(const GrammarCase &C, const host::VesperineRunResult &R) {
  // An ASSERT in a helper leaves the helper only; the callers do nothing afterwards, so that is
  // enough here.
  ASSERT_TRUE(R.Loaded) << R.LoadError;
  EXPECT_FALSE(R.Jumped);
  EXPECT_EQ(R.Status, C.Status);
  std::string Expected = (C.Console == "usage" ? UsageText() : C.Console) + BootError(host::StatusText(C.Status));
  EXPECT_EQ(R.Console, Expected);
  ExpectClean(R);
}

TEST_P(BootManagerGrammar, MessageAndStatus) { ExpectNoBoot(GetParam(), RunOptions(GetParam().Options)); }

// "k" is a file path without a device: no loader takes it.
const std::string kNoKernel = "ERROR: Did not find Linux kernel (Unsupported).\r\n";

// A bad flag is reported by its first two characters: xyz gives 'xy', -fx gives '-f'. An empty
// Console means that only the final report is printed. Rows that expect kNoKernel got through the
// parser and failed at loading; 4294967295 is 0xFFFFFFFF, so that row goes this way while 2272
// ends without a kernel message.
INSTANTIATE_TEST_SUITE_P(
    Options, BootManagerGrammar,
    testing::Values(GrammarCase{"OnlyBlanks", u"    ", "usage", EFI_INVALID_PARAMETER},
                    GrammarCase{"FlagFirst", u"-f initrd", "Path to the Linux kernel not defined.\r\n", EFI_NOT_FOUND},
                    GrammarCase{"NotAFlag", u"k xyz", "Invalid flag or flag value 'xy'.\r\n", EFI_INVALID_PARAMETER},
                    GrammarCase{"SingleCharacter", u"k x -f", "Invalid flag or flag value 'x'.\r\n", EFI_INVALID_PARAMETER},
                    GrammarCase{"LongFlag", u"k -fx y", "Invalid flag or flag value '-f'.\r\n", EFI_INVALID_PARAMETER},
                    GrammarCase{"PageBreakFlag", u"k -b fdt.dtb", "Invalid flag or flag value '-b'.\r\n", EFI_INVALID_PARAMETER},
                    GrammarCase{"UnknownFlag", u"k -e x", "Invalid flag or flag value '-e'.\r\n", EFI_INVALID_PARAMETER},
                    GrammarCase{"CaseSensitive", u"k -F x", "Invalid flag or flag value '-F'.\r\n", EFI_INVALID_PARAMETER},
                    GrammarCase{"MissingValue", u"k -f", "Missing value for flag '-f'\r\n", EFI_INVALID_PARAMETER},
                    GrammarCase{"FlagAsValue", u"k -c -d", "Missing value for flag '-c'\r\n", EFI_INVALID_PARAMETER},
                    GrammarCase{"AtagThenFdt", u"k -a 1 -d x", "The Linux Kernel can not have both ATAG and FDT support.\r\n",
                                EFI_INVALID_PARAMETER},
                    GrammarCase{"FdtThenAtag", u"k -d x -a 1", "The Linux Kernel can not have both ATAG and FDT support.\r\n",
                                EFI_INVALID_PARAMETER},
                    GrammarCase{"AtagBoot", u"k -a 2272", "", EFI_UNSUPPORTED},
                    GrammarCase{"AtagWithoutDigits", u"k -a abc", "", EFI_UNSUPPORTED},
                    // All ones is the "no ATAG" value: a device-tree boot.
                    GrammarCase{"AtagAllOnes", u"k -a 4294967295", kNoKernel, EFI_UNSUPPORTED},
                    GrammarCase{"LeadingZerosAndBlanks", u"k -a \" 0042\"", "", EFI_UNSUPPORTED},
                    // An empty pair of quotes yields no token: parsing ends there.
                    GrammarCase{"EmptyQuotes", u"k \"\" -x", kNoKernel, EFI_UNSUPPORTED},
                    GrammarCase{"LaterFlagWins", u"k -f a -f b -c one -c two", kNoKernel, EFI_UNSUPPORTED},
                    GrammarCase{"NotADevicePath", u"VenHw(zz)/Image", "", EFI_INVALID_PARAMETER}),
    [](const testing::TestParamInfo<GrammarCase> &I) { return std::string(I.param.Name); });

// A suite of its own because the same words can end differently here: ATAG with FDT gives
// EFI_OUT_OF_RESOURCES instead of EFI_INVALID_PARAMETER, and -A is taken as -a.
class ShellGrammar : public testing::TestWithParam<GrammarCase> {};

// Splits at blanks only and gives quotes no meaning. A run of blanks adds no empty word, and an
// empty line gives an empty list, the case with no arguments.
std::vector<std::u16string> Words(const std::u16string &Line) {
  std::vector<std::u16string> W;
  std::u16string Word;
  for (char16_t C : Line) {
    if (C == u' ') {
      if (!Word.empty()) W.push_back(Word);
      Word.clear();
    } else {
      Word.push_back(C);
    }
  }
  // The last word has no blank behind it, so the loop has not stored it yet.
  if (!Word.empty()) W.push_back(Word);
  return W;
}

TEST_P(ShellGrammar, MessageAndStatus) { ExpectNoBoot(GetParam(), RunShell(Words(GetParam().Options))); }

// A flag without its value is no error in this grammar: -c at the end and -d before -f both go on
// to the kernel load, where load options would be refused with a missing value.
INSTANTIATE_TEST_SUITE_P(
    Words, ShellGrammar,
    testing::Values(GrammarCase{"OnlyTheName", u"", "usage", EFI_INVALID_PARAMETER},
                    // "-b" is the shell's page-break switch: the file becomes a third positional word.
                    GrammarCase{"PageBreakFlag", u"k -b fdt.dtb", "usage", EFI_INVALID_PARAMETER},
                    GrammarCase{"UnknownFlag", u"k -x", "Invalid parameter : '-x'\r\n", EFI_VOLUME_CORRUPTED},
                    GrammarCase{"AtagAndFdt", u"k -a 1 -d x", "The Linux Kernel can not have both ATAG and FDT support.\r\n",
                                EFI_OUT_OF_RESOURCES},
                    GrammarCase{"CaseInsensitive", u"k -A 5", "", EFI_UNSUPPORTED},
                    GrammarCase{"CommandLineLast", u"k -c", kNoKernel, EFI_UNSUPPORTED},
                    GrammarCase{"FdtWithoutValue", u"k -d -f initrd", kNoKernel, EFI_UNSUPPORTED}),
    [](const testing::TestParamInfo<GrammarCase> &I) { return std::string(I.param.Name); });

TEST(VesperineMessages, CutAtSeventyNineCharacters) {
  std::u16string Long = u"-" + std::u16string(120, u'z');
  auto R = RunShell({u"k", Long});
  ASSERT_TRUE(R.Loaded) << R.LoadError;
  std::string Full = "Invalid parameter : '" + host::ToUtf8(Long) + "'\r\n";
  // The text before the word takes 21 characters, so 58 of its 121 remain. The closing quote and
  // the line end are cut too, and the final report follows on the same line.
  EXPECT_EQ(R.Console, Full.substr(0, 79) + BootError("Volume Corrupt"));
}

TEST(VesperineMessages, LoadOptionsWithoutTerminator) {
  // The boot option's bytes end right after "-f": the text stops there and
  // nothing beyond the options is read.
  host::VesperineRunOptions O;
  // Passes bytes instead of a string: these four are two UTF-16 characters with no zero after
  // them.
  O.UseRawLoadOptions = true;
  O.RawLoadOptions = {'-', 0, 'f', 0};
  auto R = host::RunVesperine(O);
  EXPECT_EQ(R.Console, "Path to the Linux kernel not defined.\r\n" + BootError("Not Found"));
  // A single byte holds no character: no options at all.
  O.RawLoadOptions = {'k'};
  R = host::RunVesperine(O);
  EXPECT_EQ(R.Console, UsageText() + BootError("Invalid Parameter"));
  ExpectClean(R);
}

}  // namespace

namespace {

// Random load options from the grammar's own pieces: every run ends with a
// status, and whatever the parser held is released.
TEST(VesperineMessages, RandomLoadOptionsEndCleanly) {
  // The modulus 13 below is the number of pieces here; change both together.
  const std::u16string Pieces[] = {u"k", u"-a", u"-c", u"-d", u"-f", u"-b", u"x", u"\"", u"^", u" ", u"1", u"-", u"\"a b\""};
  // A fixed seed gives the same 300 option strings on every run, so a failure can be repeated.
  uint32_t Seed = 99;
  for (int Round = 0; Round < 300; Round++) {
    std::u16string Options;
    for (unsigned N = 1 + Seed % 9; N != 0; N--) {
      // The unsigned product wraps, which is well defined. Piece and blank come from higher bits
      // because the low bits of such a generator repeat after a few steps.
      Seed = Seed * 1103515245u + 12345u;
      Options += Pieces[(Seed >> 16) % 13];
      if ((Seed >> 8) % 2) Options += u" ";
    }
    // One more step, so that the next round's length comes from a number not yet used for a piece.
    Seed = Seed * 1103515245u + 12345u;
    auto R = RunOptions(Options);
    ASSERT_TRUE(R.Loaded);
    EXPECT_FALSE(R.Jumped) << host::ToUtf8(Options);
    EXPECT_TRUE(EFI_ERROR(R.Status)) << host::ToUtf8(Options);
    EXPECT_NE(R.Console.find("Linux boot loader error - "), std::string::npos) << host::ToUtf8(Options);
    EXPECT_TRUE(R.Leaks.empty()) << host::ToUtf8(Options) << ": " << R.Leaks.front();
    EXPECT_TRUE(R.Violations.empty()) << host::ToUtf8(Options) << ": " << R.Violations.front();
  }
}

}  // namespace
