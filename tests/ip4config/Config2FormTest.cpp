// The setup form: text conversions and checks, the package list, the
// configuration access and a session in the text form browser.
#include <iostream>

#include "lib/base/Alloc.h"
#include "lib/base/HiiUtil.h"
#include "network/ipv4/config/Ip4Config2Package.h"
#include "platform/hii/Hii.h"
#include "tests/ip4config/Config2Fixture.h"

namespace config2test {
namespace {

using Config2FormTest = Config2Test;

// Keeps the low byte of each character, which is right for the ASCII texts used here. Null gives
// an empty string.
std::string Utf8(const CHAR16 *T) {
  std::string R;
  for (; T != nullptr && *T != 0; T++) R.push_back(char(*T));
  return R;
}

// Copies at most Chars - 1 characters and always terminates, so a 16-character field holds the
// longest dotted quad, 15 characters. What lies behind the terminator is left as it was.
void Put(CHAR16 *Field, size_t Chars, const char *Text) {
  size_t N = 0;
  for (; Text[N] != 0 && N + 1 < Chars; N++) Field[N] = CHAR16(Text[N]);
  Field[N] = 0;
}

// Checks the conversions by themselves. They need the platform for pool memory but no service, so
// StartService is not called.
TEST_F(Config2FormTest, TextToAddress) {
  StartPlatform({.WithServer = false});
  struct Case {
    const char16_t *Text;
    EFI_STATUS Status;
    const char *Address;
  };
  for (const Case &K : std::vector<Case>{{u"1.2.3.4", EFI_SUCCESS, "1.2.3.4"},
                                         {u"1.2.3.4.", EFI_INVALID_PARAMETER, nullptr},
                                         {u"1..3.4", EFI_INVALID_PARAMETER, nullptr},
                                         {u"255.255.255.255", EFI_SUCCESS, "255.255.255.255"},
                                         {u"", EFI_INVALID_PARAMETER, nullptr},
                                         {u"1.2.3", EFI_INVALID_PARAMETER, nullptr},
                                         {u"1.2.3.4.5", EFI_INVALID_PARAMETER, nullptr},
                                         {u"1.2.3.256", EFI_INVALID_PARAMETER, nullptr},
                                         {u"1.2.3.a", EFI_INVALID_PARAMETER, nullptr},
                                         {u" 1.2.3.4", EFI_INVALID_PARAMETER, nullptr},
                                         {u"1.2.3.99999999999999999999", EFI_INVALID_PARAMETER, nullptr}}) {
    EFI_IPv4_ADDRESS A = {};
    EXPECT_EQ(FormTextToIp(reinterpret_cast<const CHAR16 *>(K.Text), &A), K.Status) << Utf8((const CHAR16 *)K.Text);
    if (K.Address != nullptr) EXPECT_EQ(Text(A), K.Address);
  }

  struct ListCase {
    const char16_t *Text;
    EFI_STATUS Status;
    std::vector<std::string> Addresses;
  };
  // Spaces separate, in any number and also at either end; a comma does not. A text without
  // addresses is a success with an empty list, which the form uses for "no DNS servers given".
  for (const ListCase &K : std::vector<ListCase>{{u"10.0.0.2  10.0.0.3 ", EFI_SUCCESS, {"10.0.0.2", "10.0.0.3"}},
                                                 {u"  10.0.0.2", EFI_SUCCESS, {"10.0.0.2"}},
                                                 {u"   ", EFI_SUCCESS, {}},
                                                 {u"", EFI_SUCCESS, {}},
                                                 {u"10.0.0.2,10.0.0.3", EFI_INVALID_PARAMETER, {}}}) {
    EFI_IPv4_ADDRESS *List = nullptr;
    // A value no case expects. The conversion has to set the count to 0 on failure as well, or the
    // loop below would read 99 entries through a null list.
    UINTN Count = 99;
    EXPECT_EQ(FormTextToIpList(reinterpret_cast<const CHAR16 *>(K.Text), &List, &Count), K.Status);
    std::vector<std::string> Got;
    for (UINTN N = 0; N < Count; N++) Got.push_back(Text(List[N]));
    EXPECT_EQ(Got, K.Addresses);
    // The list is pool memory that belongs to the caller.
    if (List != nullptr) FreePool(List);
  }

  for (auto [Mask, Prefix] : std::vector<std::pair<const char *, UINTN>>{
           {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"128.0.0.0", 1}, {"0.0.0.0", 0}, {"255.255.0.255", 0}, {"0.255.255.255", 0}}) {
    EFI_IPv4_ADDRESS M = Ip(Mask);
    EXPECT_EQ(FormMaskPrefixLength(&M), Prefix) << Mask;
  }

  // Lists to text: single spaces, no trailing one, never past the field.
  std::vector<EFI_IPv4_ADDRESS> Three = {Ip("10.0.0.2"), Ip("10.0.0.3"), Ip("192.168.100.200")};
  CHAR16 Field[255];
  FormIpListToText(Three.data(), Three.size(), Field, 255);
  EXPECT_EQ(Utf8(Field), "10.0.0.2 10.0.0.3 192.168.100.200");
  std::vector<EFI_IPv4_ADDRESS> Many(20, Ip("192.168.100.200"));
  // The eight extra characters behind the 255 of the field show a write past its end.
  std::vector<CHAR16> Guarded(255 + 8, 0x5A5A);
  FormIpListToText(Many.data(), Many.size(), Guarded.data(), 255);
  // Each address takes 15 characters and a space. Fifteen of them need 15 * 16 - 1 = 239
  // characters; a sixteenth would make 255 and leave no room for the terminator, so it is dropped
  // whole rather than cut.
  EXPECT_EQ(Utf8(Guarded.data()).size(), 15u * 16 - 1);
  for (size_t N = 255; N < Guarded.size(); N++) EXPECT_EQ(Guarded[N], 0x5A5A);
}

TEST_F(Config2FormTest, PackageListAndStrings) {
  StartService();
  ASSERT_EQ(InitStatus, EFI_SUCCESS);
  EFI_HII_HANDLE Hii = State()->FormCallback.HiiHandle;
  ASSERT_NE(Hii, nullptr);
  // The packages as registered: list header, strings, form, end package.
  static const EFI_GUID Copy = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Registered a second time under another GUID, because the list of the controller has had
  // strings rewritten and no longer matches the arrays byte for byte.
  EFI_HII_HANDLE Fresh = HiiRegisterPackageList(&Copy, nullptr, mIp4Config2StringsBin, mIp4Config2FormBin, nullptr);
  ASSERT_NE(Fresh, nullptr);
  UINTN Size = 0;
  EXPECT_EQ(gHiiDatabase->ExportPackageLists(gHiiDatabase, Fresh, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // 20 bytes of list header, 994 of strings, 312 of form and 4 of end package: 1330. The offsets
  // in the comparisons below come from the same sum.
  EXPECT_EQ(Size, 1330u);
  Bytes List(Size);
  ASSERT_EQ(gHiiDatabase->ExportPackageLists(gHiiDatabase, Fresh, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())),
            EFI_SUCCESS);
  HiiUnregisterPackageList(Fresh);
  // The length field follows the 16-byte GUID, low byte first; its two low bytes are enough for
  // this size.
  EXPECT_EQ(List[16] | List[17] << 8, 1330);
  // Skips the first 4 bytes of the array, which are not part of the exported package: 998 - 4 =
  // 994.
  EXPECT_EQ(Bytes(List.begin() + 20, List.begin() + 20 + 994), Bytes(mIp4Config2StringsBin + 4, mIp4Config2StringsBin + 998));
  EXPECT_EQ(Bytes(List.begin() + 1014, List.begin() + 1326), Bytes(mIp4Config2FormBin + 4, mIp4Config2FormBin + 316));
  EXPECT_EQ(Bytes(List.end() - 4, List.end()), (Bytes{0x04, 0x00, 0x00, 0xDF}));
  // The controller's list carries the form set GUID; its strings 3 and 5
  // were rewritten at load (70 more bytes of text).
  Size = 0;
  EXPECT_EQ(gHiiDatabase->ExportPackageLists(gHiiDatabase, Hii, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // 70 bytes are 35 characters of two bytes each: the ending " (MAC:001122AABBCC)" has 19 and
  // "MAC:001122AABBCC" has 16.
  EXPECT_EQ(Size, 1330u + 70);
  List.assign(Size, 0);
  ASSERT_EQ(gHiiDatabase->ExportPackageLists(gHiiDatabase, Hii, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())),
            EFI_SUCCESS);
  EXPECT_EQ(0, memcmp(List.data(), &gIp4Config2NvDataGuid, 16));
  EXPECT_EQ(host::HiiLookupString(Hii, 3), u"Configure network parameters. (MAC:001122AABBCC)");
  EXPECT_EQ(host::HiiLookupString(Hii, 5), u"MAC:001122AABBCC");
  EXPECT_EQ(host::HiiLookupString(Hii, 2), u"IPv4 Network Configuration");
}

TEST_F(Config2FormTest, ExtractConfigAndRouteConfig) {
  StartService();
  EFI_HII_CONFIG_ACCESS_PROTOCOL *A = &State()->FormCallback.ConfigAccess;
  EFI_STRING Progress = nullptr, Results = nullptr;
  EXPECT_EQ(A->ExtractConfig(A, nullptr, nullptr, &Results), EFI_INVALID_PARAMETER);
  // A null request asks for the whole record, and with no request string there is no position to
  // report in Progress.
  ASSERT_EQ(A->ExtractConfig(A, nullptr, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, nullptr);
  std::string R = Utf8(Results);
  // The width is hexadecimal: 0x260 is 608, the size of the block read back below.
  EXPECT_NE(R.find("&OFFSET=0&WIDTH=0000000000000260&VALUE="), std::string::npos) << R;
  Bytes Block(608);
  UINTN BlockSize = Block.size();
  EFI_STRING P2 = nullptr;
  ASSERT_EQ(gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Results, Block.data(), &BlockSize, &P2), EFI_SUCCESS);
  EXPECT_EQ(Block[0], 0) << "not configured before DHCP";
  FreePool(Results);

  // Another store, or the GUID's hex digits in upper case: not ours.
  EFI_STRING Other = HiiBuildConfigHeader(&gIp4Config2NvDataGuid, u"OTHER_STORE", nullptr);
  EXPECT_EQ(A->ExtractConfig(A, Other, &Progress, &Results), EFI_NOT_FOUND);
  // On a refusal Progress points at the start of the request, which tells the caller that nothing
  // of it was processed.
  EXPECT_EQ(Progress, Other);
  EXPECT_EQ(A->RouteConfig(A, Other, &Progress), EFI_NOT_FOUND);
  FreePool(Other);
  EFI_STRING Ours = HiiBuildConfigHeader(&gIp4Config2NvDataGuid, IP4_CONFIG2_NVDATA_NAME, nullptr);
  std::u16string Upper(reinterpret_cast<const char16_t *>(Ours));
  // "GUID=" takes positions 0 to 4, so the 32 hex digits of the GUID are at 5 to 36. The names
  // after them stay as they are, and the digits alone cause the mismatch.
  for (size_t N = 5; N < 37; N++) Upper[N] = char16_t(toupper(Upper[N]));
  EXPECT_EQ(A->ExtractConfig(A, (EFI_STRING)Upper.data(), &Progress, &Results), EFI_NOT_FOUND);

  // A block reaching past the 608-byte record is refused.
  std::u16string Past = reinterpret_cast<const char16_t *>(Ours);
  // Offset and width are hexadecimal: the block starts at 1536 and is 16 bytes long, which is why
  // 32 digits of value follow.
  Past += u"&OFFSET=600&WIDTH=0000000000000010&VALUE=";
  Past += std::u16string(32, u'1');
  EXPECT_EQ(A->RouteConfig(A, (EFI_STRING)Past.data(), &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(State()->Policy, Ip4Config2PolicyDhcp);

  // A whole record saying static with an address is applied.
  IP4_CONFIG2_IFR_NVDATA Nv = {};
  // EnableDhcp stays 0 from the initialisation, and that is what makes the record a static one.
  Nv.Configured = 1;
  Put(Nv.LocalIpAddress, 16, "192.168.10.12");
  Put(Nv.LocalNetMask, 16, "255.255.255.0");
  Put(Nv.LocalGateway, 16, "192.168.10.1");
  std::u16string Request = reinterpret_cast<const char16_t *>(Ours);
  Request += u"&OFFSET=0&WIDTH=0000000000000260";
  EFI_STRING Config = nullptr;
  // Lets the HII routing protocol write the string from the record, so the test does not depend on
  // how the value digits are ordered.
  ASSERT_EQ(gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, (EFI_STRING)Request.data(), reinterpret_cast<UINT8 *>(&Nv),
                                             sizeof(Nv), &Config, &P2),
            EFI_SUCCESS);
  EXPECT_EQ(A->RouteConfig(A, Config, &Progress), EFI_SUCCESS);
  FreePool(Config);
  FreePool(Ours);
  EXPECT_EQ(ReadInfo().Station, "192.168.10.12");

  // Callbacks: only CHANGED is handled; 256 and 257 need nothing.
  EFI_BROWSER_ACTION_REQUEST Request2 = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(A->Callback(A, EFI_BROWSER_ACTION_CHANGING, IP4_CONFIG2_KEY_LOCAL_IP, 0, nullptr, &Request2), EFI_UNSUPPORTED);
  EXPECT_EQ(A->Callback(A, EFI_BROWSER_ACTION_FORM_OPEN, IP4_CONFIG2_KEY_SAVE, 0, nullptr, &Request2), EFI_UNSUPPORTED);
  // No browser session holds the store.
  EXPECT_EQ(A->Callback(A, EFI_BROWSER_ACTION_CHANGED, IP4_CONFIG2_KEY_CONFIGURED, 0, nullptr, &Request2), EFI_NOT_FOUND);
}

// Follows one service through its states: unconfigured, leased by DHCP, static without and with a
// gateway. Nv is cleared before each conversion so that a field left unwritten cannot pass with a
// value from the previous one.
TEST_F(Config2FormTest, RecordFromTheConfiguration) {
  StartPlatform({.Server = {.PoolStart = {10, 0, 0, 5}}});
  StartService();
  IP4_CONFIG2_IFR_NVDATA Nv = {};
  // An unconfigured service is no error; the record simply says so.
  EXPECT_EQ(FormConfigToIfr(State(), &Nv), EFI_SUCCESS);
  EXPECT_EQ(Nv.Configured, 0);
  ASSERT_EQ(Config2BeginDhcp(State()), EFI_SUCCESS);
  ASSERT_TRUE(WaitConfigured());
  Nv = {};
  EXPECT_EQ(FormConfigToIfr(State(), &Nv), EFI_SUCCESS);
  EXPECT_EQ(Nv.Configured, 1);
  EXPECT_EQ(Nv.EnableDhcp, 1);
  // Under DHCP the address texts stay empty, even though the interface holds a leased address.
  EXPECT_EQ(Nv.LocalIpAddress[0], 0);

  // Static without a gateway: configured, text fields empty.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetManual({{"192.168.10.12", "255.255.255.0"}}), EFI_SUCCESS);
  Nv = {};
  // The status comes from the missing gateway. Configured and EnableDhcp are valid all the same,
  // so a caller must not take this status to mean an untouched record.
  EXPECT_EQ(FormConfigToIfr(State(), &Nv), EFI_NOT_FOUND);
  EXPECT_EQ(Nv.Configured, 1);
  EXPECT_EQ(Nv.EnableDhcp, 0);
  EXPECT_EQ(Nv.LocalIpAddress[0], 0);

  ASSERT_EQ(SetList(Ip4Config2DataTypeGateway, {"192.168.10.1"}), EFI_SUCCESS);
  ASSERT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"192.168.10.8", "192.168.10.9", "10.0.0.2"}), EFI_SUCCESS);
  Nv = {};
  EXPECT_EQ(FormConfigToIfr(State(), &Nv), EFI_SUCCESS);
  EXPECT_EQ(Utf8(Nv.LocalIpAddress), "192.168.10.12");
  EXPECT_EQ(Utf8(Nv.LocalNetMask), "255.255.255.0");
  EXPECT_EQ(Utf8(Nv.LocalGateway), "192.168.10.1");
  EXPECT_EQ(Utf8(Nv.LocalDnsServers), "192.168.10.8 192.168.10.9 10.0.0.2");
}

// First submits records with one wrong field each and expects that nothing is applied, then
// records that pass the checks of the form. The service is still under the DHCP policy during the
// first part, so a changed policy would give away a partial submission.
TEST_F(Config2FormTest, SubmissionChecksAndOrder) {
  StartPlatform({.WithServer = false});
  StartService();
  IP4_CONFIG2_IFR_NVDATA Nv = {};
  Nv.Configured = 1;
  Put(Nv.LocalIpAddress, 16, "192.168.10.12");
  Put(Nv.LocalNetMask, 16, "255.255.255.0");
  Put(Nv.LocalGateway, 16, "192.168.10.1");
  struct Case {
    const char *Field;
    const char *Value;
    const char *Message;
  };
  for (const Case &K : std::vector<Case>{{"ip", "1.2.3.4.5", "Invalid IP address!"},
                                         {"ip", "10.255.255.255", "Invalid IP address!"},
                                         {"mask", "255.255.0.255", "Invalid Subnet Mask!"},
                                         {"gw", "224.0.0.1", "Invalid Gateway!"},
                                         {"dns", "10.0.0.2,10.0.0.3", "Invalid Dns Server!"},
                                         {"dns", "10.0.0.2 0.0.0.0", "Invalid Dns Server!"}}) {
    // A copy of the good record, so the field named by the case is the only wrong one and the
    // message must be about it.
    IP4_CONFIG2_IFR_NVDATA Bad = Nv;
    std::string F = K.Field;
    CHAR16 *Target = F == "ip" ? Bad.LocalIpAddress : F == "mask" ? Bad.LocalNetMask : F == "gw" ? Bad.LocalGateway : Bad.LocalDnsServers;
    Put(Target, F == "dns" ? 255 : 16, K.Value);
    P->ClearConsole();
    // Queued ahead, because the message waits for a key inside the call and nothing could press
    // one then.
    P->QueueKeys(u"\r\r");
    uint64_t Before = Writes();
    EXPECT_EQ(FormIfrToConfig(&Bad, State()), EFI_INVALID_PARAMETER) << K.Value;
    EXPECT_NE(P->ConsoleText().find(K.Message), std::string::npos) << K.Value << ": " << P->ConsoleText();
    EXPECT_EQ(Writes(), Before) << "nothing applied";
    EXPECT_EQ(State()->Policy, Ip4Config2PolicyDhcp);
  }

  // Mask 0.0.0.0 and gateway 0.0.0.0 pass the form; the gateway item then
  // refuses, after policy and manual address were applied.
  Put(Nv.LocalNetMask, 16, "0.0.0.0");
  Put(Nv.LocalGateway, 16, "0.0.0.0");
  EXPECT_EQ(FormIfrToConfig(&Nv, State()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(State()->Policy, Ip4Config2PolicyStatic);
  Bytes Data;
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress, Data), EFI_SUCCESS);
  // The gateway was refused, yet policy and manual address stay: the items are set one after the
  // other and earlier ones are not taken back.
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway, Data), EFI_NOT_FOUND);

  // An empty DNS text leaves the held servers alone.
  ASSERT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"10.0.0.2"}), EFI_SUCCESS);
  Put(Nv.LocalNetMask, 16, "255.255.255.0");
  Put(Nv.LocalGateway, 16, "192.168.10.1");
  EXPECT_EQ(FormIfrToConfig(&Nv, State()), EFI_SUCCESS);
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, Data), EFI_SUCCESS);
  EXPECT_EQ(Addresses(Data), (std::vector<std::string>{"10.0.0.2"}));
  EXPECT_EQ(State()->FormData.ManualAddressCount, 1u);
  // FormData reflects the submitted text, which named no server, while the configuration still
  // holds the one set above.
  EXPECT_EQ(State()->FormData.DnsServerCount, 0u);
}

TEST_F(Config2FormTest, StaticAddressThroughTheBrowserIsAppliedAndStored) {
  StartPlatform({.WithServer = false});
  StartService();
  EFI_STATUS Status = EFI_SUCCESS;
  auto Form = host::FormSession::Open(State()->FormCallback.HiiHandle, &gIp4Config2NvDataGuid, 0, &Status);
  ASSERT_NE(Form, nullptr) << Status;
  std::string Before = Form->Render();
  if (std::getenv("IP4CONFIG_SHOW_FORM") != nullptr) std::cout << Before << std::endl;
  EXPECT_NE(Before.find("IPv4 Network Configuration"), std::string::npos) << Before;
  EXPECT_EQ(Before.find("Local IP Address"), std::string::npos) << "suppressed while not configured";
  // Has to come first: the address questions are suppressed until this one is set. DHCP is
  // switched off next, before the static values are entered.
  ASSERT_EQ(Form->Set("Configured", "1"), EFI_SUCCESS);
  ASSERT_EQ(Form->Set("Enable DHCP", "0"), EFI_SUCCESS);
  ASSERT_EQ(Form->Set(IP4_CONFIG2_KEY_LOCAL_IP, "192.168.10.12"), EFI_SUCCESS);
  ASSERT_EQ(Form->Set(IP4_CONFIG2_KEY_SUBNET_MASK, "255.255.255.0"), EFI_SUCCESS);
  ASSERT_EQ(Form->Set(IP4_CONFIG2_KEY_GATEWAY, "192.168.10.1"), EFI_SUCCESS);
  ASSERT_EQ(Form->Set(IP4_CONFIG2_KEY_DNS, "192.168.10.8 192.168.10.9"), EFI_SUCCESS);
  if (std::getenv("IP4CONFIG_SHOW_FORM") != nullptr) std::cout << Form->Render() << std::endl;

  // A wrong address: the callback shows the message and refuses it.
  P->QueueKeys(u"\r");
  P->ClearConsole();
  EXPECT_EQ(Form->Set(IP4_CONFIG2_KEY_GATEWAY, "10.0.0.255.1"), EFI_INVALID_PARAMETER);
  EXPECT_NE(P->ConsoleText().find("Invalid Gateway!"), std::string::npos) << P->ConsoleText();
  // Puts the good address back; saving checks the fields again and would otherwise stop at the
  // gateway.
  Form->Set(IP4_CONFIG2_KEY_GATEWAY, "192.168.10.1");

  // The save question runs the callback, which applies the fields and asks the browser to submit.
  EXPECT_EQ(Form->Select("Save Changes and Exit"), EFI_SUCCESS);
  EXPECT_EQ(Form->LastActionRequest(), EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  Form.reset();

  Info I = ReadInfo();
  EXPECT_EQ(I.Station, "192.168.10.12");
  EXPECT_EQ(I.Routes.back(), "0.0.0.0/0 via 192.168.10.1");
  Bytes Data;
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, Data), EFI_SUCCESS);
  EXPECT_EQ(Addresses(Data), (std::vector<std::string>{"192.168.10.8", "192.168.10.9"}));
  // Stored: policy, manual address, gateway and DNS servers.
  auto Stored = Variable();
  ASSERT_TRUE(Stored.has_value());
  // A 4-byte header, four item entries of 12 bytes, then the data: policy 4, manual address 8
  // (address and mask), gateway 4, two DNS servers 8. That is 76 bytes.
  EXPECT_EQ(Stored->size(), 4u + 4 * 12 + 4 + 8 + 4 + 8);
  EXPECT_EQ((*Stored)[2], 4);
}

// The request to submit does not tell whether the fields were accepted, so the test looks at the
// policy and the stored variable instead.
TEST_F(Config2FormTest, SaveWithAWrongFieldShowsTheMessageAndStillSubmits) {
  StartPlatform({.WithServer = false});
  StartService();
  auto Form = host::FormSession::Open(State()->FormCallback.HiiHandle, &gIp4Config2NvDataGuid);
  ASSERT_NE(Form, nullptr);
  ASSERT_EQ(Form->Set("Configured", "1"), EFI_SUCCESS);
  ASSERT_EQ(Form->Set("Enable DHCP", "0"), EFI_SUCCESS);
  ASSERT_EQ(Form->Set(IP4_CONFIG2_KEY_LOCAL_IP, "192.168.10.12"), EFI_SUCCESS);
  ASSERT_EQ(Form->Set(IP4_CONFIG2_KEY_SUBNET_MASK, "255.255.255.0"), EFI_SUCCESS);
  // More keys than one message needs, since both the refused gateway and the save below show one.
  P->QueueKeys(u"\r\r\r\r");
  EXPECT_EQ(Form->Set(IP4_CONFIG2_KEY_GATEWAY, "1.2.3.4.5"), EFI_INVALID_PARAMETER);
  // Removes the message of the refused entry, so that the one found below was written by the save.
  P->ClearConsole();
  Form->Select("Save Changes and Exit");
  EXPECT_EQ(Form->LastActionRequest(), EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_NE(P->ConsoleText().find("Invalid Gateway!"), std::string::npos) << P->ConsoleText();
  Form.reset();
  EXPECT_EQ(State()->Policy, Ip4Config2PolicyDhcp) << "nothing applied";
  // Header 4, one entry 12 and the policy 4 make 20 bytes: the record still holds the policy
  // alone.
  EXPECT_EQ(Variable()->size(), 20u);
}

}  // namespace
}  // namespace config2test
