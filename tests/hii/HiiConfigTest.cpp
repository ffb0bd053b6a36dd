// Configuration strings: blocks to text and back, every malformed shape
// refused with its progress at the first wrong character, nothing written
// beyond a block; requests routed to the driver that owns the store.
#include "lib/uefi/DevicePath.h"
#include "lib/uefi/Protocol/HiiConfigAccess.h"
#include "tests/hii/HiiBuild.h"

namespace hiitest {
namespace {

using HiiConfigTest = HiiFixture;

// GUID= and its 32 digits fill the first 37 characters, which is where the malformed cases cut the
// header. The digits follow the bytes in memory, so 0x9B942747 appears as 4727949b. NAME takes
// four digits per UTF-16 unit, and PATH=7fff0400 is a lone four-byte end node.
const std::u16string kHeader = u"GUID=4727949b4e15294da436bf7100c8b53b&NAME=00490050&PATH=7fff0400";

TEST_F(HiiConfigTest, BlocksRoundTripThroughText) {
  const uint8_t Block[8] = {0x01, 0x02, 0x03, 0x04, 0xA5, 0x06, 0x07, 0x08};
  // The second element spells its numbers with leading zeros. The expected text repeats both
  // spellings as they came, so the conversion has to keep the request's own text and add VALUE to
  // it.
  std::u16string Request = kHeader + u"&OFFSET=0&WIDTH=2&OFFSET=0004&WIDTH=0000000000000004";
  EFI_STRING Config = nullptr, Progress = nullptr;
  ASSERT_EQ(Routing->BlockToConfig(Routing, Request.data(), Block, sizeof(Block), &Config, &Progress), EFI_SUCCESS);
  // Values read as numbers: the block's little-endian bytes, last one first.
  EXPECT_EQ(U(Config), kHeader + u"&OFFSET=0&WIDTH=2&VALUE=0201&OFFSET=0004&WIDTH=0000000000000004&VALUE=080706a5");
  EXPECT_EQ(Progress, Request.data() + Request.size());

  // Size query first: nothing written, the size the blocks need.
  uint8_t Back[8];
  // The fill byte shows which bytes the conversion touches: 2 and 3 belong to neither element and
  // must still be 0xEE at the end.
  std::memset(Back, 0xEE, sizeof(Back));
  // Size has two meanings on return: with EFI_BUFFER_TOO_SMALL it is the byte count needed, 4 + 4
  // = 8, and on success the index 7. It must be set to the capacity again before the next call.
  UINTN Size = 0;
  EXPECT_EQ(Routing->ConfigToBlock(Routing, Config, Back, &Size, &Progress), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 8u);
  EXPECT_EQ(Back[0], 0xEE);
  Size = sizeof(Back);
  ASSERT_EQ(Routing->ConfigToBlock(Routing, Config, Back, &Size, &Progress), EFI_SUCCESS);
  EXPECT_EQ(Size, 7u);  // the index of the last byte written
  EXPECT_EQ(*Progress, u'\0');
  const uint8_t Want[8] = {0x01, 0x02, 0xEE, 0xEE, 0xA5, 0x06, 0x07, 0x08};
  EXPECT_EQ(0, std::memcmp(Back, Want, sizeof(Want)));
  // The text was allocated by BlockToConfig and belongs to the caller; the leak report at the end
  // relies on this call.
  P.BootServices()->FreePool(Config);

  // Upper-case digits and a response without a header are read as well.
  std::u16string Bare = u"OFFSET=2&WIDTH=1&VALUE=AB";
  Size = sizeof(Back);
  ASSERT_EQ(Routing->ConfigToBlock(Routing, Bare.data(), Back, &Size, &Progress), EFI_SUCCESS);
  EXPECT_EQ(Back[2], 0xAB);

  // A request reaching beyond the block.
  std::u16string Beyond = kHeader + u"&OFFSET=0&WIDTH=1&OFFSET=6&WIDTH=3";
  // The second element ends at 6 + 3 = 9, past the 8 bytes, so Progress goes to its start although
  // the first one fits. Nothing is freed afterwards, so the empty leak report also demands that a
  // failed conversion leaves no half-built text allocated.
  EXPECT_EQ(Routing->BlockToConfig(Routing, Beyond.data(), Block, sizeof(Block), &Config, &Progress), EFI_DEVICE_ERROR);
  EXPECT_EQ(Progress, Beyond.data() + Beyond.find(u"OFFSET=6"));
  EXPECT_TRUE(P.LeakReport().empty());
}

TEST_F(HiiConfigTest, MalformedResponsesChangeNothing) {
  // VALUE needs exactly two digits per byte of WIDTH, so WIDTH=2 takes four. Offset
  // ffffffffffffffff plus width 2 would wrap to 1 and seem to fit. In the last row the first
  // element is valid, yet its 0x11 must not reach the block, so the whole text has to be checked
  // before the first store.
  struct Case {
    std::u16string Text;
    EFI_STATUS Status;
    std::u16string At;  // what Progress points at begins so ("" = the end of the text)
  } Cases[] = {
      {u"", EFI_INVALID_PARAMETER, u""},
      {u"OFFSET=0&WIDTH=2&VALUE=123", EFI_INVALID_PARAMETER, u"123"},    // odd digits
      {u"OFFSET=0&WIDTH=2&VALUE=12", EFI_INVALID_PARAMETER, u"12"},      // too few for the width
      {u"OFFSET=0&WIDTH=1&VALUE=1234", EFI_INVALID_PARAMETER, u"1234"},  // too many
      {u"OFFSET=0&WIDTH=1&VALUE=1g", EFI_INVALID_PARAMETER, u"g"},
      {u"OFFSET=0&WIDTH=1&VALUE=", EFI_INVALID_PARAMETER, u""},
      {u"OFFSET=0&VALUE=12", EFI_INVALID_PARAMETER, u"&VALUE=12"},  // no width
      {u"OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, u""},            // no value
      {u"OFFSET=0&WIDTH=0&VALUE=", EFI_INVALID_PARAMETER, u"0&VALUE="},
      {u"OFFSET=&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, u"&WIDTH=1"},
      {u"OFFSET=x1&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, u"x1&WIDTH"},
      {u"OFFSET=10000000000000000&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, u"10000000000000000&"},  // more than 64 bits
      {u"OFFSET=ffffffffffffffff&WIDTH=2&VALUE=0000", EFI_INVALID_PARAMETER, u"OFFSET=ffff"},      // offset + width overflows
      {u"OFFSET=0&WIDTH=1&VALUE=00&", EFI_INVALID_PARAMETER, u"&"},
      {u"OFFSET=0&WIDTH=1&VALUE=00&Name=1", EFI_INVALID_PARAMETER, u"&Name=1"},
      {u"WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, u"WIDTH=1"},
      {u"GUID=4727949b&NAME=00&PATH=&OFFSET=0&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, u"4727949b&NAME"},  // short GUID
      {kHeader.substr(0, 37) + u"&NAME=004&PATH=&OFFSET=0&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, u"004&PATH"},
      {kHeader.substr(0, 37) + u"&PATH=&OFFSET=0&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, u"&PATH=&OFFSET"},
      {kHeader + u"0&OFFSET=0&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, u"7fff04000&"},  // odd path digits
      {kHeader + u"&OFFSET=0&WIDTH=1&VALUE=00&GUID=", EFI_INVALID_PARAMETER, u"&GUID="},
      {kHeader + u"&OFFSET=0&WIDTH=9&VALUE=000000000000000000", EFI_BUFFER_TOO_SMALL, u"OFFSET=0&WIDTH=9"},
      {kHeader + u"&OFFSET=1&WIDTH=1&VALUE=11&OFFSET=8&WIDTH=1&VALUE=22", EFI_BUFFER_TOO_SMALL, u"OFFSET=8"},
  };
  for (auto &C : Cases) {
    uint8_t Block[10];
    std::memset(Block, 0xEE, sizeof(Block));
    // Set anew in each round, since the call may write to it. WIDTH=9 would reach index 8, the
    // first guard byte.
    UINTN Size = 8;  // two guard bytes behind the block
    // Progress points into this copy, so it must live until Rest has been taken from it.
    std::u16string Text = C.Text;
    EFI_STRING Progress = nullptr;
    std::string Name = host::ToUtf8(C.Text);
    EXPECT_EQ(Routing->ConfigToBlock(Routing, Text.data(), Block, &Size, &Progress), C.Status) << Name;
    for (uint8_t B : Block) EXPECT_EQ(B, 0xEE) << Name;
    // Stops the test here, because building a string from a null pointer is undefined.
    ASSERT_NE(Progress, nullptr) << Name;
    std::u16string Rest(Progress);
    // An empty prefix would match whatever text is left, so the end of the text needs a check of
    // its own.
    if (C.At.empty())
      EXPECT_TRUE(Rest.empty()) << Name;
    else
      EXPECT_EQ(host::ToUtf8(Rest.substr(0, C.At.size())), host::ToUtf8(C.At)) << Name;
  }
  // The next three calls each leave out one pointer and keep the others valid, so a refusal can be
  // put down to that one.
  uint8_t Block[1];
  UINTN Size = 1;
  EFI_STRING Progress;
  std::u16string Text = u"OFFSET=0&WIDTH=1&VALUE=00";
  EXPECT_EQ(Routing->ConfigToBlock(Routing, nullptr, Block, &Size, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing->ConfigToBlock(Routing, Text.data(), nullptr, &Size, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing->ConfigToBlock(Routing, Text.data(), Block, nullptr, &Progress), EFI_INVALID_PARAMETER);
  // VALUE belongs to a response. As a request the same text is refused, with Progress at the &
  // that starts the surplus element.
  std::u16string Response = u"OFFSET=0&WIDTH=1&VALUE=00";
  EFI_STRING Config;
  EXPECT_EQ(Routing->BlockToConfig(Routing, Response.data(), Block, 1, &Config, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Progress, Response.data() + Response.find(u"&VALUE"));
}

// ---- Routing to a driver ------------------------------------------------------

const EFI_GUID kStoreGuid = {0x9B942747, 0x154E, 0x4D29, {0xA4, 0x36, 0xBF, 0x71, 0x00, 0xC8, 0xB5, 0x3B}};

// The two nodes must lie back to back, 20 + 4 bytes, because Header() dumps the struct as raw
// bytes and the router is handed its address as a device path.
struct VendorPath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};

// A driver whose configuration access answers from an 8-byte record.
struct FakeDriver {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access{};
  VendorPath Path{};
  EFI_HANDLE Handle = nullptr;
  uint8_t Record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::u16string LastRequest, LastConfig;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  static FakeDriver *Self;

  // Answers from Record through BlockToConfig, whose allocated text goes on to the caller in
  // Results.
  static EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Request, EFI_STRING *Progress, EFI_STRING *Results) {
    Self->LastRequest = Request;
    std::u16string Full = Request;
    // A request that names no element means the whole store, so one covering all 8 bytes is added.
    if (Full.find(u"OFFSET") == std::u16string::npos) Full += u"&OFFSET=0&WIDTH=8";
    // Where points into the local Full, which is gone after the return, so Progress is expressed
    // in terms of Request instead.
    EFI_STRING Where = nullptr;
    EFI_STATUS Status = Self->Routing->BlockToConfig(Self->Routing, Full.data(), Self->Record, 8, Results, &Where);
    *Progress = Request + std::u16string(Request).size();
    return Status;
  }
  // Config is handed on as it came, so the Progress set by ConfigToBlock already points into the
  // text this driver was given.
  static EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Config, EFI_STRING *Progress) {
    Self->LastConfig = Config;
    UINTN Size = 8;
    return Self->Routing->ConfigToBlock(Self->Routing, Config, Self->Record, &Size, Progress);
  }
  static EFI_STATUS EFIAPI Call(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *,
                                EFI_BROWSER_ACTION_REQUEST *) {
    return EFI_UNSUPPORTED;
  }

  FakeDriver(host::Platform &P, EFI_HII_CONFIG_ROUTING_PROTOCOL *R, uint8_t Tag) : Routing(R) {
    // The callbacks ignore their protocol argument and work on Self, so the driver constructed
    // last answers for every instance.
    Self = this;
    Access = {Extract, Route, Call};
    Path.Vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
    Path.Vendor.Guid = kStoreGuid;
    // Changes the last GUID byte of the path alone; it is what tells two drivers' paths apart,
    // while kStoreGuid stays as it is.
    Path.Vendor.Guid.Data4[7] = Tag;
    Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    // The addresses of members are installed, so the object must stay in place, neither moved nor
    // destroyed, while requests are routed. A null Handle asks for a new one, and the final
    // nullptr ends the argument list.
    EXPECT_EQ(P.BootServices()->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, &Path,
                                                                  &gEfiHiiConfigAccessProtocolGuid, &Access, nullptr),
              EFI_SUCCESS);
  }
  // Spells the header the router should match to this driver: the bytes of kStoreGuid, the name S
  // as 0053, then each path byte as two lower-case digits, high half first.
  std::u16string Header() const {
    std::u16string H = u"GUID=4727949b4e15294da436bf7100c8b53b&NAME=0053&PATH=";
    const uint8_t *B = reinterpret_cast<const uint8_t *>(&Path);
    static const char16_t Hex[] = u"0123456789abcdef";
    for (size_t I = 0; I < sizeof(Path); I++) {
      H.push_back(Hex[B[I] >> 4]);
      H.push_back(Hex[B[I] & 15]);
    }
    return H;
  }
};
FakeDriver *FakeDriver::Self = nullptr;

TEST_F(HiiConfigTest, RequestsReachTheDriverOfTheirPath) {
  FakeDriver Other(P, Routing, 0x11);
  FakeDriver Driver(P, Routing, 0x22);  // Self: the one that answers
  // The store has the GUID and the name S that Header() spells. The list is registered for
  // Driver.Handle alone, so Other has its protocols installed but no store behind its path.
  Bytes Form = Package(EFI_HII_PACKAGE_FORMS, Cat({FormSetOp(kStoreGuid, 0, 0), VarStoreOp(kStoreGuid, 1, 8, "S"), End()}));
  EFI_HII_HANDLE H = nullptr;
  ASSERT_EQ(Register(List(kStoreGuid, {Form}), &H, Driver.Handle), EFI_SUCCESS);

  std::u16string Request = Driver.Header() + u"&OFFSET=2&WIDTH=2";
  EFI_STRING Progress = nullptr, Results = nullptr;
  ASSERT_EQ(Routing->ExtractConfig(Routing, Request.data(), &Progress, &Results), EFI_SUCCESS);
  // Bytes 2 and 3 of the record are 3 and 4, which read as a little-endian number give 0403.
  EXPECT_EQ(U(Results), Driver.Header() + u"&OFFSET=2&WIDTH=2&VALUE=0403");
  EXPECT_EQ(Driver.LastRequest, Request);
  P.BootServices()->FreePool(Results);

  std::u16string Config = Driver.Header() + u"&OFFSET=0&WIDTH=1&VALUE=aa";
  ASSERT_EQ(Routing->RouteConfig(Routing, Config.data(), &Progress), EFI_SUCCESS);
  EXPECT_EQ(Driver.Record[0], 0xAA);
  EXPECT_EQ(*Progress, u'\0');

  // The second part of a string names a path nobody has: progress at it.
  std::u16string Two = Config + u"&" + Other.Header() + u"&OFFSET=0&WIDTH=1&VALUE=bb";
  EXPECT_EQ(Routing->RouteConfig(Routing, Two.data(), &Progress), EFI_NOT_FOUND);
  // One past Config skips the joining &, so Progress is at GUID= of the second part. The first
  // part stores 0xAA again, which leaves the record as it was.
  EXPECT_EQ(Progress, Two.data() + Config.size() + 1);
  // A driver's own error keeps its progress, mapped into the caller's text.
  std::u16string Bad = Driver.Header() + u"&OFFSET=0&WIDTH=1&VALUE=b";
  EXPECT_EQ(Routing->RouteConfig(Routing, Bad.data(), &Progress), EFI_INVALID_PARAMETER);
  // One digit is too few for WIDTH=1, so Progress belongs at the b, the last character.
  EXPECT_EQ(Progress, Bad.data() + Bad.size() - 1);

  ASSERT_EQ(Routing->ExportConfig(Routing, &Results), EFI_SUCCESS);
  // The first byte is the 0xAA routed above and comes last in the number. Other contributes no
  // part.
  EXPECT_EQ(U(Results), Driver.Header() + u"&OFFSET=0&WIDTH=8&VALUE=08070605040302aa");
  // GetAltConfig picks the part of a store, with or without an ALTCFG id.
  std::u16string Alt = std::u16string(Results) + u"&" + Driver.Header() + u"&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=00";
  // Results can go only now, after Alt has copied its text.
  P.BootServices()->FreePool(Results);
  EFI_STRING Found = nullptr;
  UINT16 Standard = 0;
  ASSERT_EQ(Routing->GetAltConfig(Routing, Alt.data(), &kStoreGuid, const_cast<CHAR16 *>(u"S"),
                                  reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&Driver.Path), &Standard, &Found),
            EFI_SUCCESS);
  // The part with ALTCFG=0000 was chosen over the plain one, whose value is longer, and the ALTCFG
  // element itself is left out of the result.
  EXPECT_EQ(U(Found), Driver.Header() + u"&OFFSET=0&WIDTH=1&VALUE=00");
  P.BootServices()->FreePool(Found);
  // Alt has no part with ALTCFG=0001, so nothing is found although the GUID matches.
  UINT16 Manufacturing = 1;
  EXPECT_EQ(Routing->GetAltConfig(Routing, Alt.data(), &kStoreGuid, nullptr, nullptr, &Manufacturing, &Found), EFI_NOT_FOUND);
  EXPECT_TRUE(P.LeakReport().empty());
}

}  // namespace
}  // namespace hiitest
