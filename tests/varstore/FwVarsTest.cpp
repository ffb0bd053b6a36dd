// fw-vars on store files: what the platform writes it lists and shows, what
// it writes the platform loads, the IPv4 record decoded field by field
// (damaged ones included), and every refusal with its exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/varstore/FwVars.h"
#include "apps/varstore/Ip4Record.h"
#include "lib/uefi/Protocol/Ip4Config2.h"
#include "platform/core/Platform.h"

namespace {

// Prints as 8BE4DF61-93CA-11D2-AA0D-00E098032B8C, the text the tool is given and prints back. It
// is not const because the UEFI variable calls take a plain pointer.
EFI_GUID Vendor = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

struct Result {
  int Exit;
  std::string Out, Err;
};

// Each test starts with no store file, which the first two refusals rely on.
class FwVarsTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too. Removing a file that does not exist only returns an error,
  // which is ignored here.
  void TearDown() override {
    std::remove(Store.c_str());
    std::remove((Store + ".new").c_str());
  }
  // Puts the store path in front, so callers begin with the command word.
  Result Run(std::vector<std::string> Args) {
    Args.insert(Args.begin(), Store);
    Result R;
    R.Exit = fwvars::Run(Args, R.Out, R.Err);
    return R;
  }
  std::string Bytes() {
    std::ifstream In(Store, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  }
  std::string Store = "/tmp/fw-vars-" + std::to_string(getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".vars";
};

TEST_F(FwVarsTest, ListsAndShowsWhatThePlatformStored) {
  {
    // The platform lives only in this block, so it is gone before the tool opens the same file.
    host::PlatformConfig C;
    C.VariableFile = Store;
    host::Platform P(C);
    UINT8 Data[20];
    for (int I = 0; I < 20; I++) Data[I] = UINT8('A' + I);
    ASSERT_EQ(P.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(u"Boot0001"), &Vendor,
                                               kNvBs | EFI_VARIABLE_RUNTIME_ACCESS, sizeof Data, Data),
              EFI_SUCCESS);
  }
  Result List = Run({"list"});
  EXPECT_EQ(List.Exit, 0) << List.Err;
  EXPECT_EQ(List.Out, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C NV+BS+RT     20 Boot0001\n1 variable\n");
  Result Show = Run({"show", "Boot0001"});
  EXPECT_EQ(Show.Exit, 0) << Show.Err;
  // DataSize is in hex (0x14 is 20) while the list prints it in decimal. The short row is padded
  // to keep the text column in line: 12 missing bytes of 3 characters, 2 for the dash and 2 before
  // the star make 40 blanks.
  EXPECT_EQ(Show.Out,
            "Variable NV+BS+RT '8BE4DF61-93CA-11D2-AA0D-00E098032B8C:Boot0001' DataSize = 0x14\n"
            "  00000000: 41 42 43 44 45 46 47 48 - 49 4A 4B 4C 4D 4E 4F 50  *ABCDEFGHIJKLMNOP*\n"
            "  00000010: 51 52 53 54" + std::string(40, ' ') + "*QRST*\n");
}

TEST_F(FwVarsTest, WhatItSetsThePlatformLoadsAndDeleteRemoves) {
  // Lower-case GUID and attributes are accepted, and colons and blanks between hex pairs are
  // skipped, which leaves the four bytes DE AD BE EF.
  ASSERT_EQ(Run({"set", "Kept", "8be4df61-93ca-11d2-aa0d-00e098032b8c", "nv+bs", "--hex", "de:ad be ef"}).Exit, 0);
  ASSERT_EQ(Run({"set", "Other", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "NV+BS", "--text", "x"}).Exit, 0);
  // Setting again replaces, it does not add.
  ASSERT_EQ(Run({"set", "Other", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "NV+BS", "--text", "yz"}).Exit, 0);
  {
    host::PlatformConfig C;
    C.VariableFile = Store;
    host::Platform P(C);
    EXPECT_EQ(P.VariableStoreError(), "");
    UINT8 Out[8];
    UINTN Size = sizeof Out;
    UINT32 Attributes = 0;
    ASSERT_EQ(P.RuntimeServices()->GetVariable(const_cast<CHAR16 *>(u"Kept"), &Vendor, &Attributes, &Size, Out),
              EFI_SUCCESS);
    EXPECT_EQ(Size, 4u);
    EXPECT_EQ(Attributes, kNvBs);
    EXPECT_EQ(memcmp(Out, "\xDE\xAD\xBE\xEF", 4), 0);
    // Size is capacity on the way in and length on the way out; after the first read it is 4, so
    // it has to be set back to 8.
    Size = sizeof Out;
    ASSERT_EQ(P.RuntimeServices()->GetVariable(const_cast<CHAR16 *>(u"Other"), &Vendor, nullptr, &Size, Out),
              EFI_SUCCESS);
    // Two bytes come back: the later set won, and --text stores no terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(Out), Size), "yz");
  }
  EXPECT_EQ(Run({"delete", "Kept"}).Exit, 0);
  Result List = Run({"list"});
  EXPECT_EQ(List.Out.find("Kept"), std::string::npos) << List.Out;
  EXPECT_NE(List.Out.find("Other"), std::string::npos) << List.Out;
}

// In this table exit code 2 goes with arguments that cannot be understood, and 1 with a
// well-formed request that fails on the store, the input file or the size.
TEST_F(FwVarsTest, RefusalsAndTheirExitCodes) {
  const std::string Guid = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
  const struct {
    std::vector<std::string> Args;
    int Exit;
    const char *Why;
  } Cases[] = {
      {{"list"}, 1, "no such variable store"},
      {{"delete", "Kept"}, 1, "no such variable store"},
      {{"set", "Kept", Guid, "bs", "--hex", "00"}, 2, "bad attributes"},      // not non-volatile
      {{"set", "Kept", Guid, "nv+bs+xx", "--hex", "00"}, 2, "bad attributes"},
      {{"set", "Kept", Guid, "nv+bs", "--hex", "0"}, 2, "bad hex data"},
      {{"set", "Kept", Guid, "nv+bs", "--hex", "zz"}, 2, "bad hex data"},
      {{"set", "Kept", Guid, "nv+bs", "--hex", ""}, 2, "no data"},
      {{"set", "Kept", "8BE4DF61-93CA-11D2-AA0D", "nv+bs", "--hex", "00"}, 2, "bad GUID"},
      {{"set", "", Guid, "nv+bs", "--hex", "00"}, 2, "bad variable name"},
      {{"set", "\xff\xfe", Guid, "nv+bs", "--hex", "00"}, 2, "bad variable name"},  // not UTF-8
      {{"set", "Kept", Guid, "nv+bs", "--file", "/nonexistent/data"}, 1, "/nonexistent/data"},
      {{"set", "Kept", Guid, "nv+bs", "--text", std::string(70000, 'x')}, 1, "too large"},
      {{"set", "Kept", Guid, "nv+bs"}, 2, "set needs"},
      {{"frob"}, 2, "unknown command"},
      {{}, 2, "a store FILE and a command"},
  };
  // The order matters: the list and delete rows need a store that does not exist yet.
  for (const auto &C : Cases) {
    std::vector<std::string> Args = C.Args;
    Result R;
    // Run would add the store path, so the case with no arguments at all calls the tool directly.
    if (Args.empty()) {
      R.Exit = fwvars::Run({}, R.Out, R.Err);
    } else {
      R = Run(Args);
    }
    EXPECT_EQ(R.Exit, C.Exit) << (Args.empty() ? "" : Args[0]) << ": " << R.Err;
    EXPECT_NE(R.Err.find(C.Why), std::string::npos) << R.Err;
  }
  // A name under two GUIDs needs its GUID to be deleted.
  ASSERT_EQ(Run({"set", "Twice", Guid, "nv+bs", "--hex", "01"}).Exit, 0);
  ASSERT_EQ(Run({"set", "Twice", "5B446ED1-E30B-4FAA-871A-3654ECA36080", "nv+bs", "--hex", "02"}).Exit, 0);
  Result Ambiguous = Run({"delete", "Twice"});
  EXPECT_EQ(Ambiguous.Exit, 1);
  EXPECT_NE(Ambiguous.Err.find("name the GUID"), std::string::npos) << Ambiguous.Err;
  EXPECT_EQ(Run({"delete", "Twice", Guid}).Exit, 0);
  EXPECT_NE(Run({"show", "Twice", Guid}).Exit, 0);

  // A damaged store is refused and left as it is: no edit writes over it.
  std::ofstream(Store, std::ios::binary | std::ios::trunc) << "HVARSTO1 damaged";
  // The temporary stream closes at the end of its statement, so the 16 damaged bytes are written
  // out before the tool runs.
  Result Damaged = Run({"set", "Kept", Guid, "nv+bs", "--hex", "00"});
  EXPECT_EQ(Damaged.Exit, 1);
  EXPECT_NE(Damaged.Err.find("not a variable store"), std::string::npos) << Damaged.Err;
  EXPECT_EQ(Bytes(), "HVARSTO1 damaged");
  // A folder is no store either.
  Result Folder;
  Folder.Exit = fwvars::Run({"/tmp", "list"}, Folder.Out, Folder.Err);
  EXPECT_EQ(Folder.Exit, 1);
  EXPECT_NE(Folder.Err.find("a folder"), std::string::npos) << Folder.Err;
}

// The IPv4 record: header, entries and items.
std::vector<uint8_t> Record(const std::vector<std::vector<uint8_t>> &Items, const std::vector<uint32_t> &Types,
                            bool FixSum = true) {
  // Layout: a 4-byte header (checksum, then count), 12 bytes per entry (offset at 0, size at 4,
  // type at 8), then the items' data. With four items the data begins at 4 + 48 = 52.
  std::vector<uint8_t> R(4 + 12 * Items.size());
  R[2] = uint8_t(Items.size());
  for (size_t I = 0; I < Items.size(); I++) {
    size_t Offset = R.size();
    R.insert(R.end(), Items[I].begin(), Items[I].end());
    // Taken after the insert, which may move the vector's storage and would leave an earlier
    // pointer dangling.
    uint8_t *E = &R[4 + 12 * I];
    E[0] = uint8_t(Offset);
    E[1] = uint8_t(Offset >> 8);
    uint32_t Size = uint32_t(Items[I].size());
    memcpy(E + 4, &Size, 4);
    memcpy(E + 8, &Types[I], 4);
  }
  if (FixSum) {
    uint32_t Sum = 0;
    // Sums the record as big-endian 16-bit words while the checksum bytes are still zero; an odd
    // last byte counts as a high byte. Carries are then folded back in.
    for (size_t I = 0; I < R.size(); I += 2) Sum += (uint32_t(R[I]) << 8) | (I + 1 < R.size() ? R[I + 1] : 0);
    while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
    // For one 4-byte policy item of zeros, type 1, the words are 0x0100, 0x1000, 0x0400 and
    // 0x0100: sum 0x1600, stored as E9 FF.
    uint16_t Check = uint16_t(~Sum);
    R[0] = uint8_t(Check >> 8);
    R[1] = uint8_t(Check);
  }
  return R;
}

TEST(Ip4RecordTest, DecodesEveryItemAndSaysWhatItCannotRead) {
  using Bytes = std::vector<uint8_t>;
  const Bytes Static = {0, 0, 0, 0}, Dhcp = {1, 0, 0, 0};
  const Bytes Manual = {192, 168, 10, 12, 255, 255, 255, 0}, Holes = {10, 0, 0, 5, 255, 0, 255, 0};
  const Bytes Two = {10, 0, 0, 8, 10, 0, 0, 9};
  // The row with 200 entries would need 4 + 200 * 12 = 2404 bytes, in a record of 4.
  const struct {
    Bytes Data;
    std::vector<const char *> Lines;
  } Cases[] = {
      {Record({Static, Manual, {192, 168, 10, 1}, Two}, {1, 2, 3, 4}),
       {"checksum 0x", "good, 4 entries", "policy static\n", "manual address 192.168.10.12/24\n",
        "gateway 192.168.10.1\n", "dns 10.0.0.8 10.0.0.9\n"}},
      {Record({Dhcp}, {1}), {"policy dhcp\n"}},
      {Record({Holes}, {2}), {"manual address 10.0.0.5 mask 255.0.255.0 (not contiguous)"}},
      {Record({Static}, {1}, false), {"BAD (the driver drops the record)"}},
      {Record({{1, 0, 0}}, {1}), {"with a bad size (3 bytes): the driver skips it"}},
      {Record({{10, 0, 0}}, {3}), {"with a bad size (3 bytes)"}},
      {Record({{1, 2}}, {9}), {"item of type 9 (unknown to this driver), 2 bytes"}},
      {{0, 0, 200, 0}, {"200 entries do not fit in the record: not read"}},
      {{0, 0}, {"too short (2 bytes)"}},
  };
  for (const auto &C : Cases) {
    std::string Text = fwvars::DecodeIp4Record(C.Data, "");
    for (const char *Line : C.Lines) {
      EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\n" << Text;
    }
  }
  // An entry whose data lies past the record's end.
  Bytes Outside = Record({Static}, {1});
  // Byte 4 is the low byte of the first entry's offset: 16 becomes 200 in a 20-byte record. The
  // checksum no longer matches either, yet the entries are still decoded.
  Outside[4] = 200;
  EXPECT_NE(fwvars::DecodeIp4Record(Outside, "").find("lie outside the record: skipped"), std::string::npos);

  EXPECT_TRUE(fwvars::IsIp4Record(gEfiIp4Config2ProtocolGuid, u"0251524C0001"));
  EXPECT_FALSE(fwvars::IsIp4Record(gEfiIp4Config2ProtocolGuid, u"0251524C000"));
  EXPECT_FALSE(fwvars::IsIp4Record(Vendor, u"0251524C0001"));
}

}  // namespace
