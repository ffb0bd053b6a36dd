/*
 * Compares the image C runtime, reached under Test_ names, with the host's C library or with fixed
 * results. Copies and number parsing run the same input through both and require equal output,
 * while fill, compare and search are checked against known offsets and signs. The last test looks
 * at the stack guard value and expects its failure handler to end the process.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Must be defined before Runtime.h is included, with the same prefix the runtime was built with,
// or the declared names would not link to it.
#define FW_RUNTIME_NAME(Name) Test_##Name
#include "lib/base/Runtime.h"

namespace {

TEST(Runtime, CopiesMatchTheHostOnEveryAlignmentAndOverlap) {
  std::mt19937 Random(3);
  // The furthest copy ends at 19 + 333 = 352, so 360 bytes hold it and leave 8 behind it where an
  // overrun shows up.
  std::vector<unsigned char> Init(360);
  for (auto &Byte : Init) {
    Byte = static_cast<unsigned char>(Random());
  }
  for (size_t From = 0; From < 20; From++) {
    for (size_t To = 0; To < 20; To++) {
      for (size_t Count : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 64, 100, 333}) {
        std::vector<unsigned char> Mine = Init, Host = Init;
        Test_memmove(Mine.data() + To, Mine.data() + From, Count);
        std::memmove(Host.data() + To, Host.data() + From, Count);
        ASSERT_EQ(Host, Mine) << From << " " << To << " " << Count;
        // memcpy is defined for disjoint ranges only. From 0, To 7, Count 7 qualifies; Count 8
        // does not. Without overlap the memmove result in Host is also the right answer for
        // memcpy.
        if (From + Count <= To || To + Count <= From) {
          Mine = Init;
          Test_memcpy(Mine.data() + To, Mine.data() + From, Count);
          ASSERT_EQ(Host, Mine);
        }
      }
    }
  }
}

TEST(Runtime, FillCompareAndSearch) {
  for (size_t Offset = 0; Offset < 9; Offset++) {
    for (size_t Count : {0, 5, 37, 100}) {
      // The last byte filled is at most 8 + 100 - 1 = 107, so there are untouched bytes after the
      // range to check as well as before it.
      std::vector<unsigned char> Buffer(128, 0x11);
      EXPECT_EQ(Buffer.data() + Offset, Test_memset(Buffer.data() + Offset, 0x1FE, Count));  // value taken as a byte
      for (size_t Index = 0; Index < Buffer.size(); Index++) {
        ASSERT_EQ((Index >= Offset && Index < Offset + Count) ? 0xFE : 0x11, Buffer[Index]) << Index;
      }
    }
  }
  EXPECT_EQ(0, Test_memcmp("abc", "abd", 2));
  EXPECT_LT(Test_memcmp("abc", "abd", 3), 0);
  EXPECT_GT(Test_memcmp("\xff", "\x01", 1), 0);  // bytes compare unsigned
  EXPECT_EQ(0, Test_memcmp(nullptr, nullptr, 0));
  const char *Text = "hello/world/x";
  EXPECT_EQ(Text + 5, Test_memchr(Text, '/', 13));
  // The first slash is at index 5, just outside the five bytes searched.
  EXPECT_EQ(nullptr, Test_memchr(Text, '/', 5));
  // A count of 14 takes in the terminator at index 13, which memchr treats like other bytes.
  EXPECT_EQ(Text + 13, Test_memchr(Text, '\0', 14));
  EXPECT_EQ(13u, Test_strlen(Text));
  EXPECT_EQ(4u, Test_strnlen(Text, 4));
  EXPECT_EQ(13u, Test_strnlen(Text, 100));
  EXPECT_EQ(Text + 5, Test_strchr(Text, '/'));
  EXPECT_EQ(Text + 11, Test_strrchr(Text, '/'));
  EXPECT_EQ(Text + 13, Test_strchr(Text, '\0'));
  EXPECT_EQ(Text + 13, Test_strrchr(Text, '\0'));
  EXPECT_EQ(nullptr, Test_strchr(Text, 'q'));
  EXPECT_EQ(nullptr, Test_strrchr(Text, 'q'));
}

TEST(Runtime, StrtoulMatchesTheHost) {
  // Covers blanks, signs, prefixes with and without digits, digits invalid for the base, and
  // values at and beyond the 64-bit limit. The host supplies the expected results, so none are
  // listed.
  const struct {
    const char *Text;
    int Base;
  } Cases[] = {
      {"0", 10},      {"  42xyz", 10}, {"-1", 10},          {"+7", 10},     {"0x1f", 16},       {"0x1f", 0},
      {"0X", 16},     {"0xg", 0},      {"017", 0},          {"019", 0},     {"z", 36},          {"Zz", 36},
      {"", 10},       {"   ", 10},     {"abc", 10},         {"101", 2},     {"2", 2},           {"\t\n 9", 10},
      {"18446744073709551615", 10},    {"18446744073709551616", 10},       {"99999999999999999999999", 10},
      {"ffffffffffffffff", 16},        {"-0x10", 0},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::string(C.Text) + " base " + std::to_string(C.Base));
    char *MineEnd = nullptr;
    char *HostEnd = nullptr;
    unsigned long Mine = Test_strtoul(C.Text, &MineEnd, C.Base);
    unsigned long Host = std::strtoul(C.Text, &HostEnd, C.Base);
    EXPECT_EQ(Host, Mine);
    // Offsets are compared so that a parser that gets the value right but stops at the wrong
    // character still fails; with no digits the end stays at the start of the text.
    EXPECT_EQ(HostEnd - C.Text, MineEnd - C.Text);
  }
  EXPECT_EQ(0ul, Test_strtoul("12", nullptr, 1));  // invalid base
  EXPECT_EQ(12ul, Test_strtoul("12", nullptr, 10));
}

TEST(Runtime, StackGuardHasAZeroByte) {
  UINTN Guard = Test___stack_chk_guard;
  bool ZeroByte = false;
  // Takes the guard one byte at a time. A string copy stops at a zero byte, so one that overruns a
  // buffer cannot write such a guard back whole.
  for (unsigned Shift = 0; Shift < sizeof(Guard) * 8; Shift += 8) {
    ZeroByte |= ((Guard >> Shift) & 0xFF) == 0;
  }
  EXPECT_TRUE(ZeroByte);
  // The call runs in a child process and must not return; the empty pattern accepts whatever it
  // prints.
  EXPECT_DEATH(Test___stack_chk_fail(), "");
}

}  // namespace
