// The scripted form browser against a driver written the firmware way (its
// configuration access uses the support library's HII helpers): render,
// change questions, conditions, callbacks in their order, submission,
// pop-ups, SendForm and BrowserCallback, and malformed IFR.
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/HiiUtil.h"
#include "lib/base/String.h"
#include "lib/uefi/DevicePath.h"
#include "network/ipv4/config/Ip4Config2Package.h"
#include "tests/hii/HiiBuild.h"

namespace hiitest {
namespace {

// Runs host::FormSession, the scripted browser, against a small driver whose settings live in
// Driver::Record. FormIfr and Strings build the form package, and the fixture registers it on the
// driver's handle, so that the browser reaches Extract, Route and Callback through the
// configuration access protocol. Edits stay in the session until a submit sends them through Route
// into Record. Each driver entry point logs to Calls, and the tests compare that log with the
// expected order. Other tests register packages without this driver: damaged IFR, a store kept in
// a UEFI variable, and the IPv4 setup form.
const EFI_GUID kFormGuid = {0x1C2B3A49, 0x5D6E, 0x4F70, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
constexpr CHAR16 kStoreName[] = u"TestData";

#pragma pack(push, 1)
// The question offsets in FormIfr are written as numbers and must follow this layout: Enabled 0,
// Mode 1, Name 2 to 17, Locked 18, Count 19, Spare 20 to 23. Moving a field means changing those
// numbers, the hexadecimal offsets in the configuration strings and the WIDTH=18 (24 bytes) in
// Extract.
struct TEST_NVDATA {
  UINT8 Enabled;
  UINT8 Mode;
  CHAR16 Name[8];
  UINT8 Locked;
  UINT8 Count;
  UINT8 Spare[4];
};
#pragma pack(pop)
static_assert(sizeof(TEST_NVDATA) == 24);

// The call log prints these ids in decimal, so kEnabled appears as 256, kMode as 257, kName as 258
// and kSave as 261.
enum : EFI_QUESTION_ID { kEnabled = 0x100, kMode = 0x101, kName = 0x102, kLocked = 0x103, kCount = 0x104, kSave = 0x105, kMore = 0x106 };

// String ids follow from position, starting at 1: "Test Setup" is 2, "Enabled" is 6, "Count" is 12
// and "Invalid name!" is 18. FormIfr and the pop-up in Callback use these numbers directly, so a
// text inserted in the middle shifts every id after it.
Bytes Strings() {
  return StringPackage("en-US", Ucs2Blocks({u"English", u"Test Setup", u"Help", u"Main", u"General", u"Enabled", u"Mode", u"Static",
                                            u"Dynamic", u"Name", u"Locked", u"Count", u"Static only", u"Save and Exit", u"More",
                                            u"Second form", u"unused", u"Invalid name!"}));
}

// Enabled, Mode, Name and the save action carry the callback flag; Locked, Count and the reference
// do not. That is why 259, 260 and 262 are absent from the expected call logs.
Bytes FormIfr() {
  constexpr uint8_t Cb = EFI_IFR_FLAG_CALLBACK;
  // "Static only" shows while Enabled and Mode static: suppressed when
  // NOT (Enabled == 1) OR Mode == 1 (the first comparison opens a scope
  // that closes after the OR, as compilers emit it).
  Bytes StaticOnly = Cat({EqIdVal(kEnabled, 1, true), Plain(EFI_IFR_NOT_OP), EqIdVal(kMode, 1), Plain(EFI_IFR_OR_OP), End()});
  // FormSetOp and FormOp leave their scopes open, so the End() after RefOp closes form 1 and the
  // last two close form 2 and the form set. Expressions are in postfix order: with Enabled 1 and
  // Mode 0, StaticOnly gives NOT 1 = 0, then 0 OR 0 = 0, and the text is shown.
  return Cat({FormSetOp(kFormGuid, 2, 3), VarStoreOp(kFormGuid, 1, sizeof(TEST_NVDATA), "TestData"), FormOp(1, 4), SubtitleOp(5),
              CheckboxOp(6, kEnabled, 0, Cb),
              Condition(EFI_IFR_SUPPRESS_IF_OP, EqIdVal(kEnabled, 0),
                        Cat({NumericOp(EFI_IFR_ONE_OF_OP, 7, kMode, 1, 0, 1, Cb, {{8, 0}, {9, 1}}), StringOp(10, kName, 2, 1, 8, Cb)})),
              Condition(EFI_IFR_GRAY_OUT_IF_OP, Plain(EFI_IFR_TRUE_OP), NumericOp(EFI_IFR_NUMERIC_OP, 11, kLocked, 18, 0, 255, 0)),
              Condition(EFI_IFR_GRAY_OUT_IF_OP, Cat({EqIdVal(kEnabled, 1), EqIdVal(kMode, 1), Plain(EFI_IFR_AND_OP)}),
                        NumericOp(EFI_IFR_NUMERIC_OP, 12, kCount, 19, 1, 10, 0)),
              Condition(EFI_IFR_SUPPRESS_IF_OP, StaticOnly, TextOp(13)), ActionOp(14, kSave, Cb), RefOp(15, kMore, 2), End(),
              FormOp(2, 15), TextOp(16), End(), End()});
}

// A device path is walked from node to node by the length in each header, so End has to follow
// Vendor directly in memory.
struct VendorPath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};

// The driver side of the form, written as firmware code writes it.
struct Driver {
  // The protocol functions are static and ignore their This argument; they find the driver's state
  // through this pointer, which SetUp sets before the protocols are installed.
  static Driver *Self;
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access{};
  VendorPath Path{};
  EFI_HANDLE Handle = nullptr;
  EFI_HII_HANDLE HiiHandle = nullptr;
  // The settings as the driver has them. Route changes them after a successful conversion, so a
  // test can tell a submitted value from one that still sits in the browser.
  TEST_NVDATA Record{};
  // One entry for each protocol call, in order of arrival. Extract and Route return early on a bad
  // argument or a foreign header without logging.
  std::vector<std::string> Calls;
  std::u16string NameSeen;  // the browser's copy while CHANGED ran
  bool DenyDynamic = false;
  CHAR16 KeySeen = 0;
  bool WithDefaults = false;
  bool RetrieveDynamic = false;
  bool SaveFails = false;

  // Answers with the asked blocks of Record as a configuration string. A null request, or one that
  // has a header but no OFFSET, means the whole store, so a full request is built first.
  static EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Request, EFI_STRING *Progress, EFI_STRING *Results) {
    if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
    *Progress = Request;
    if (Request != nullptr && !HiiConfigHeaderMatches(Request, &kFormGuid, kStoreName)) return EFI_NOT_FOUND;
    EFI_STRING Built = nullptr;
    const CHAR16 *Asked = Request;
    if (Request == nullptr || StrStr(Request, u"OFFSET") == nullptr) {
      EFI_STRING Header = HiiBuildConfigHeader(&kFormGuid, kStoreName, Self->Handle);
      // Configuration strings hold hexadecimal numbers: WIDTH=18 is 24 bytes, the size of
      // TEST_NVDATA.
      std::u16string Full = U(Header) + u"&OFFSET=0&WIDTH=18";
      FreePool(Header);
      // The size is in bytes and includes the terminator: two bytes for each character plus one
      // more character.
      Built = static_cast<EFI_STRING>(AllocateCopyPool((Full.size() + 1) * 2, Full.c_str()));
      Asked = Built;
    }
    EFI_STRING Where = nullptr;
    EFI_STATUS Status = gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, const_cast<EFI_STRING>(Asked),
                                                         reinterpret_cast<UINT8 *>(&Self->Record), sizeof(TEST_NVDATA), Results, &Where);
    // Asked may point into Built, so Built can be freed only after BlockToConfig has returned.
    if (Built != nullptr) FreePool(Built);
    if (!EFI_ERROR(Status) && Self->WithDefaults) {
      // Default values follow as a second part, as form compilers make drivers answer.
      EFI_STRING Header = HiiBuildConfigHeader(&kFormGuid, kStoreName, Self->Handle);
      // The default says Enabled is 0. A test that sets Record.Enabled to 1 can therefore tell
      // whether the browser took the value or the default behind it.
      std::u16string Both = U(*Results) + u"&" + U(Header) + u"&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=00";
      FreePool(Header);
      // The first answer is replaced by the longer one, so its pool buffer is released here, after
      // its text was copied into Both.
      FreePool(*Results);
      *Results = static_cast<EFI_STRING>(AllocateCopyPool((Both.size() + 1) * 2, Both.c_str()));
    }
    Self->Calls.push_back("ExtractConfig");
    return Status;
  }

  static EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Config, EFI_STRING *Progress) {
    if (Config == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
    *Progress = Config;
    if (!HiiConfigHeaderMatches(Config, &kFormGuid, kStoreName)) return EFI_NOT_FOUND;
    // Work starts on a copy of Record: bytes the configuration does not name keep their present
    // value, and a conversion that fails halfway leaves Record untouched.
    TEST_NVDATA Copy = Self->Record;
    UINTN Size = 0;
    // With Size 0 this call converts nothing and reports the length the blocks need, hence
    // EFI_BUFFER_TOO_SMALL is the expected result. The second call then does the conversion.
    EFI_STATUS Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Config, reinterpret_cast<UINT8 *>(&Copy), &Size, Progress);
    if (Status != EFI_BUFFER_TOO_SMALL) return Status;
    // The length comes from the caller's offsets and widths. Without this check a block behind the
    // 24 bytes would be written past Copy.
    if (Size > sizeof(Copy)) return EFI_INVALID_PARAMETER;
    Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Config, reinterpret_cast<UINT8 *>(&Copy), &Size, Progress);
    if (!EFI_ERROR(Status)) Self->Record = Copy;
    Self->Calls.push_back("RouteConfig");
    return Status;
  }

  // Logs the call first and then decides the result, so refused calls show up in Calls too. The
  // flags DenyDynamic, RetrieveDynamic and SaveFails let a test pick the answer.
  static EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8 Type,
                                    EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *Request) {
    // Indexed by the action value, so the order has to match the EFI_BROWSER_ACTION numbers 0 to
    // 5; a larger action is logged as "?".
    static const char *kNames[] = {"CHANGING", "CHANGED", "RETRIEVE", "FORM_OPEN", "FORM_CLOSE", "SUBMITTED"};
    std::string Call = std::string(Action <= 5 ? kNames[Action] : "?") + " " + std::to_string(Id);
    if (Action == EFI_BROWSER_ACTION_CHANGING || Action == EFI_BROWSER_ACTION_CHANGED) {
      if (Type == EFI_IFR_TYPE_BOOLEAN) Call += " bool=" + std::to_string(Value->b);
      if (Type == EFI_IFR_TYPE_NUM_SIZE_8) Call += " u8=" + std::to_string(Value->u8);
      // A string question hands over a string id, not the text. The text is looked up in the
      // driver's own package list, and "?" stands for an id that is not found there.
      if (Type == EFI_IFR_TYPE_STRING) Call += " string=" + host::ToUtf8(host::HiiLookupString(Self->HiiHandle, Value->string).value_or(u"?"));
      if (Type == EFI_IFR_TYPE_ACTION) Call += " action";
    }
    Self->Calls.push_back(Call);
    if (Action == EFI_BROWSER_ACTION_CHANGING && Id == kMode && Self->DenyDynamic && Value->u8 == 1) return EFI_ACCESS_DENIED;
    if (Action == EFI_BROWSER_ACTION_RETRIEVE && Id == kMode && Self->RetrieveDynamic) {
      Value->u8 = 1;  // the driver decides what the question shows
      return EFI_SUCCESS;
    }
    // CHANGING ends here as well when it is not denied. The browser has to take EFI_UNSUPPORTED as
    // "no objection", since the tests expect such changes to go through.
    if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
    if (Id == kName) {
      TEST_NVDATA Browser{};
      // Record still holds the old name at this point. The new one has to be fetched from the
      // browser's copy of the store.
      if (!HiiReadBrowserData(&kFormGuid, kStoreName, sizeof(Browser), reinterpret_cast<UINT8 *>(&Browser))) return EFI_NOT_FOUND;
      // A name of the full 8 characters fills the field and leaves no room for a terminator, so
      // the length is limited to 8 instead of searching for a zero.
      Self->NameSeen = std::u16string(Browser.Name, StrnLenS(Browser.Name, 8));
      if (Self->NameSeen == u"wait") {
        // A message box of the driver's own that waits for a key.
        gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(u"Press a key\r\n"));
        UINTN Index;
        EFI_INPUT_KEY Key{};
        if (EFI_ERROR(gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index)) || EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key)))
          return EFI_DEVICE_ERROR;
        Self->KeySeen = Key.UnicodeChar;
      }
      if (Self->NameSeen == u"bad") {
        EFI_HII_POPUP_PROTOCOL *Popup = nullptr;
        gBS->LocateProtocol(&gEfiHiiPopupProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Popup));
        EFI_HII_POPUP_SELECTION Selection;
        Popup->CreatePopup(Popup, EfiHiiPopupStyleError, EfiHiiPopupTypeOk, Self->HiiHandle, 18, &Selection);
        return EFI_INVALID_PARAMETER;
      }
    }
    if (Id == kSave) {
      *Request = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      if (Self->SaveFails) return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
};
Driver *Driver::Self = nullptr;

class FormBrowserTest : public HiiFixture {
 protected:
  Driver D;

  // The order matters: the HII services come first, then the library globals that the driver's
  // functions use, then Self and the protocols, and last the package list, which names the handle
  // the protocols were installed on.
  void SetUp() override {
    HiiFixture::SetUp();
    ASSERT_EQ(LibInitializeTables(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(HiiLibInitialize(), EFI_SUCCESS);
    Driver::Self = &D;
    D.Access = {Driver::Extract, Driver::Route, Driver::Callback};
    // The node length is stored as a low and a high byte. The vendor node is 20 bytes, so the high
    // byte is 0.
    D.Path.Vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
    D.Path.Vendor.Guid = kFormGuid;
    D.Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    // D.Handle is null on entry, so the call creates a new handle and stores it there for
    // Register.
    ASSERT_EQ(P.BootServices()->InstallMultipleProtocolInterfaces(&D.Handle, &gEfiDevicePathProtocolGuid, &D.Path,
                                                                  &gEfiHiiConfigAccessProtocolGuid, &D.Access, nullptr),
              EFI_SUCCESS);
    // Locked 7 and Count 3 reappear in the expected renderings and in the hexadecimal text of the
    // BrowserCallback test.
    D.Record.Locked = 7;
    D.Record.Count = 3;
    ASSERT_EQ(Register(List(kFormGuid, {Strings(), Package(EFI_HII_PACKAGE_FORMS, FormIfr())}), &D.HiiHandle, D.Handle), EFI_SUCCESS);
  }

  // Opening a form already causes an extract, FORM_OPEN and RETRIEVE calls. Calls is cleared so
  // that a test sees just what its own actions cause.
  std::unique_ptr<host::FormSession> Open() {
    EFI_STATUS Status = EFI_SUCCESS;
    auto S = host::FormSession::Open(D.HiiHandle, &kFormGuid, 0, &Status);
    EXPECT_EQ(Status, EFI_SUCCESS);
    D.Calls.clear();
    return S;
  }
};

TEST_F(FormBrowserTest, RenderChangeAndSaveInTheOrderOfTheBrowserActions) {
  EFI_STATUS Status = EFI_SUCCESS;
  auto S = host::FormSession::Open(D.HiiHandle, &kFormGuid, 0, &Status);
  ASSERT_TRUE(S) << Status;
  // Mode (257) and Name (258) get their callbacks although Enabled is 0 and both are suppressed:
  // these calls go by the callback flag, not by what is visible.
  EXPECT_EQ(D.Calls, (std::vector<std::string>{"ExtractConfig", "FORM_OPEN 256", "FORM_OPEN 257", "FORM_OPEN 258", "FORM_OPEN 261",
                                               "RETRIEVE 256", "RETRIEVE 257", "RETRIEVE 258", "RETRIEVE 261"}));
  // Enabled is 0, so Mode and Name are hidden. "Static only" is hidden too, because NOT (Enabled
  // == 1) is already true.
  EXPECT_EQ(S->Render(),
            "Test Setup\n== Main ==\n-- General --\n[ ] Enabled\nLocked: 7 (grayed out)\nCount: 3\n> Save and Exit\n-> More\n");

  D.Calls.clear();
  ASSERT_EQ(S->Set("Enabled", "on"), EFI_SUCCESS);
  EXPECT_EQ(D.Calls, (std::vector<std::string>{"CHANGING 256 bool=1", "CHANGED 256 bool=1"}));
  EXPECT_EQ(S->Render(),
            "Test Setup\n== Main ==\n-- General --\n[X] Enabled\nMode: <Static> {Static | Dynamic}\nName: \"\"\nLocked: 7 (grayed out)\n"
            "Count: 3\nStatic only\n> Save and Exit\n-> More\n");

  D.Calls.clear();
  ASSERT_EQ(S->Set(kName, "host1"), EFI_SUCCESS);
  EXPECT_EQ(D.NameSeen, u"host1");  // the driver read the browser's copy during CHANGED
  EXPECT_EQ(D.Calls, (std::vector<std::string>{"CHANGING 258 string=host1", "CHANGED 258 string=host1"}));
  ASSERT_EQ(S->Set("Mode", "Dynamic"), EFI_SUCCESS);
  // A one-of is set by its option text but read back as the stored number, here 1 for "Dynamic".
  EXPECT_EQ(S->Value(kMode), "1");
  // Enabled AND dynamic grays Count out; NOT/OR suppress the text.
  EXPECT_NE(S->Render().find("Count: 3 (grayed out)\n> Save"), std::string::npos) << S->Render();
  EXPECT_EQ(S->Render().find("Static only"), std::string::npos);
  // A grayed out question exists but refuses the change, hence EFI_ACCESS_DENIED; a suppressed one
  // gives EFI_NOT_FOUND in the next test.
  EXPECT_EQ(S->Set("Count", "4"), EFI_ACCESS_DENIED);
  EXPECT_EQ(S->Set("Locked", "1"), EFI_ACCESS_DENIED);
  EXPECT_TRUE(S->Changed());
  EXPECT_EQ(D.Record.Enabled, 0);  // nothing reached the driver yet

  D.Calls.clear();
  ASSERT_EQ(S->Select("Save and Exit"), EFI_SUCCESS);
  // The data is routed before SUBMITTED is reported, and the form closes last. Each round runs
  // over all four questions with a callback, not just the changed ones.
  EXPECT_EQ(D.Calls, (std::vector<std::string>{"CHANGING 261 action", "CHANGED 261 action", "RouteConfig", "SUBMITTED 256",
                                               "SUBMITTED 257", "SUBMITTED 258", "SUBMITTED 261", "FORM_CLOSE 256", "FORM_CLOSE 257",
                                               "FORM_CLOSE 258", "FORM_CLOSE 261"}));
  EXPECT_EQ(D.Record.Enabled, 1);
  EXPECT_EQ(D.Record.Mode, 1);
  EXPECT_EQ(std::u16string(D.Record.Name), u"host1");
  EXPECT_EQ(D.Record.Locked, 7);
  EXPECT_TRUE(S->Exited());
  EXPECT_EQ(S->LastActionRequest(), EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_EQ(S->Set("Enabled", "0"), EFI_ACCESS_DENIED);
  // The session has to be destroyed before the leak report is taken, or memory it still holds
  // could be counted.
  S.reset();
  EXPECT_TRUE(P.LeakReport().empty());
}

TEST_F(FormBrowserTest, RefusedValuesAndPopups) {
  auto S = Open();
  ASSERT_TRUE(S);
  EXPECT_EQ(S->Set("Mode", "Dynamic"), EFI_NOT_FOUND);  // suppressed while not enabled
  EXPECT_EQ(S->Set(kName, "x"), EFI_NOT_FOUND);
  EXPECT_EQ(S->Set("Nothing like it", "1"), EFI_NOT_FOUND);
  ASSERT_EQ(S->Set("Enabled", "1"), EFI_SUCCESS);
  // Each entry breaks one limit from FormIfr: Count takes 1 to 10, Mode knows the values 0 and 1
  // with their two texts, and Name takes 1 to 8 characters, so nine are too many.
  const std::pair<const char *, const char *> Refused[] = {
      {"Count", "11"}, {"Count", "0"}, {"Count", "abc"}, {"Count", "-1"}, {"Mode", "Other"}, {"Mode", "7"},
      {"Name", ""},    {"Name", "123456789"}, {"Enabled", "maybe"}};
  for (auto [Prompt, Value] : Refused) EXPECT_EQ(S->Set(Prompt, Value), EFI_INVALID_PARAMETER) << Prompt << " = " << Value;
  EXPECT_EQ(S->Select("Enabled"), EFI_INVALID_PARAMETER);
  // Hexadecimal input is accepted, and 0x0a is 10, the largest value Count allows.
  EXPECT_EQ(S->Set("Count", "0x0a"), EFI_SUCCESS);
  EXPECT_EQ(S->Value(kCount), "10");

  // CHANGING refused: the value stays as it was, CHANGED is not called.
  D.DenyDynamic = true;
  D.Calls.clear();
  EXPECT_EQ(S->Set("Mode", "1"), EFI_ACCESS_DENIED);
  EXPECT_EQ(S->Value(kMode), "0");
  EXPECT_EQ(D.Calls, (std::vector<std::string>{"CHANGING 257 u8=1"}));

  // CHANGED fails with a message: the pop-up is on the console, the value
  // stays in the browser and is submitted as the user left it.
  P.ClearConsole();
  EXPECT_EQ(S->Set("Name", "bad"), EFI_INVALID_PARAMETER);
  EXPECT_NE(P.ConsoleText().find("| Invalid name!"), std::string::npos) << P.ConsoleText();
  EXPECT_EQ(host::HiiPopupMessages(), std::vector<std::string>{"Invalid name!"});
  EXPECT_EQ(S->Value(kName), "bad");
  ASSERT_EQ(S->Submit(), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(D.Record.Name), u"bad");
  EXPECT_EQ(D.Record.Count, 10);
  EXPECT_FALSE(S->Changed());
  S->Set("Count", "5");
  // Discard goes back to the last submitted state: Count returns to 10, not to the 3 it had when
  // the form was opened.
  S->Discard();
  EXPECT_EQ(S->Value(kCount), "10");
  EXPECT_FALSE(S->Exited());

  // A failed callback's action request is not carried out.
  D.SaveFails = true;
  // An unsaved change gives a submission something to write, so the missing RouteConfig below
  // shows that none took place.
  S->Set("Count", "6");
  D.Calls.clear();
  EXPECT_EQ(S->Select(kSave), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S->LastActionRequest(), EFI_BROWSER_ACTION_REQUEST_SUBMIT);  // asked for ...
  EXPECT_FALSE(S->Exited());                                            // ... but not done
  EXPECT_EQ(D.Calls, (std::vector<std::string>{"CHANGING 261 action", "CHANGED 261 action"}));
  S->Discard();

  // A driver waiting for a key gets one; an unused key is taken back.
  EXPECT_EQ(S->Set("Name", "wait"), EFI_SUCCESS);
  EXPECT_EQ(D.KeySeen, u'\r');
  EFI_INPUT_KEY Key;
  EXPECT_EQ(P.SystemTable()->ConIn->ReadKeyStroke(P.SystemTable()->ConIn, &Key), EFI_NOT_READY);
  EXPECT_TRUE(P.Violations().empty());

  // References switch forms with their close and open callbacks.
  D.Calls.clear();
  ASSERT_EQ(S->Select("More"), EFI_SUCCESS);
  EXPECT_EQ(S->CurrentForm(), 2);
  EXPECT_EQ(S->Render(), "Test Setup\n== More ==\nSecond form\n");
  // The reference has no callback flag of its own, so the first call logged is the closing of form
  // 1 and not a CHANGING for 262.
  EXPECT_EQ(D.Calls.front(), "FORM_CLOSE 256");
}

TEST_F(FormBrowserTest, SendFormRunsTheScriptAndBrowserCallbackSeesTheCopy) {
  UINTN Size = 0;
  CHAR16 Probe;
  EXPECT_EQ(Browser->BrowserCallback(Browser, &Size, &Probe, TRUE, &kFormGuid, kStoreName), EFI_NOT_FOUND);  // no form shown

  // The script runs inside SendForm, while the form is shown. BrowserCallback is therefore
  // expected to work in here and to answer EFI_NOT_FOUND before and after.
  host::HiiSetSendFormScript([&](host::FormSession &S) {
    // Retrieve: the whole store as one block, after a size query.
    UINTN Need = 0;
    EXPECT_EQ(Browser->BrowserCallback(Browser, &Need, &Probe, TRUE, &kFormGuid, kStoreName), EFI_BUFFER_TOO_SMALL);
    // Need counts bytes, and the text has two bytes for each character.
    std::u16string Text(Need / 2, u'\0');
    ASSERT_EQ(Browser->BrowserCallback(Browser, &Need, Text.data(), TRUE, &kFormGuid, kStoreName), EFI_SUCCESS);
    // The fixed part up to "VALUE=" is 24 characters long, so the digits begin at index 24; the
    // next check reads six bytes, offsets 23 down to 18.
    EXPECT_EQ(Text.substr(0, 25), u"OFFSET=0&WIDTH=18&VALUE=0");
    EXPECT_EQ(Text.substr(24, 12), u"000000000307");  // spare bytes, Count 3, Locked 7: the last byte first
    // Write: applied to the browser's copy, refused whole when malformed.
    std::u16string Write = u"OFFSET=13&WIDTH=1&VALUE=05";
    UINTN WriteSize = (Write.size() + 1) * 2;
    EXPECT_EQ(Browser->BrowserCallback(Browser, &WriteSize, Write.data(), FALSE, &kFormGuid, kStoreName), EFI_SUCCESS);
    EXPECT_EQ(S.Value(kCount), "5");
    // The first block alone would be valid and set Count to 6. The second covers bytes 23 and 24,
    // one past the store, so Count staying 5 shows that neither was applied.
    std::u16string Beyond = u"OFFSET=13&WIDTH=1&VALUE=06&OFFSET=17&WIDTH=2&VALUE=0000";
    EXPECT_EQ(Browser->BrowserCallback(Browser, &WriteSize, Beyond.data(), FALSE, &kFormGuid, kStoreName), EFI_INVALID_PARAMETER);
    EXPECT_EQ(S.Value(kCount), "5");
    EXPECT_EQ(Browser->BrowserCallback(Browser, &WriteSize, Write.data(), FALSE, &kFormGuid, u"Other"), EFI_NOT_FOUND);
    EXPECT_EQ(S.Set("Enabled", "1"), EFI_SUCCESS);
    EXPECT_EQ(S.Select(kSave), EFI_SUCCESS);
  });
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(Browser->SendForm(Browser, &D.HiiHandle, 1, nullptr, 0, nullptr, &Request), EFI_SUCCESS);
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_EQ(D.Record.Enabled, 1);
  EXPECT_EQ(D.Record.Count, 5);
  EXPECT_EQ(Browser->BrowserCallback(Browser, &Size, &Probe, TRUE, &kFormGuid, kStoreName), EFI_NOT_FOUND);  // closed again

  // Without a script the form is written to the console.
  host::HiiSetSendFormScript(nullptr);
  P.ClearConsole();
  ASSERT_EQ(Browser->SendForm(Browser, &D.HiiHandle, 1, nullptr, 0, nullptr, &Request), EFI_SUCCESS);
  // Enabled is checked in a newly opened form because the script's submission reached Record, from
  // which the values are extracted again.
  EXPECT_NE(P.ConsoleText().find("Test Setup\r\n== Main ==\r\n-- General --\r\n[X] Enabled\r\n"), std::string::npos) << P.ConsoleText();
  EXPECT_EQ(Browser->SendForm(Browser, nullptr, 1, nullptr, 0, nullptr, &Request), EFI_INVALID_PARAMETER);
  EFI_GUID Unknown = kFormGuid;
  Unknown.Data1 ^= 1;
  EXPECT_EQ(Browser->SendForm(Browser, &D.HiiHandle, 1, &Unknown, 0, nullptr, &Request), EFI_NOT_FOUND);
  EXPECT_TRUE(P.LeakReport().empty());
}

TEST_F(FormBrowserTest, MalformedIfrIsRefusedAndNeverOverrun) {
  Bytes Ifr = FormIfr();
  // A refusal may come from the registration or from opening the form, and either status is
  // returned. No driver handle is given, so no driver callbacks are involved, and the form set
  // GUID is left null because a flipped byte may have changed it.
  auto Try = [&](const Bytes &Form) {
    EFI_HII_HANDLE H = nullptr;
    EFI_STATUS Status = Register(List(kFormGuid, {Strings(), Package(EFI_HII_PACKAGE_FORMS, Form)}), &H);
    if (EFI_ERROR(Status)) return Status;
    auto S = host::FormSession::Open(H, nullptr, 0, &Status);
    if (S) {
      S->Render();
      S->Set("Enabled", "1");
      S->Render();
      S->Exit();
    }
    // The list is removed after each try, so the many rounds of the loop below do not pile up in
    // the database.
    Db->RemovePackageList(Db, H);
    return Status;
  };
  Bytes Unbalanced = Ifr;
  // An END opcode is its code and the length 2. This one closes a scope that was never opened.
  Unbalanced.insert(Unbalanced.end(), {EFI_IFR_END_OP, 2});
  Bytes Open = Ifr;
  Open.resize(Open.size() - 2);  // the form set's END missing
  // The checkbox body has 3 bytes where the question header alone needs 11. The scopes balance, so
  // the length is the one thing wrong.
  Bytes ShortCheckbox = Cat({FormSetOp(kFormGuid, 2, 3), FormOp(1, 4), Op(EFI_IFR_CHECKBOX_OP, false, {6, 0, 6}), End(), End()});
  Bytes Outside = Cat({FormSetOp(kFormGuid, 2, 3), CheckboxOp(6, kEnabled, 0, 0), End()});
  // The 20 bytes are used up by the GUID (16), the id (2) and the size (2), which leaves nothing
  // for the name or its terminator.
  Bytes NoTerminator = Cat({FormSetOp(kFormGuid, 2, 3), Op(EFI_IFR_VARSTORE_OP, false, Bytes(20, 1)), End()});
  for (const Bytes *Bad : {&Unbalanced, &Open, &ShortCheckbox, &Outside, &NoTerminator}) EXPECT_EQ(Try(*Bad), EFI_INVALID_PARAMETER);

  // A question naming storage beyond its store is shown, never read.
  Bytes Beyond = Cat({FormSetOp(kFormGuid, 2, 3), VarStoreOp(kFormGuid, 1, 4, "TestData"), FormOp(1, 4),
                      StringOp(10, kName, 2, 1, 8, 0), End(), End()});
  EFI_HII_HANDLE H = nullptr;
  ASSERT_EQ(Register(List(kFormGuid, {Strings(), Package(EFI_HII_PACKAGE_FORMS, Beyond)}), &H), EFI_SUCCESS);
  EFI_STATUS Status;
  auto S = host::FormSession::Open(H, nullptr, 0, &Status);
  ASSERT_TRUE(S);
  EXPECT_EQ(S->Render(), "Test Setup\n== Main ==\nName: \"<no storage>\"\n");
  EXPECT_EQ(S->Set("Name", "a"), EFI_UNSUPPORTED);
  S.reset();

  // Every byte flipped: a status or a form, never a crash or an overrun.
  for (size_t I = 0; I < Ifr.size(); I++) {
    // In an opcode's second byte, 0x80 toggles the scope bit and 0x7F inverts the whole length: 2
    // becomes 0x7D, which runs far past the opcode.
    for (uint8_t Bits : {0x01, 0x7F, 0x80}) {
      Bytes B = Ifr;
      B[I] ^= Bits;
      Try(B);
    }
  }
}

TEST_F(FormBrowserTest, DefaultsAfterTheValuesAndEfiVariableStores) {
  D.Record.Enabled = 1;
  D.WithDefaults = true;
  auto S = Open();
  ASSERT_TRUE(S);
  EXPECT_EQ(S->Value(kEnabled), "1");  // the values, not the defaults behind them
  // The first session ends before the second opens, so that the new one extracts and retrieves its
  // values afresh.
  S.reset();
  D.RetrieveDynamic = true;
  S = Open();
  EXPECT_EQ(S->Value(kMode), "1");  // RETRIEVE handed a value back

  // A store kept in a UEFI variable is read and written by the browser itself.
  const EFI_GUID VarGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  Bytes Efi;
  Put16(Efi, 2);  // store id
  PutGuid(Efi, VarGuid);
  Put32(Efi, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  Put16(Efi, 2);
  for (char C : std::string("Knob")) Efi.push_back(uint8_t(C));
  Efi.push_back(0);
  // The question is built by hand because NumericOp always names store 1. This one uses store 2 at
  // offset 1, with prompt 12, "Count".
  Bytes Question = QuestionHeader(12, 12, 0x200, 2, 1, 0);
  Question.insert(Question.end(), {EFI_IFR_NUMERIC_SIZE_1, 0, 100, 1});
  // The numeric opcode opens no scope here, so the two END opcodes close the form and the form
  // set.
  Bytes Form = Cat({FormSetOp(VarGuid, 2, 3), Op(EFI_IFR_VARSTORE_EFI_OP, false, Efi), FormOp(1, 4), Op(EFI_IFR_NUMERIC_OP, false, Question),
                    End(), End()});
  uint8_t Stored[2] = {0, 42};
  ASSERT_EQ(P.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(u"Knob"), const_cast<EFI_GUID *>(&VarGuid),
                                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 2, Stored),
            EFI_SUCCESS);
  EFI_HII_HANDLE H = nullptr;
  ASSERT_EQ(Register(List(VarGuid, {Strings(), Package(EFI_HII_PACKAGE_FORMS, Form)}), &H), EFI_SUCCESS);
  EFI_STATUS Status;
  auto V = host::FormSession::Open(H, &VarGuid, 0, &Status);
  ASSERT_TRUE(V) << Status;
  EXPECT_EQ(V->Render(), "Test Setup\n== Main ==\nCount: 42\n");
  ASSERT_EQ(V->Set("Count", "43"), EFI_SUCCESS);
  ASSERT_EQ(V->Submit(), EFI_SUCCESS);
  // GetVariable takes the buffer size in and gives the data size back, so Size is set again before
  // each read.
  UINTN Size = sizeof(Stored);
  ASSERT_EQ(P.RuntimeServices()->GetVariable(const_cast<CHAR16 *>(u"Knob"), const_cast<EFI_GUID *>(&VarGuid), nullptr, &Size, Stored),
            EFI_SUCCESS);
  EXPECT_EQ(Stored[1], 43);

  // Configuration routing serves such a store from the variable too.
  std::u16string Header = u"GUID=11111111222233330404040404040404&NAME=004b006e006f0062&PATH=";
  EFI_STRING Progress = nullptr, Results = nullptr;
  ASSERT_EQ(Routing->ExtractConfig(Routing, Header.data(), &Progress, &Results), EFI_SUCCESS);
  // Values are written with the last byte first: 2b is byte 1 (43, just submitted) and 00 is byte
  // 0.
  EXPECT_EQ(U(Results), Header + u"&OFFSET=0&WIDTH=2&VALUE=2b00");
  P.BootServices()->FreePool(Results);
  std::u16string Config = Header + u"&OFFSET=1&WIDTH=1&VALUE=07";
  ASSERT_EQ(Routing->RouteConfig(Routing, Config.data(), &Progress), EFI_SUCCESS);
  // Two bytes from offset 1 end at byte 3, while the variable holds 2.
  std::u16string Beyond = Header + u"&OFFSET=1&WIDTH=2&VALUE=0707";
  EXPECT_EQ(Routing->RouteConfig(Routing, Beyond.data(), &Progress), EFI_INVALID_PARAMETER);
  Size = sizeof(Stored);
  ASSERT_EQ(P.RuntimeServices()->GetVariable(const_cast<CHAR16 *>(u"Knob"), const_cast<EFI_GUID *>(&VarGuid), nullptr, &Size, Stored),
            EFI_SUCCESS);
  EXPECT_EQ(Stored[1], 7);
}

// The packages the IPv4 driver registers for its setup form are read and
// shown by this browser: conditions, string limits and storage offsets.
using Ipv4SetupFormTest = HiiFixture;

TEST_F(Ipv4SetupFormTest, RendersAndEdits) {
  const EFI_GUID Guid = {0x9B942747, 0x154E, 0x4D29, {0xA4, 0x36, 0xBF, 0x71, 0x00, 0xC8, 0xB5, 0x3B}};
  // The first four bytes of each array are skipped; what follows begins with the package header
  // that List expects.
  Bytes Strings(mIp4Config2StringsBin + 4, mIp4Config2StringsBin + sizeof(mIp4Config2StringsBin));
  Bytes Form(mIp4Config2FormBin + 4, mIp4Config2FormBin + sizeof(mIp4Config2FormBin));
  Bytes Whole = List(Guid, {Strings, Form});
  ASSERT_EQ(Whole.size(), 1330u);
  EFI_HII_HANDLE H = nullptr;
  ASSERT_EQ(Register(Whole, &H), EFI_SUCCESS);
  EFI_STATUS Status;
  auto S = host::FormSession::Open(H, &Guid, 0, &Status);
  ASSERT_TRUE(S) << Status;
  EXPECT_EQ(S->Render(), "IPv4 Network Configuration\n==  ==\n[ ] Configured\n\n> Save Changes and Exit\n");
  ASSERT_EQ(S->Set(256, "1"), EFI_SUCCESS);
  EXPECT_EQ(S->Render(),
            "IPv4 Network Configuration\n==  ==\n[X] Configured\n[ ] Enable DHCP\nLocal IP Address: \"\"\nLocal NetMask: \"\"\n"
            "Local Gateway: \"\"\nLocal DNS Servers: \"\"\n\n> Save Changes and Exit\n");
  EXPECT_EQ(S->Set("Local IP Address", "1.2.3"), EFI_INVALID_PARAMETER);  // under 7 characters
  EXPECT_EQ(S->Set("Local IP Address", "192.168.100.200x"), EFI_INVALID_PARAMETER);  // over 15
  ASSERT_EQ(S->Set("Local IP Address", "192.168.10.12"), EFI_SUCCESS);
  ASSERT_EQ(S->Set("Local DNS Servers", "10.0.0.2 10.0.0.3"), EFI_SUCCESS);
  std::vector<uint8_t> Record = S->Store("IP4_CONFIG2_IFR_NVDATA");
  ASSERT_EQ(Record.size(), 608u);
  EXPECT_EQ(Record[0], 1);
  // The two addresses set above both begin with '1', so bytes 2 and 98 show where their texts
  // start in the record. Byte 0 is the "Configured" checkbox.
  EXPECT_EQ(Record[2], '1');
  EXPECT_EQ(Record[98], '1');
  ASSERT_EQ(S->Set("Enable DHCP", "1"), EFI_SUCCESS);
  // With DHCP enabled the manual address questions are suppressed, so their prompts vanish from
  // the rendering.
  EXPECT_EQ(S->Render().find("Local IP Address"), std::string::npos);
}

}  // namespace
}  // namespace hiitest
