// Builders for HII package lists, string packages and IFR opcodes used by
// the HII tests, and a fixture with the HII services installed.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/uefi/Protocol/HiiIfr.h"
#include "platform/core/Platform.h"
#include "platform/hii/Hii.h"

namespace hiitest {

using Bytes = std::vector<uint8_t>;

// Builds HII data as plain byte vectors, in little-endian order, and offers a fixture that
// registers them. The Put functions append raw fields, Op puts the code and length in front of an
// IFR body, Package adds a package header, and List joins packages under a GUID and a total
// length. Nothing here checks what it is given, so tests can also build malformed input. FormSetOp
// and FormOp leave their scope open and the caller adds the matching End(), while the builders for
// subtitles, checkboxes, strings, numerics, actions and conditions close their own.
inline void Put16(Bytes &B, uint16_t V) {
  B.push_back(uint8_t(V));
  B.push_back(uint8_t(V >> 8));
}
inline void Put32(Bytes &B, uint32_t V) {
  for (int I = 0; I < 4; I++) B.push_back(uint8_t(V >> (8 * I)));
}
inline void PutGuid(Bytes &B, const EFI_GUID &G) {
  const uint8_t *P = reinterpret_cast<const uint8_t *>(&G);
  B.insert(B.end(), P, P + sizeof(G));
}
// The terminator is always added, so an empty text still takes two bytes.
inline void PutUcs2(Bytes &B, const std::u16string &S) {
  for (char16_t C : S) Put16(B, uint16_t(C));
  Put16(B, 0);
}
inline void Append(Bytes &B, const Bytes &More) { B.insert(B.end(), More.begin(), More.end()); }

// A package: header (24-bit length, type) then Body.
inline Bytes Package(uint8_t Type, const Bytes &Body) {
  Bytes B;
  // The length fills the low 24 bits and counts the four header bytes; the type sits in the top
  // byte. A body of 6 bytes gives length 10. A body near 16 MB would run into the type.
  Put32(B, uint32_t(Body.size() + 4) | uint32_t(Type) << 24);
  Append(B, Body);
  return B;
}

// String package body after the header: string blocks (end block added).
inline Bytes StringPackage(const std::string &Language, const Bytes &Blocks, bool AddEnd = true) {
  Bytes Header;
  // The 46 fixed bytes are the package header (4), the header size (4), the string offset (4),
  // sixteen 16-bit words (32) and the language name id (2). With "en-US" and its terminator the
  // size is 52.
  uint32_t HdrSize = uint32_t(46 + Language.size() + 1);
  Put32(Header, HdrSize);
  // The string blocks follow the header directly, so their offset equals the header size.
  Put32(Header, HdrSize);
  for (int I = 0; I < 16; I++) Put16(Header, 0);
  // String 1 names the language, so the first block should be that name, such as "English".
  Put16(Header, 1);
  Header.insert(Header.end(), Language.begin(), Language.end());
  Header.push_back(0);
  Append(Header, Blocks);
  // Without the end block the package gives a reader no marker to stop at except its length.
  if (AddEnd) Header.push_back(EFI_HII_SIBT_END);
  return Package(EFI_HII_PACKAGE_STRINGS, Header);
}

// UCS-2 string blocks, one per text, ids from the first free one.
inline Bytes Ucs2Blocks(std::initializer_list<std::u16string> Texts) {
  Bytes B;
  for (auto &T : Texts) {
    B.push_back(EFI_HII_SIBT_STRING_UCS2);
    PutUcs2(B, T);
  }
  return B;
}

inline Bytes List(const EFI_GUID &Guid, std::initializer_list<Bytes> Packages) {
  Bytes B;
  PutGuid(B, Guid);
  // Holds the place of the total length, which is known only after the packages and the end
  // package have been added.
  Put32(B, 0);
  for (auto &P : Packages) Append(B, P);
  Put32(B, 4u | uint32_t(EFI_HII_PACKAGE_END) << 24);
  uint32_t Length = uint32_t(B.size());
  // The length field lies right behind the 16-byte GUID. It covers the whole list: an empty one is
  // 20 bytes of header plus 4 of end package, 24.
  std::memcpy(B.data() + 16, &Length, 4);
  return B;
}

// ---- IFR ----
inline Bytes Op(uint8_t Code, bool Scope, const Bytes &Body = {}) {
  Bytes B;
  B.push_back(Code);
  // The length counts the two opcode bytes and shares its byte with the scope flag in bit 7. A
  // checkbox body of 12 bytes gives 14, or 0x8E with scope. A body over 125 bytes would spill into
  // the flag.
  B.push_back(uint8_t((Body.size() + 2) | (Scope ? 0x80 : 0)));
  Append(B, Body);
  return B;
}
inline Bytes End() { return Op(EFI_IFR_END_OP, false); }
// Gives 11 bytes, five 16-bit fields and the flags. The type-specific fields of a question have to
// follow directly.
inline Bytes QuestionHeader(uint16_t Prompt, uint16_t Help, uint16_t Id, uint16_t Store, uint16_t Offset, uint8_t Flags) {
  Bytes B;
  Put16(B, Prompt);
  Put16(B, Help);
  Put16(B, Id);
  Put16(B, Store);
  Put16(B, Offset);
  B.push_back(Flags);
  return B;
}
inline Bytes FormSetOp(const EFI_GUID &Guid, uint16_t Title, uint16_t Help) {
  Bytes B;
  PutGuid(B, Guid);
  Put16(B, Title);
  Put16(B, Help);
  // Says that one class GUID follows; the two have to change together.
  B.push_back(1);
  PutGuid(B, gEfiHiiPlatformSetupFormsetGuid);
  return Op(EFI_IFR_FORM_SET_OP, true, B);
}
inline Bytes VarStoreOp(const EFI_GUID &Guid, uint16_t Id, uint16_t Size, const std::string &Name) {
  Bytes B;
  PutGuid(B, Guid);
  Put16(B, Id);
  Put16(B, Size);
  B.insert(B.end(), Name.begin(), Name.end());
  B.push_back(0);
  return Op(EFI_IFR_VARSTORE_OP, false, B);
}
inline Bytes FormOp(uint16_t Id, uint16_t Title) {
  Bytes B;
  Put16(B, Id);
  Put16(B, Title);
  return Op(EFI_IFR_FORM_OP, true, B);
}
inline Bytes SubtitleOp(uint16_t Prompt) {
  Bytes B;
  Put16(B, Prompt);
  Put16(B, 0);
  B.push_back(0);
  Bytes R = Op(EFI_IFR_SUBTITLE_OP, true, B);
  Append(R, End());
  return R;
}
inline Bytes TextOp(uint16_t Prompt, uint16_t Two = 0) {
  Bytes B;
  Put16(B, Prompt);
  Put16(B, 0);
  Put16(B, Two);
  return Op(EFI_IFR_TEXT_OP, false, B);
}
inline Bytes CheckboxOp(uint16_t Prompt, uint16_t Id, uint16_t Offset, uint8_t QFlags) {
  Bytes B = QuestionHeader(Prompt, Prompt, Id, 1, Offset, QFlags);
  B.push_back(0);
  Bytes R = Op(EFI_IFR_CHECKBOX_OP, true, B);
  Append(R, End());
  return R;
}
// Min and Max count characters, not bytes: Max 8 needs 16 bytes in the store. Inside goes before
// the END, so its opcodes belong to this question. The store id is fixed at 1, as in CheckboxOp
// and NumericOp.
inline Bytes StringOp(uint16_t Prompt, uint16_t Id, uint16_t Offset, uint8_t Min, uint8_t Max, uint8_t QFlags, const Bytes &Inside = {}) {
  Bytes B = QuestionHeader(Prompt, Prompt, Id, 1, Offset, QFlags);
  B.push_back(Min);
  B.push_back(Max);
  B.push_back(0);
  Bytes R = Op(EFI_IFR_STRING_OP, true, B);
  Append(R, Inside);
  Append(R, End());
  return R;
}
// One byte numeric or one-of; Options for one-of as (text id, value).
inline Bytes NumericOp(uint8_t Code, uint16_t Prompt, uint16_t Id, uint16_t Offset, uint8_t Min, uint8_t Max, uint8_t QFlags,
                       std::initializer_list<std::pair<uint16_t, uint8_t>> Options = {}) {
  Bytes B = QuestionHeader(Prompt, Prompt, Id, 1, Offset, QFlags);
  B.push_back(EFI_IFR_NUMERIC_SIZE_1);
  B.push_back(Min);
  B.push_back(Max);
  // A numeric steps by 1. For a one-of the choice comes from the option opcodes, so the step is 0.
  B.push_back(Code == EFI_IFR_NUMERIC_OP ? 1 : 0);
  Bytes R = Op(Code, true, B);
  for (auto [Text, Value] : Options) {
    Bytes O;
    Put16(O, Text);
    O.push_back(0);
    O.push_back(EFI_IFR_TYPE_NUM_SIZE_8);
    O.push_back(Value);
    Append(R, Op(EFI_IFR_ONE_OF_OPTION_OP, false, O));
  }
  Append(R, End());
  return R;
}
inline Bytes ActionOp(uint16_t Prompt, uint16_t Id, uint8_t QFlags) {
  // Store 0 and offset 0xFFFF mark a question without storage; RefOp does the same.
  Bytes B = QuestionHeader(Prompt, Prompt, Id, 0, 0xFFFF, QFlags);
  Put16(B, 0);
  Bytes R = Op(EFI_IFR_ACTION_OP, true, B);
  Append(R, End());
  return R;
}
inline Bytes RefOp(uint16_t Prompt, uint16_t Id, uint16_t Form) {
  Bytes B = QuestionHeader(Prompt, Prompt, Id, 0, 0xFFFF, 0);
  Put16(B, Form);
  return Op(EFI_IFR_REF_OP, false, B);
}
// With Scope set the caller has to add an End() after the rest of the expression.
inline Bytes EqIdVal(uint16_t Question, uint16_t Value, bool Scope = false) {
  Bytes B;
  Put16(B, Question);
  Put16(B, Value);
  return Op(EFI_IFR_EQ_ID_VAL_OP, Scope, B);
}
inline Bytes Plain(uint8_t Code) { return Op(Code, false); }
// A condition opcode around an expression and statements.
inline Bytes Condition(uint8_t Code, const Bytes &Expression, const Bytes &Statements) {
  // The expression has to come first, as its result decides about the statements after it. The END
  // closes the condition itself; a scope opened within the expression must already be closed.
  Bytes R = Op(Code, true);
  Append(R, Expression);
  Append(R, Statements);
  Append(R, End());
  return R;
}
inline Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes R;
  for (auto &P : Parts) Append(R, P);
  return R;
}

// A null result becomes a text that a comparison can show, where building a string from a null
// pointer would be undefined.
inline std::u16string U(const CHAR16 *S) { return S == nullptr ? u"<null>" : std::u16string(S); }

// A platform with the HII services, the protocols found as firmware finds them.
class HiiFixture : public ::testing::Test {
 protected:
  host::Platform P;
  EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
  EFI_HII_STRING_PROTOCOL *Str = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;
  EFI_HII_POPUP_PROTOCOL *Popup = nullptr;

  void SetUp() override {
    host::InstallHii(P);
    auto *Bs = P.BootServices();
    ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<void **>(&Db)), EFI_SUCCESS);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<void **>(&Str)), EFI_SUCCESS);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<void **>(&Routing)), EFI_SUCCESS);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<void **>(&Browser)), EFI_SUCCESS);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiPopupProtocolGuid, nullptr, reinterpret_cast<void **>(&Popup)), EFI_SUCCESS);
  }

  // Registers a list from an exact-size copy (so that any read beyond it is caught).
  EFI_STATUS Register(const Bytes &List, EFI_HII_HANDLE *Handle, EFI_HANDLE Driver = nullptr) {
    Bytes Copy = List;
    // Copy is destroyed on return, so the database cannot rely on these bytes afterwards.
    return Db->NewPackageList(Db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(Copy.data()), Driver, Handle);
  }

  std::u16string Get(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const char *Language, EFI_STATUS *Status = nullptr) {
    UINTN Size = 0;
    CHAR16 Probe = 0;
    // The first call has size 0 and just asks for the length; any failure other than
    // EFI_BUFFER_TOO_SMALL yields an empty text and the status.
    EFI_STATUS S = Str->GetString(Str, reinterpret_cast<const CHAR8 *>(Language), Handle, Id, &Probe, &Size, nullptr);
    if (S == EFI_BUFFER_TOO_SMALL) {
      std::u16string Text(Size / 2, u'\0');
      S = Str->GetString(Str, reinterpret_cast<const CHAR8 *>(Language), Handle, Id, Text.data(), &Size, nullptr);
      if (Status) *Status = S;
      // The size includes the terminator: "Main" needs 10 bytes, which makes 5 characters, and
      // dropping the last leaves 4.
      if (!Text.empty()) Text.pop_back();
      return Text;
    }
    if (Status) *Status = S;
    return u"";
  }
};

}  // namespace hiitest
