// Variables (kept across a platform restart on the same file, robust
// against a corrupt file) and time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/Crc32.h"
#include "platform/core/Platform.h"

namespace {

EFI_GUID Vendor = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The services take names as non-const CHAR16 pointers, so literals need the cast.
CHAR16 *Name(const char16_t *N) { return const_cast<CHAR16 *>(N); }

// Only the unused name is wanted: mkstemp creates the file, and it is removed again so that a
// store starts with no file and mkdir can take the same name.
std::string TempFile() {
  char Path[] = "/tmp/platform-vars-XXXXXX";
  int Fd = mkstemp(Path);
  close(Fd);
  std::remove(Path);
  return Path;
}

TEST(VariablesTest, SetGetDeleteAndErrors) {
  host::Platform P;
  EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices();
  UINT8 Data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(Rt->SetVariable(Name(u"Config"), &Vendor, kNvBs, sizeof Data, Data), EFI_SUCCESS);
  UINT8 Out[8] = {};
  // Two bytes cannot hold the five stored, so the call must fail and report 5 in Size.
  UINTN Size = 2;
  UINT32 Attr = 0;
  EXPECT_EQ(Rt->GetVariable(Name(u"Config"), &Vendor, &Attr, &Size, Out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);
  // Size is both input and output, so it is set back to the room in Out before the next read.
  Size = sizeof Out;
  EXPECT_EQ(Rt->GetVariable(Name(u"Config"), &Vendor, &Attr, &Size, Out), EFI_SUCCESS);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(Attr, kNvBs);
  EXPECT_EQ(Out[4], 5);
  EXPECT_EQ(Rt->GetVariable(Name(u"Other"), &Vendor, &Attr, &Size, Out), EFI_NOT_FOUND);
  // Attributes of an existing variable cannot change.
  EXPECT_EQ(Rt->SetVariable(Name(u"Config"), &Vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, Data), EFI_INVALID_PARAMETER);
  // Refused on two grounds: the attributes differ from the stored ones, and UEFI does not allow
  // runtime access without boot service access.
  EXPECT_EQ(Rt->SetVariable(Name(u"Config"), &Vendor, EFI_VARIABLE_RUNTIME_ACCESS, 1, Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->SetVariable(Name(u""), &Vendor, kNvBs, 1, Data), EFI_INVALID_PARAMETER);
  // Null data is an error only with a size above 0; with size 0 it is the delete further down.
  EXPECT_EQ(Rt->SetVariable(Name(u"X"), &Vendor, kNvBs, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->SetVariable(nullptr, &Vendor, kNvBs, 1, Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetVariable(Name(u"Config"), &Vendor, &Attr, nullptr, Out), EFI_INVALID_PARAMETER);
  // Size 0 deletes; deleting again finds nothing.
  EXPECT_EQ(Rt->SetVariable(Name(u"Config"), &Vendor, kNvBs, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Rt->GetVariable(Name(u"Config"), &Vendor, &Attr, &Size, Out), EFI_NOT_FOUND);
  EXPECT_EQ(Rt->SetVariable(Name(u"Config"), &Vendor, kNvBs, 0, nullptr), EFI_NOT_FOUND);
}

TEST(VariablesTest, GetNextVariableNameWalksAll) {
  host::Platform P;
  EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices();
  UINT8 D = 1;
  Rt->SetVariable(Name(u"A"), &Vendor, kNvBs, 1, &D);
  Rt->SetVariable(Name(u"LongerName"), &Vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &D);
  // The empty name starts the walk. Each call takes the previous name and GUID and overwrites them
  // with the next, so Buf and G must live outside the loop.
  CHAR16 Buf[32] = {0};
  EFI_GUID G{};
  std::vector<std::u16string> Seen;
  for (;;) {
    // Set again each round, because the call replaces it with the size of the name it returned.
    UINTN Size = sizeof Buf;
    EFI_STATUS S = Rt->GetNextVariableName(&Size, Buf, &G);
    if (S == EFI_NOT_FOUND) break;
    ASSERT_EQ(S, EFI_SUCCESS);
    Seen.push_back(Buf);
  }
  // The comparison fixes the order as well as the set: names come back in this sequence, with no
  // repeats.
  EXPECT_EQ(Seen, (std::vector<std::u16string>{u"A", u"LongerName"}));
  // Too small a buffer: the size needed.
  CHAR16 Small[4] = {u'A', 0};
  // 8 bytes of room, while "LongerName" with its NUL takes 11 characters, or 22 bytes.
  UINTN Size = sizeof Small;
  // Name and GUID together identify the variable to continue from, so G must be the vendor that
  // "A" was stored under.
  G = Vendor;
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Small, &G), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(u"LongerName"));
  // A name that is not a variable, or not terminated within the buffer.
  CHAR16 Unknown[8] = {u'Z', 0};
  Size = sizeof Unknown;
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Unknown, &G), EFI_INVALID_PARAMETER);
  // Both characters are used and no NUL fits in the 4 bytes, so the name has no end within the
  // given size.
  CHAR16 Unterminated[2] = {u'A', u'B'};
  Size = sizeof Unterminated;
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Unterminated, &G), EFI_INVALID_PARAMETER);
}

TEST(VariablesTest, KeptAcrossARestartOnTheSameFile) {
  std::string File = TempFile();
  host::PlatformConfig C;
  // Both platforms below share this configuration. The inner blocks destroy the first before the
  // second is built, so what the second knows can only come from the file.
  C.VariableFile = File;
  UINT8 Data[3] = {7, 8, 9};
  {
    host::Platform P(C);
    EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices();
    ASSERT_EQ(Rt->SetVariable(Name(u"Kept"), &Vendor, kNvBs, sizeof Data, Data), EFI_SUCCESS);
    // Without the non-volatile attribute the variable must be missing after the restart.
    ASSERT_EQ(Rt->SetVariable(Name(u"Volatile"), &Vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, Data), EFI_SUCCESS);
    // Stored and then deleted, to show that a deletion reaches the file as well as the memory.
    ASSERT_EQ(Rt->SetVariable(Name(u"Gone"), &Vendor, kNvBs, 1, Data), EFI_SUCCESS);
    ASSERT_EQ(Rt->SetVariable(Name(u"Gone"), &Vendor, kNvBs, 0, nullptr), EFI_SUCCESS);
  }
  {
    host::Platform P(C);
    EXPECT_EQ(P.VariableStoreError(), "");
    EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices();
    UINT8 Out[8];
    UINTN Size = sizeof Out;
    UINT32 Attr;
    ASSERT_EQ(Rt->GetVariable(Name(u"Kept"), &Vendor, &Attr, &Size, Out), EFI_SUCCESS);
    EXPECT_EQ(Size, 3u);
    EXPECT_EQ(Out[2], 9);
    EXPECT_EQ(Attr, kNvBs);
    Size = sizeof Out;
    EXPECT_EQ(Rt->GetVariable(Name(u"Volatile"), &Vendor, &Attr, &Size, Out), EFI_NOT_FOUND);
    EXPECT_EQ(Rt->GetVariable(Name(u"Gone"), &Vendor, &Attr, &Size, Out), EFI_NOT_FOUND);
  }
  // Every kind of damage gives an empty store and a clear error.
  std::ifstream In(File, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string Good((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  In.close();
  // An empty file, bytes that were never a store, one byte too few and one byte too many.
  std::vector<std::string> Damaged = {"", "garbage", Good.substr(0, Good.size() - 1), Good + "x"};
  std::string Flipped = Good;
  // One bit changes and the length stays the same, so the size alone cannot reveal this damage.
  Flipped[20] ^= 1;
  Damaged.push_back(Flipped);
  // The damaged file is set aside as FILE.bad, so the first write of the
  // new store does not destroy what may still be recovered.
  for (auto &Bytes : Damaged) {
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before the platform opens it.
    std::ofstream(File, std::ios::binary | std::ios::trunc) << Bytes;
    host::Platform P(C);
    EXPECT_NE(P.VariableStoreError().find("corrupt"), std::string::npos);
    EXPECT_NE(P.VariableStoreError().find(File + ".bad"), std::string::npos) << P.VariableStoreError();
    UINT8 Out[8];
    UINTN Size = sizeof Out;
    EXPECT_EQ(P.RuntimeServices()->GetVariable(Name(u"Kept"), &Vendor, nullptr, &Size, Out), EFI_NOT_FOUND);
    // This non-volatile write gives the platform a reason to write File again; the copy in
    // FILE.bad is read only afterwards and must still equal the damaged bytes.
    ASSERT_EQ(P.RuntimeServices()->SetVariable(Name(u"New"), &Vendor, kNvBs, 1, Out), EFI_SUCCESS);
    std::ifstream Aside(File + ".bad", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(Aside)), std::istreambuf_iterator<char>()), Bytes);
  }
  std::remove(File.c_str());
  std::remove((File + ".bad").c_str());
}

// A store path that cannot hold a file: the machine runs with its
// variables in memory and one clear error, whatever the number of writes.
TEST(VariablesTest, UnusableStorePathIsReportedOnce) {
  std::string Folder = TempFile();
  // The name now belongs to a folder, which serves both cases: once as the store path itself and
  // once as the parent of a folder that does not exist.
  ASSERT_EQ(mkdir(Folder.c_str(), 0755), 0);
  const struct {
    std::string Path;
    const char *Error;
  } Cases[] = {
      {Folder, "is a folder"},
      {Folder + "/missing/store.vars", "No such file or directory"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Path);
    host::PlatformConfig C;
    C.VariableFile = Case.Path;
    host::Platform P(C);
    EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices();
    UINT8 Data = 5;
    for (int K = 0; K < 3; K++) {
      // Each write must succeed although none can be saved, since the variable is still held in
      // memory.
      ASSERT_EQ(Rt->SetVariable(Name(u"Kept"), &Vendor, kNvBs, 1, &Data), EFI_SUCCESS);
    }
    EXPECT_NE(P.VariableStoreError().find(Case.Error), std::string::npos) << P.VariableStoreError();
    UINT8 Out = 0;
    UINTN Size = 1;
    EXPECT_EQ(Rt->GetVariable(Name(u"Kept"), &Vendor, nullptr, &Size, &Out), EFI_SUCCESS);
    EXPECT_EQ(Out, 5);
  }
  rmdir(Folder.c_str());
}

// A file that exists but is no store the platform could have written (here
// larger than any store) is reported and left as it is: no write of this
// run replaces it.
TEST(VariablesTest, UnreadableStoreIsNeverWrittenOver) {
  std::string File = TempFile();
  // 9 MiB, or 9437184 bytes, which must be over the platform's limit for a store.
  std::string Big(9 * 1024 * 1024, 'x');
  std::ofstream(File, std::ios::binary | std::ios::trunc) << Big;
  {
    host::PlatformConfig C;
    C.VariableFile = File;
    host::Platform P(C);
    EXPECT_NE(P.VariableStoreError().find("too large"), std::string::npos) << P.VariableStoreError();
    UINT8 Data = 1;
    EXPECT_EQ(P.RuntimeServices()->SetVariable(Name(u"Kept"), &Vendor, kNvBs, 1, &Data), EFI_SUCCESS);
  }
  // Read after the block has ended, so that anything the platform writes while it is destroyed
  // would be noticed too. Only the length is compared with the original.
  std::ifstream In(File, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>()).size(), Big.size());
  std::remove(File.c_str());
}

TEST(VariablesTest, Crc32CheckValues) {
  // The expected numbers are the usual CRC-32 ones; 0xCBF43926 for "123456789" is the standard
  // check value.
  const struct {
    const char *Text;
    uint32_t Crc;
  } Cases[] = {{"", 0}, {"a", 0xE8B7BE43u}, {"123456789", 0xCBF43926u}, {"The quick brown fox jumps over the lazy dog", 0x414FA339u}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(host::Crc32(Case.Text, std::strlen(Case.Text)), Case.Crc) << Case.Text;
  }
}

TEST(VariablesTest, OnlyRuntimeVariablesAfterExitBootServices) {
  host::Platform P;
  EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices();
  UINT8 D = 1;
  Rt->SetVariable(Name(u"Boot"), &Vendor, kNvBs, 1, &D);
  Rt->SetVariable(Name(u"Run"), &Vendor, kNvBs | EFI_VARIABLE_RUNTIME_ACCESS, 1, &D);
  UINTN Size = 0, Key = 0, DescSize;
  UINT32 Ver;
  // The first call has no buffer and only learns the size. ExitBootServices accepts only the key
  // of the current map, so the key of the second call is used and nothing may allocate platform
  // memory in between.
  P.BootServices()->GetMemoryMap(&Size, nullptr, &Key, &DescSize, &Ver);
  std::vector<uint8_t> Map(Size);
  ASSERT_EQ(P.BootServices()->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key,
                                           &DescSize, &Ver),
            EFI_SUCCESS);
  ASSERT_EQ(P.BootServices()->ExitBootServices(P.TestImageHandle(), Key), EFI_SUCCESS);
  UINT8 Out;
  Size = 1;
  // "Boot" exists but lacks the runtime attribute, so it is hidden from here on.
  EXPECT_EQ(Rt->GetVariable(Name(u"Boot"), &Vendor, nullptr, &Size, &Out), EFI_NOT_FOUND);
  EXPECT_EQ(Rt->GetVariable(Name(u"Run"), &Vendor, nullptr, &Size, &Out), EFI_SUCCESS);
}

TEST(TimeTest, GetTimeFollowsTheVirtualClock) {
  host::Platform P;
  EFI_TIME T;
  ASSERT_EQ(P.RuntimeServices()->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2026);
  EXPECT_EQ(T.Month, 1);
  EXPECT_EQ(T.Day, 1);
  // The argument is in milliseconds: 31 days, 1 hour and 61 seconds are 2682061 s, so 2682061500
  // ms, more than a 32-bit int holds, hence the ull. Counted from 1 January it passes the whole
  // month and ends on 1 February at 01:01:01.5.
  P.Advance((31ull * 86400 + 3600 + 61) * 1000 + 500);
  ASSERT_EQ(P.RuntimeServices()->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Month, 2);
  EXPECT_EQ(T.Day, 1);
  EXPECT_EQ(T.Hour, 1);
  EXPECT_EQ(T.Minute, 1);
  EXPECT_EQ(T.Second, 1);
  EXPECT_EQ(T.Nanosecond, 500000000u);
  EXPECT_EQ(P.RuntimeServices()->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
