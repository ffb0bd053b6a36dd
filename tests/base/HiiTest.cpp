/*
 * Tests the HII helpers: configuration headers, language choice, fetching and storing strings,
 * package list registration and reading browser data. The pure text helpers are checked directly,
 * while the others go through FakeHii, which installs its own protocols in a fake::Firmware and
 * records what the library passes to them. A test therefore creates the Firmware first, then
 * FakeHii, then sets the strings, languages or status it wants. Most tests end by checking that no
 * pool block is left, so returned strings are freed along the way.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/base/Alloc.h"
#include "lib/base/HiiUtil.h"
#include "tests/base/FakeFirmware.h"

namespace {

// Turns a possibly null result into a comparable string, so that a missing string shows up as a
// readable mismatch and not as a crash.
std::u16string Text(const CHAR16 *S) { return S == nullptr ? u"<null>" : std::u16string(S); }

// ---- Fake HII services ------------------------------------------------------

struct FakeHii {
  // The library is given pointers to these members, so the object must stay in place while the
  // library is in use.
  EFI_HII_STRING_PROTOCOL String{};
  EFI_HII_DATABASE_PROTOCOL Database{};
  EFI_HII_CONFIG_ROUTING_PROTOCOL Routing{};
  EFI_FORM_BROWSER2_PROTOCOL Browser{};

  // The list is separated by semicolons. Its order matters, since the first entry is the fallback
  // when no preferred language matches; the x-UEFI entry is there to be skipped when storing.
  std::string Languages = "en-US;fr-FR;x-UEFI-ns";
  std::map<std::pair<std::string, EFI_STRING_ID>, std::u16string> Strings;
  // Languages of the SetString calls in call order, failed calls included.
  std::vector<std::string> SetLanguages;
  EFI_STATUS SetStatus = EFI_SUCCESS;
  std::vector<UINT8> RegisteredList;
  EFI_HANDLE RegisteredDriver = nullptr;
  std::u16string BrowserValues = u"OFFSET=0&WIDTH=0002&VALUE=abcd";
  std::u16string ConfigSeen;
  UINTN BlockSizeSeen = 0;

  // The callbacks are static and ignore their protocol argument; they reach the test's data
  // through this pointer, set by the constructor.
  static FakeHii *Self;

  static EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CHAR8 *Languages, UINTN *Size) {
    // The terminator counts towards the size. A short buffer gets the needed size back, which lets
    // the caller allocate and ask again.
    UINTN Need = Self->Languages.size() + 1;
    if (*Size < Need) {
      *Size = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Languages, Self->Languages.c_str(), Need);
    *Size = Need;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language, EFI_HII_HANDLE, EFI_STRING_ID Id,
                                     EFI_STRING String, UINTN *Size, EFI_FONT_INFO **) {
    // Matches the language text exactly, so any language matching has to be done by the library
    // beforehand.
    auto It = Self->Strings.find({Language, Id});
    if (It == Self->Strings.end()) {
      return EFI_NOT_FOUND;
    }
    // Sizes are in bytes: "Configurer" has 10 characters and needs 22.
    UINTN Need = (It->second.size() + 1) * sizeof(CHAR16);
    if (*Size < Need) {
      *Size = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(String, It->second.c_str(), Need);
    *Size = Need;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID Id, const CHAR8 *Language,
                                     const EFI_STRING String, const EFI_FONT_INFO *) {
    // Recorded before the status is looked at, so a test can count attempts that were refused.
    Self->SetLanguages.push_back(Language);
    if (EFI_ERROR(Self->SetStatus)) {
      return Self->SetStatus;
    }
    Self->Strings[{Language, Id}] = String;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *List, EFI_HANDLE Driver,
                                          EFI_HII_HANDLE *Handle) {
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(List);
    // Copies the list as long as its own header says, so the bytes can be examined after the
    // library has released its buffer.
    Self->RegisteredList.assign(Bytes, Bytes + List->PackageLength);
    Self->RegisteredDriver = Driver;
    *Handle = reinterpret_cast<EFI_HII_HANDLE>(0x1234);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *, UINTN *Size, EFI_STRING Results, BOOLEAN Retrieve,
                                           const EFI_GUID *, const CHAR16 *Name) {
    // Serves just the retrieval of "STORE"; anything else fails, which gives the test its error
    // case.
    if (!Retrieve || std::u16string(Name) != u"STORE") {
      return EFI_NOT_FOUND;
    }
    UINTN Need = (Self->BrowserValues.size() + 1) * sizeof(CHAR16);
    if (*Size < Need) {
      *Size = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Results, Self->BrowserValues.c_str(), Need);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING Config, UINT8 *Block, UINTN *BlockSize,
                                         EFI_STRING *Progress) {
    Self->ConfigSeen = Config;
    Self->BlockSizeSeen = *BlockSize;
    // Two marker bytes show that the caller's block was passed through; the block must hold at
    // least 2 bytes.
    Block[0] = 0xAB;
    Block[1] = 0xCD;
    *Progress = Config + Self->ConfigSeen.size();
    return EFI_SUCCESS;
  }

  // Needs a live Firmware. The function pointers are set and the protocols installed before
  // HiiLibInitialize runs, so the library can locate them during that call.
  explicit FakeHii(fake::Firmware &F) {
    Self = this;
    String.GetLanguages = GetLanguages;
    String.GetString = GetString;
    String.SetString = SetString;
    Database.NewPackageList = NewPackageList;
    Routing.ConfigToBlock = ConfigToBlock;
    Browser.BrowserCallback = BrowserCallback;
    F.InstallGlobal(gEfiHiiStringProtocolGuid, &String);
    F.InstallGlobal(gEfiHiiDatabaseProtocolGuid, &Database);
    F.InstallGlobal(gEfiHiiConfigRoutingProtocolGuid, &Routing);
    F.InstallGlobal(gEfiFormBrowser2ProtocolGuid, &Browser);
    EXPECT_EQ(EFI_SUCCESS, HiiLibInitialize());
  }
};
FakeHii *FakeHii::Self = nullptr;

const EFI_GUID kFormGuid = {0x9B942747, 0x154E, 0x4D29, {0xA4, 0x36, 0xBF, 0x71, 0x00, 0xC8, 0xB5, 0x3B}};
// Same value that NewPackageList returns, so one constant serves as the handle in all tests.
const EFI_HII_HANDLE kHandle = reinterpret_cast<EFI_HII_HANDLE>(0x1234);

// ---- Configuration headers ----------------------------------------------------

TEST(HiiConfigHeader, BuildsLowerCaseHexWithPath) {
  fake::Firmware F;
  const UINT8 Path[] = {0x01, 0x04, 0x08, 0x00, 0xAB, 0xCD, 0xEF, 0x10, 0x7F, 0xFF, 0x04, 0x00};
  int Token = 0;
  F.Install(&Token, gEfiDevicePathProtocolGuid, const_cast<UINT8 *>(Path));
  // The GUID is written in memory order, so the first field 0x9B942747 appears as 4727949b. Each
  // name character becomes four digits of its value: "IP" is 0049 and 0050. The path is written as
  // plain bytes, its end node included.
  EFI_STRING Header = HiiBuildConfigHeader(&kFormGuid, u"IP", &Token);
  EXPECT_EQ(Text(u"GUID=4727949b4e15294da436bf7100c8b53b&NAME=00490050&PATH=0104080"
                 u"0abcdef107fff0400"),
            Text(Header));
  FreePool(Header);

  // An empty name and a null handle leave their parts empty, but the keywords remain.
  EFI_STRING NoPath = HiiBuildConfigHeader(&kFormGuid, u"", nullptr);
  EXPECT_EQ(Text(u"GUID=4727949b4e15294da436bf7100c8b53b&NAME=&PATH="), Text(NoPath));
  FreePool(NoPath);

  int NoDevicePath = 0;
  // A handle that was given but has no device path is an error, unlike a null handle.
  EXPECT_EQ(nullptr, HiiBuildConfigHeader(&kFormGuid, u"IP", &NoDevicePath));
  // A handle whose device path is malformed gives no header.
  const UINT8 BadPath[] = {0x01, 0x04, 0x02, 0x00};
  int BadToken = 0;
  F.Install(&BadToken, gEfiDevicePathProtocolGuid, const_cast<UINT8 *>(BadPath));
  EXPECT_EQ(nullptr, HiiBuildConfigHeader(&kFormGuid, u"IP", &BadToken));
  // The next allocation fails, and the header must come back as null without leaving a block
  // behind.
  F.FailAllocation(1);
  EXPECT_EQ(nullptr, HiiBuildConfigHeader(&kFormGuid, u"IP", nullptr));
  EXPECT_EQ(0u, F.LivePoolBlocks());
}

TEST(HiiConfigHeader, MatchesGuidAndNameParts) {
  fake::Firmware F;
  const CHAR16 *Name = u"IP4_CONFIG2_IFR_NVDATA";
  EFI_STRING Header = HiiBuildConfigHeader(&kFormGuid, Name, nullptr);
  ASSERT_NE(nullptr, Header);
  // Appending to the empty PATH part gives a request with a path and further elements; the match
  // must succeed whatever follows "&PATH=".
  std::u16string Good = std::u16string(Header) + u"0104&OFFSET=0&WIDTH=0002";
  FreePool(Header);
  EXPECT_TRUE(HiiConfigHeaderMatches(Good.c_str(), &kFormGuid, Name));

  std::u16string UpperGuid = Good;
  // Positions 5 to 36 are the 32 hex digits after "GUID=".
  for (size_t Index = 5; Index < 37; Index++) {
    UpperGuid[Index] = std::toupper(UpperGuid[Index]);
  }
  ASSERT_NE(Good, UpperGuid);
  EXPECT_FALSE(HiiConfigHeaderMatches(UpperGuid.c_str(), &kFormGuid, Name));  // case matters
  EXPECT_FALSE(HiiConfigHeaderMatches(Good.c_str(), &kFormGuid, u"IP4_CONFIG2_IFR_NVDATX"));
  EXPECT_FALSE(HiiConfigHeaderMatches(Good.c_str(), &kFormGuid, u"IP4_CONFIG2_IFR_NVDAT"));  // prefix of the name
  EFI_GUID Other = kFormGuid;
  // Flips one bit in the last GUID byte, so a comparison that stops early would wrongly succeed.
  Other.Data4[7] ^= 1;
  EXPECT_FALSE(HiiConfigHeaderMatches(Good.c_str(), &Other, Name));
  // GUID and name still agree here; what is lacking is the "&PATH=" that must end the name.
  std::u16string NoPath = Good.substr(0, Good.find(u"&PATH="));
  EXPECT_FALSE(HiiConfigHeaderMatches(NoPath.c_str(), &kFormGuid, Name));
  EXPECT_FALSE(HiiConfigHeaderMatches(u"OFFSET=0&WIDTH=2", &kFormGuid, Name));
  EXPECT_FALSE(HiiConfigHeaderMatches(u"", &kFormGuid, Name));
  EXPECT_FALSE(HiiConfigHeaderMatches(nullptr, &kFormGuid, Name));
  EXPECT_EQ(0u, F.LivePoolBlocks());
}

TEST(HiiConfigHeader, HexWriters) {
  CHAR16 Buffer[16] = {};
  const UINT8 Bytes[] = {0x00, 0x9F, 0xA0};
  // Three bytes give six characters, and the returned pointer is the place for the next write. The
  // buffers start zeroed, so Text finds a terminator.
  EXPECT_EQ(Buffer + 6, HiiWriteHexBytes(Buffer, Bytes, 3));
  EXPECT_EQ(Text(u"009fa0"), Text(Buffer));
  CHAR16 Value[8] = {};
  // Padded to the four digits asked for: 0x260 becomes 0260.
  HiiWriteHexValue(Value, 0x260, 4);
  EXPECT_EQ(Text(u"0260"), Text(Value));
}

// ---- Languages and strings ------------------------------------------------------

TEST(HiiLanguage, BestMatchByLookup) {
  fake::Firmware F;
  struct Case {
    const char *Supported;
    const char *Language;
    const char *Best;
  } Cases[] = {
      {"en-US;fr-FR", "fr-FR", "fr-FR"},
      {"en-US;fr-FR", "EN-us", "en-US"},
      {"en;fr", "en-US", "en"},  // trailing subtag removed
      {"en-US;fr", "fr-CA-x-y", "fr"},
      {"en-US", "en", nullptr},  // a more specific entry does not match
      {"en-US", "de-DE", nullptr},
      {"", "en", nullptr},
      {"en-US;", "en-US", "en-US"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Supported) + " / " + C.Language);
    CHAR8 *Best = HiiGetBestLanguage(C.Supported, C.Language);
    if (C.Best == nullptr) {
      EXPECT_EQ(nullptr, Best);
    } else {
      ASSERT_NE(nullptr, Best);
      EXPECT_STREQ(C.Best, Best);
      // A match is returned as a pool block of its own, not as a pointer into the list.
      FreePool(Best);
    }
  }
  EXPECT_EQ(0u, F.LivePoolBlocks());
}

// The order of preference is the explicit language, then PlatformLang, then the first supported
// language.
TEST(HiiStrings, FetchPicksLanguage) {
  fake::Firmware F;
  FakeHii Hii(F);
  Hii.Strings[{"en-US", 3}] = u"Configure network parameters.";
  Hii.Strings[{"fr-FR", 3}] = u"Configurer";

  EFI_STRING S = HiiFetchString(kHandle, 3);  // no PlatformLang: first supported
  EXPECT_EQ(Text(u"Configure network parameters."), Text(S));
  FreePool(S);

  F.Variables[u"PlatformLang"] = std::string("fr", 2);  // stored without a terminator
  S = HiiFetchString(kHandle, 3);
  EXPECT_EQ(Text(u"Configure network parameters."), Text(S));  // "fr" matches no entry: first supported
  FreePool(S);
  // The explicit length of 6 keeps the terminator in the stored value, so both stored forms of the
  // variable are covered.
  F.Variables[u"PlatformLang"] = std::string("fr-FR\0", 6);
  S = HiiFetchString(kHandle, 3);
  EXPECT_EQ(Text(u"Configurer"), Text(S));
  FreePool(S);

  // PlatformLang still says "fr-FR" here, so the English text proves that the argument wins.
  S = HiiFetchString(kHandle, 3, "en-US");  // an explicit language comes first
  EXPECT_EQ(Text(u"Configure network parameters."), Text(S));
  FreePool(S);

  // No string with number 99 exists in any language; number 0 and a null handle give null as well.
  EXPECT_EQ(nullptr, HiiFetchString(kHandle, 99));
  EXPECT_EQ(nullptr, HiiFetchString(kHandle, 0));
  EXPECT_EQ(nullptr, HiiFetchString(nullptr, 3));
  EXPECT_EQ(0u, F.LivePoolBlocks());
}

TEST(HiiStrings, StoreSetsEveryLanguageButUefiOnes) {
  fake::Firmware F;
  FakeHii Hii(F);
  EXPECT_EQ(EFI_SUCCESS, HiiStoreString(kHandle, 5, u"MAC:001122AABBCC"));
  // Both ordinary languages get the text in list order, and "x-UEFI-ns" is left out.
  EXPECT_EQ((std::vector<std::string>{"en-US", "fr-FR"}), Hii.SetLanguages);
  EXPECT_EQ(u"MAC:001122AABBCC", (Hii.Strings[{"fr-FR", 5}]));

  Hii.SetLanguages.clear();
  Hii.SetStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, HiiStoreString(kHandle, 5, u"x"));
  EXPECT_EQ(1u, Hii.SetLanguages.size());  // stopped at the first failure

  // With the only language skipped, nothing can be stored, and that is reported as EFI_NOT_FOUND
  // and not as success.
  Hii.Languages = "x-UEFI-only";
  Hii.SetStatus = EFI_SUCCESS;
  EXPECT_EQ(EFI_NOT_FOUND, HiiStoreString(kHandle, 5, u"x"));
  EXPECT_EQ(EFI_INVALID_PARAMETER, HiiStoreString(kHandle, 5, nullptr));
  EXPECT_EQ(0u, F.LivePoolBlocks());
}

// ---- Package lists and browser data ---------------------------------------------

TEST(HiiPackages, AssemblesListWithEndPackage) {
  fake::Firmware F;
  FakeHii Hii(F);
  // Each array: UINT32 length of the array, then the package.
  const UINT8 Strings[] = {10, 0, 0, 0, 6, 0, 0, 0x04, 0xAA, 0xBB};
  const UINT8 Form[] = {9, 0, 0, 0, 5, 0, 0, 0x02, 0xCC};
  int Driver = 0;
  // The arrays are variable arguments, so the null at the end is required to stop the scan.
  EFI_HII_HANDLE Handle = HiiRegisterPackageList(&kFormGuid, &Driver, Strings, Form, nullptr);
  EXPECT_EQ(kHandle, Handle);
  EXPECT_EQ(&Driver, Hii.RegisteredDriver);
  // The list header takes 20 bytes (GUID 16, length 4). The packages follow without their 4-byte
  // prefixes, so 10 becomes 6 and 9 becomes 5, and the end package adds 4.
  ASSERT_EQ(20u + 6 + 5 + 4, Hii.RegisteredList.size());
  EXPECT_EQ(0, std::memcmp(Hii.RegisteredList.data(), &kFormGuid, 16));
  const std::vector<UINT8> Tail(Hii.RegisteredList.begin() + 20, Hii.RegisteredList.end());
  EXPECT_EQ((std::vector<UINT8>{6, 0, 0, 0x04, 0xAA, 0xBB, 5, 0, 0, 0x02, 0xCC, 4, 0, 0, 0xDF}), Tail);

  const UINT8 Broken[] = {2, 0, 0, 0};  // length below its own prefix
  // A length of 2 cannot even cover the 4-byte prefix, so registration is refused with a null
  // handle.
  EXPECT_EQ(nullptr, HiiRegisterPackageList(&kFormGuid, nullptr, Broken, nullptr));
  EXPECT_EQ(0u, F.LivePoolBlocks());
}

TEST(HiiBrowser, ReadsThroughConfigToBlock) {
  fake::Firmware F;
  FakeHii Hii(F);
  UINT8 Block[608] = {};
  ASSERT_TRUE(HiiReadBrowserData(&kFormGuid, u"STORE", sizeof(Block), Block));
  // The browser's text starts at OFFSET, so the library puts a header of zeros in front of it
  // before calling ConfigToBlock.
  EXPECT_EQ(u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00&OFFSET=0&WIDTH=0002&VALUE=abcd", Hii.ConfigSeen);
  EXPECT_EQ(608u, Hii.BlockSizeSeen);
  EXPECT_EQ(0xAB, Block[0]);
  // The fake browser refuses this name, and the failure must reach the caller as FALSE with all
  // buffers freed.
  EXPECT_FALSE(HiiReadBrowserData(&kFormGuid, u"OTHER", sizeof(Block), Block));
  EXPECT_EQ(0u, F.LivePoolBlocks());
}

}  // namespace
