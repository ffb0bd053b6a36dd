// HII database and strings: package lists, string blocks, languages and
// the size protocol of the string calls; malformed lists are refused.
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/HiiUtil.h"
#include "tests/hii/HiiBuild.h"

namespace hiitest {
namespace {

const EFI_GUID kListGuid = {0xD5D16EDC, 0x35C5, 0x4866, {0xBD, 0xE5, 0x2B, 0x64, 0xA2, 0x26, 0x55, 0x6E}};

// Ids count from 1, and string 1 holds the language's own name. English has ids 1 to 3 and French
// 1 and 2; the tests use that gap at 3. In "fr-FR;fr-CA" the first tag is the primary language and
// the second a secondary one.
Bytes TwoLanguages() {
  return List(kListGuid, {StringPackage("en-US", Ucs2Blocks({u"English", u"Hello", u"Bye"})),
                          StringPackage("fr-FR;fr-CA", Ucs2Blocks({u"Francais", u"Bonjour"}))});
}

using HiiDatabaseTest = HiiFixture;

TEST_F(HiiDatabaseTest, StringsPerLanguageAndTheSizeProtocol) {
  EFI_HII_HANDLE H = nullptr;
  ASSERT_EQ(Register(TwoLanguages(), &H), EFI_SUCCESS);
  EXPECT_EQ(Get(H, 2, "en-US"), u"Hello");
  EXPECT_EQ(Get(H, 2, "fr-fr"), u"Bonjour");  // language tags compare without case

  // Size query: the needed size in bytes with the terminator, nothing written.
  CHAR16 Buffer[8];
  std::fill(std::begin(Buffer), std::end(Buffer), u'#');
  // Hello needs (5 + 1) * 2 = 12 bytes, so 2 is too small, and the # fill shows whether a part of
  // the text was copied anyway.
  UINTN Size = 2;
  EXPECT_EQ(Str->GetString(Str, reinterpret_cast<const CHAR8 *>("en-US"), H, 2, Buffer, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);
  EXPECT_EQ(Buffer[0], u'#');
  Size = 12;
  EXPECT_EQ(Str->GetString(Str, reinterpret_cast<const CHAR8 *>("en-US"), H, 2, Buffer, &Size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(U(Buffer), u"Hello");
  // Size claims four bytes that a null buffer cannot supply, so a bad argument is expected here,
  // not the needed size.
  Size = 4;
  EXPECT_EQ(Str->GetString(Str, reinterpret_cast<const CHAR8 *>("en-US"), H, 2, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->GetString(Str, nullptr, H, 2, Buffer, &Size, nullptr), EFI_INVALID_PARAMETER);

  EFI_STATUS Status;
  Get(H, 3, "fr-FR", &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);  // the French package has no string 3
  Get(H, 2, "de-DE", &Status);
  EXPECT_EQ(Status, EFI_INVALID_LANGUAGE);  // string 2 exists, not in German
  // No language has string 9, so the missing id is reported even though German is missing as well.
  Get(H, 9, "de-DE", &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);

  char Languages[32];
  // "en-US;fr-FR" is 11 one-byte characters plus the terminator, 12 in all. The secondary fr-CA is
  // not part of this list.
  Size = 3;
  EXPECT_EQ(Str->GetLanguages(Str, H, reinterpret_cast<CHAR8 *>(Languages), &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);
  Size = sizeof(Languages);
  ASSERT_EQ(Str->GetLanguages(Str, H, reinterpret_cast<CHAR8 *>(Languages), &Size), EFI_SUCCESS);
  EXPECT_STREQ(Languages, "en-US;fr-FR");
  Size = sizeof(Languages);
  ASSERT_EQ(Str->GetSecondaryLanguages(Str, H, reinterpret_cast<const CHAR8 *>("fr-FR"), reinterpret_cast<CHAR8 *>(Languages), &Size), EFI_SUCCESS);
  EXPECT_STREQ(Languages, "fr-CA");
  Size = sizeof(Languages);
  // en-GB is not the primary language of a package here, which is an error and not an empty
  // answer.
  EXPECT_EQ(Str->GetSecondaryLanguages(Str, H, reinterpret_cast<const CHAR8 *>("en-GB"), reinterpret_cast<CHAR8 *>(Languages), &Size),
            EFI_INVALID_LANGUAGE);

  ASSERT_EQ(Db->RemovePackageList(Db, H), EFI_SUCCESS);
  // H is stale from here on. Fetching through it and removing it again must both end in
  // EFI_NOT_FOUND.
  Get(H, 2, "en-US", &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(Db->RemovePackageList(Db, H), EFI_NOT_FOUND);
  EXPECT_EQ(host::HiiPackageListCount(), 0u);
  EXPECT_TRUE(P.LeakReport().empty());
}

TEST_F(HiiDatabaseTest, EveryStringBlockKindAssignsItsIds) {
  // Blocks don't store their ids: a counter starts at 1 and moves on by the strings or skipped ids
  // of each block. One wrong step would shift the ids of the strings after it, which the expected
  // table below would show.
  Bytes Blocks;
  Blocks.push_back(EFI_HII_SIBT_STRING_UCS2);  // 1
  PutUcs2(Blocks, u"one");
  // The count is a single byte. The counter goes from 2 to 4.
  Blocks.push_back(EFI_HII_SIBT_SKIP1);  // 2, 3 skipped
  Blocks.push_back(2);
  // A 16-bit count comes before the texts, and each text has its own terminator.
  Blocks.push_back(EFI_HII_SIBT_STRINGS_UCS2);  // 4, 5
  Put16(Blocks, 2);
  PutUcs2(Blocks, u"four");
  PutUcs2(Blocks, u"five");
  // The length byte counts the whole block with its header: type, 0x40, the length and two data
  // bytes make 5. A parser that added the header again would land inside the next block.
  Blocks.push_back(EFI_HII_SIBT_EXT1);  // no id
  Blocks.push_back(0x40);
  Blocks.push_back(5);
  Blocks.push_back(0xAA);
  Blocks.push_back(0xBB);
  // A duplicate uses up an id of its own, 6, and refers back to an earlier string.
  Blocks.push_back(EFI_HII_SIBT_DUPLICATE);  // 6 = 4
  Put16(Blocks, 4);
  // The same as the short skip but with a 16-bit count: 7 + 3 = 10.
  Blocks.push_back(EFI_HII_SIBT_SKIP2);  // 7..9 skipped
  Put16(Blocks, 3);
  // The font form puts one more byte between the type and the text.
  Blocks.push_back(EFI_HII_SIBT_STRING_UCS2_FONT);  // 10
  Blocks.push_back(1);
  PutUcs2(Blocks, u"ten");
  // Here the length is 16 bits wide: 1 + 1 + 2 bytes of header and 2 of data make 6.
  Blocks.push_back(EFI_HII_SIBT_EXT2);
  Blocks.push_back(0x40);
  Put16(Blocks, 6);
  Put16(Blocks, 0);
  // With a 32-bit length the header takes 6 bytes, and one data byte makes 7.
  Blocks.push_back(EFI_HII_SIBT_EXT4);
  Blocks.push_back(0x40);
  Put32(Blocks, 7);
  Blocks.push_back(0);
  // One byte per character: 0xE9 must come out as U+00E9, and the zero byte ends the text.
  Blocks.push_back(EFI_HII_SIBT_STRING_SCSU);  // 11, Latin-1 window
  for (uint8_t C : Bytes{'c', 'a', 'f', 0xE9, 0}) Blocks.push_back(C);
  // Font byte, 16-bit count, then the zero-terminated texts.
  Blocks.push_back(EFI_HII_SIBT_STRINGS_SCSU_FONT);  // 12, 13
  Blocks.push_back(0);
  Put16(Blocks, 2);
  for (uint8_t C : Bytes{'a', 0, 'b', 0}) Blocks.push_back(C);

  EFI_HII_HANDLE H = nullptr;
  ASSERT_EQ(Register(List(kListGuid, {StringPackage("en-US", Blocks)}), &H), EFI_SUCCESS);
  const std::pair<EFI_STRING_ID, std::u16string> Expected[] = {{1, u"one"},   {4, u"four"}, {5, u"five"}, {6, u"four"},
                                                                 {10, u"ten"}, {11, u"caf\u00e9"}, {12, u"a"}, {13, u"b"}};
  for (auto &[Id, Text] : Expected) EXPECT_EQ(Get(H, Id, "en-US"), Text) << "id " << Id;
  // The skipped ids, and 14 as the first one past the last string.
  for (EFI_STRING_ID Missing : {2, 3, 7, 8, 9, 14}) {
    EFI_STATUS Status;
    Get(H, Missing, "en-US", &Status);
    EXPECT_EQ(Status, EFI_NOT_FOUND) << "id " << Missing;
  }

  // SCSU with a window tag is understood by no one here: refused cleanly.
  Bytes Tagged = {EFI_HII_SIBT_STRING_SCSU, 'a', 0x05, 'b', 0};
  // The block is well formed but can't be decoded, so the status differs from the
  // EFI_INVALID_PARAMETER that malformed lists get.
  EXPECT_EQ(Register(List(kListGuid, {StringPackage("en-US", Tagged)}), &H), EFI_UNSUPPORTED);
}

// Each malformed list is refused with EFI_INVALID_PARAMETER, and none is
// read beyond its end (the lists are exact-size copies).
TEST_F(HiiDatabaseTest, MalformedListsAreRefused) {
  // The base for the cases below. Its length field is at offset 16, the package length at 20
  // (three bytes) and its type at 23, the string header size at 24, the string data offset at 28,
  // the language at 66 and the first block at 72. The terminator of "en-US" is thus at 66 + 5 =
  // 71.
  Bytes Good = List(kListGuid, {StringPackage("en-US", Ucs2Blocks({u"A"}))});
  // Overwrites bytes of a copy without changing its size, so the patch has to end within Good.
  auto Patched = [&](size_t At, std::initializer_list<uint8_t> With) {
    Bytes B = Good;
    size_t I = At;
    for (uint8_t V : With) B[I++] = V;
    return B;
  };
  // Writes the length the list claims and leaves the vector as it is, so claim and real size can
  // be set apart. B is taken by value, which keeps the caller's list unchanged.
  auto WithLength = [](Bytes B, uint32_t Length) {
    std::memcpy(B.data() + 16, &Length, 4);
    return B;
  };
  Bytes NoEnd = Good;
  // The end package is the last four bytes.
  NoEnd.resize(NoEnd.size() - 4);
  Bytes Trailing = Good;
  Trailing.push_back(0);
  struct Case {
    const char *Name;
    Bytes List;
  } Cases[] = {
      {"list shorter than its header", WithLength(Good, 19)},
      {"list without room for an end package", WithLength(Good, 20)},
      {"no end package", WithLength(NoEnd, uint32_t(NoEnd.size()))},
      {"bytes after the end package", WithLength(Trailing, uint32_t(Trailing.size()))},
      {"package length 0", Patched(20, {0, 0, 0})},
      {"package length 3", Patched(20, {3, 0, 0})},
      {"package beyond the list", Patched(20, {0xFF, 0xFF, 0x00})},
      {"string header size beyond the package", Patched(24, {0xFF, 0, 0, 0})},
      {"string header size too small", Patched(24, {10, 0, 0, 0})},
      {"string data offset beyond the package", Patched(28, {0xFF, 0, 0, 0})},
      {"language not terminated", Patched(20 + 4 + 4 + 4 + 32 + 2 + 5, {'X'})},
      {"unknown block type", Patched(20 + 52, {0x7E})},
      {"package type 0", Patched(23, {0})},
      {"end package longer than 4", WithLength(Patched(Good.size() - 4, {8}), uint32_t(Good.size()))},
      {"two string packages of one language",
       List(kListGuid, {StringPackage("en-US", Ucs2Blocks({u"A"})), StringPackage("en-us", Ucs2Blocks({u"B"}))})},
      {"unterminated UCS-2 text", List(kListGuid, {StringPackage("en-US", {EFI_HII_SIBT_STRING_UCS2, 'A', 0}, false)})},
      {"string block without end block", List(kListGuid, {StringPackage("en-US", Ucs2Blocks({u"A"}), false)})},
      {"duplicate of a later string", List(kListGuid, {StringPackage("en-US", {EFI_HII_SIBT_DUPLICATE, 5, 0})})},
      {"extended block length 0", List(kListGuid, {StringPackage("en-US", {EFI_HII_SIBT_EXT1, 0x40, 0})})},
      {"extended block beyond the package", List(kListGuid, {StringPackage("en-US", {EFI_HII_SIBT_EXT2, 0x40, 0xFF, 0})})},
      {"string count beyond the package", List(kListGuid, {StringPackage("en-US", {EFI_HII_SIBT_STRINGS_UCS2, 9, 0})})},
      {"ids beyond 0xFFFF", List(kListGuid, {StringPackage("en-US", Cat({{EFI_HII_SIBT_SKIP2, 0xFF, 0xFF}, Ucs2Blocks({u"A"})}))})},
      {"form opcode of length 1", List(kListGuid, {Package(EFI_HII_PACKAGE_FORMS, {EFI_IFR_FORM_OP, 1})})},
      {"form opcode beyond the package", List(kListGuid, {Package(EFI_HII_PACKAGE_FORMS, {EFI_IFR_FORM_OP, 9, 0})})},
      {"device path node beyond the package", List(kListGuid, {Package(EFI_HII_PACKAGE_DEVICE_PATH, {1, 4, 40, 0})})},
      {"device path without end node", List(kListGuid, {Package(EFI_HII_PACKAGE_DEVICE_PATH, {1, 4, 4, 0})})},
      {"GUID package without its GUID", List(kListGuid, {Package(EFI_HII_PACKAGE_TYPE_GUID, {1, 2, 3})})},
  };
  // Some rows depend on numbers: skipping 0xFFFF ids from 1 leads to 65536, which no 16-bit id can
  // hold, and a node length of 40 exceeds the four bytes in its package. "en-US" and "en-us" clash
  // because tags compare without case.
  for (auto &C : Cases) {
    EFI_HII_HANDLE H = nullptr;
    EXPECT_EQ(Register(C.List, &H), EFI_INVALID_PARAMETER) << C.Name;
  }
  // A refused list must leave nothing registered behind.
  EXPECT_EQ(host::HiiPackageListCount(), 0u);
  EXPECT_EQ(Db->NewPackageList(Db, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);

  // Every length a list may claim for itself, and every byte flipped: a
  // status each time, never a read beyond the copy.
  for (uint32_t Length = 0; Length <= Good.size(); Length++) {
    Bytes B = WithLength(Good, Length);
    // Cuts the copy to the claimed length, so that a read past the claim is also a read past the
    // vector. At least 20 bytes stay, since the list header has to be readable before its length
    // can be judged.
    B.resize(std::max<size_t>(Length, 20));
    EFI_HII_HANDLE H = nullptr;
    EFI_STATUS Status = Register(B, &H);
    // Checks both directions: the true length must be accepted and every shorter one refused.
    EXPECT_EQ(Status == EFI_SUCCESS, Length == Good.size()) << Length;
    // Takes the list out again, so the next round doesn't meet one with the same GUID.
    if (Status == EFI_SUCCESS) Db->RemovePackageList(Db, H);
  }
  // Starts behind the GUID, where a flipped byte would merely give another GUID.
  for (size_t I = 16; I < Good.size(); I++) {
    // Lowest bit, highest bit and all bits of the byte.
    for (uint8_t Bits : {0x01, 0x80, 0xFF}) {
      Bytes B = Good;
      B[I] ^= Bits;
      uint32_t Length;
      std::memcpy(&Length, B.data() + 16, 4);
      if (Length > B.size()) continue;  // the claimed length is the caller's promise of the buffer
      EFI_HII_HANDLE H = nullptr;
      // No particular status is expected, because some flips leave a valid list: 'A' with its
      // lowest bit flipped is '@', still a fine text.
      if (Register(B, &H) == EFI_SUCCESS) Db->RemovePackageList(Db, H);
    }
  }
}

TEST_F(HiiDatabaseTest, NewAndSetStringsShareIdsAcrossLanguages) {
  EFI_HII_HANDLE H = nullptr;
  ASSERT_EQ(Register(TwoLanguages(), &H), EFI_SUCCESS);
  EFI_STRING_ID Id = 0;
  ASSERT_EQ(Str->NewString(Str, H, &Id, reinterpret_cast<const CHAR8 *>("en-US"), nullptr, const_cast<CHAR16 *>(u"New"), nullptr), EFI_SUCCESS);
  // English reaches 3 and French only 2; the new id must be free in both, so it is 4.
  EXPECT_EQ(Id, 4);  // after the highest id of any language
  EXPECT_EQ(Get(H, 4, "en-US"), u"New");
  // A new language gets its own package; its name becomes a string too.
  ASSERT_EQ(Str->NewString(Str, H, &Id, reinterpret_cast<const CHAR8 *>("de-DE"), u"Deutsch", const_cast<CHAR16 *>(u"Neu"), nullptr),
            EFI_SUCCESS);
  // The call adds two strings, the language name as 5 and the text as 6, and returns the id of the
  // text.
  EXPECT_EQ(Id, 6);
  EXPECT_EQ(Get(H, 5, "de-DE"), u"Deutsch");
  EXPECT_EQ(Get(H, 6, "de-DE"), u"Neu");

  // Changes French alone; the English string with the same id must stay.
  EXPECT_EQ(Str->SetString(Str, H, 2, reinterpret_cast<const CHAR8 *>("fr-FR"), const_cast<CHAR16 *>(u"Salut"), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get(H, 2, "fr-FR"), u"Salut");
  EXPECT_EQ(Get(H, 2, "en-US"), u"Hello");
  // An id some language has may be filled in another; none beyond them.
  EXPECT_EQ(Str->SetString(Str, H, 3, reinterpret_cast<const CHAR8 *>("fr-FR"), const_cast<CHAR16 *>(u"Au revoir"), nullptr), EFI_SUCCESS);
  // The highest id is 6 by now, so 7 exists in no language. Unlike NewString, SetString doesn't
  // create a package for a new language either, as the it-IT call shows.
  EXPECT_EQ(Str->SetString(Str, H, 7, reinterpret_cast<const CHAR8 *>("fr-FR"), const_cast<CHAR16 *>(u"x"), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Str->SetString(Str, H, 2, reinterpret_cast<const CHAR8 *>("it-IT"), const_cast<CHAR16 *>(u"x"), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Str->SetString(Str, H, 2, reinterpret_cast<const CHAR8 *>("fr-FR"), nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->NewString(Str, H, nullptr, reinterpret_cast<const CHAR8 *>("fr-FR"), nullptr, const_cast<CHAR16 *>(u"x"), nullptr),
            EFI_INVALID_PARAMETER);
  // The address of Id is a valid pointer but no handle the database gave out, so it must be looked
  // up and rejected.
  EXPECT_EQ(Str->NewString(Str, &Id, &Id, reinterpret_cast<const CHAR8 *>("fr-FR"), nullptr, const_cast<CHAR16 *>(u"x"), nullptr),
            EFI_NOT_FOUND);

  // The changed strings survive an export and a new registration.
  UINTN Size = 0;
  // The first call, with size 0 and no buffer, reports the size; the second fills a vector of
  // exactly that size.
  ASSERT_EQ(Db->ExportPackageLists(Db, H, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  Bytes Exported(Size);
  ASSERT_EQ(Db->ExportPackageLists(Db, H, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported.data())), EFI_SUCCESS);
  // The old list has to go first, since the exported one carries the same GUID. H is then replaced
  // by the new registration's handle.
  ASSERT_EQ(Db->RemovePackageList(Db, H), EFI_SUCCESS);
  ASSERT_EQ(Register(Exported, &H), EFI_SUCCESS);
  EXPECT_EQ(Get(H, 2, "fr-FR"), u"Salut");
  EXPECT_EQ(Get(H, 3, "fr-FR"), u"Au revoir");
  EXPECT_EQ(Get(H, 6, "de-DE"), u"Neu");
  EXPECT_EQ(Get(H, 1, "en-US"), u"English");
}

// The callback gets no context pointer, so it reports through these two globals. Notes pile up
// until a test clears them.
EFI_HII_HANDLE mNotified = nullptr;
std::vector<std::pair<UINT8, EFI_HII_DATABASE_NOTIFY_TYPE>> mNotes;
// Records the kind of each event and checks that the package passed along has the type announced.
EFI_STATUS EFIAPI Note(UINT8 Type, const EFI_GUID *, const EFI_HII_PACKAGE_HEADER *Package, EFI_HII_HANDLE Handle,
                       EFI_HII_DATABASE_NOTIFY_TYPE What) {
  mNotes.emplace_back(Type, What);
  mNotified = Handle;
  EXPECT_EQ(Package->Type, Type);
  return EFI_SUCCESS;
}

TEST_F(HiiDatabaseTest, ListsHandlesUpdatesAndNotifications) {
  EFI_HANDLE NotifyNew = nullptr, NotifyRemove = nullptr;
  // The same function is registered twice, for new and for removed string packages; the recorded
  // event type tells the two apart.
  ASSERT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_STRINGS, nullptr, Note, EFI_HII_DATABASE_NOTIFY_NEW_PACK, &NotifyNew), EFI_SUCCESS);
  ASSERT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_STRINGS, nullptr, Note, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, &NotifyRemove),
            EFI_SUCCESS);
  // A GUID package type without a GUID is refused. NotifyNew must survive the refusal, because it
  // is used to unregister below.
  EXPECT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_TYPE_GUID, nullptr, Note, EFI_HII_DATABASE_NOTIFY_NEW_PACK, &NotifyNew),
            EFI_INVALID_PARAMETER);

  // One GUID registered for two driver handles (one form per controller).
  int DriverA = 0, DriverB = 0;
  EFI_HII_HANDLE A = nullptr, B = nullptr, Again = nullptr;
  ASSERT_EQ(Register(TwoLanguages(), &A, &DriverA), EFI_SUCCESS);
  // One note per string package, and the list has two.
  EXPECT_EQ(mNotes.size(), 2u);
  EXPECT_EQ(mNotified, A);
  ASSERT_EQ(Register(List(kListGuid, {Package(EFI_HII_PACKAGE_FORMS, {})}), &B, &DriverB), EFI_SUCCESS);
  // The GUID and the driver together must be unique: B shares the GUID under another driver and is
  // accepted, while a second list for DriverA is not.
  EXPECT_EQ(Register(TwoLanguages(), &Again, &DriverA), EFI_INVALID_PARAMETER);

  EFI_HANDLE Driver = nullptr;
  ASSERT_EQ(Db->GetPackageListHandle(Db, B, &Driver), EFI_SUCCESS);
  EXPECT_EQ(Driver, &DriverB);
  // The address of a local variable is not a handle of the database; this call reports that as a
  // bad parameter, not as EFI_NOT_FOUND.
  EXPECT_EQ(Db->GetPackageListHandle(Db, &Driver, &Driver), EFI_INVALID_PARAMETER);

  EFI_HII_HANDLE Handles[4];
  // Sizes are in bytes. There is room for one handle while two lists are registered, so the call
  // must ask for two.
  UINTN Size = sizeof(EFI_HII_HANDLE);
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HII_HANDLE));
  Size = sizeof(Handles);
  // Filtering by type leaves B, the one list with a forms package.
  ASSERT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_FORMS, nullptr, &Size, Handles), EFI_SUCCESS);
  ASSERT_EQ(Size, sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(Handles[0], B);
  Size = sizeof(Handles);
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_FONTS, nullptr, &Size, Handles), EFI_NOT_FOUND);

  // An update replaces the string package of its language, keeps the others.
  mNotes.clear();
  // The vector is a temporary that ends with this statement, so the database must not keep a
  // pointer into it. The Get calls below read the new text after it is gone.
  ASSERT_EQ(Db->UpdatePackageList(Db, A, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(
                                             List(kListGuid, {StringPackage("en-US", Ucs2Blocks({u"English", u"Hi"}))}).data())),
            EFI_SUCCESS);
  EXPECT_EQ(Get(A, 2, "en-US"), u"Hi");
  EXPECT_EQ(Get(A, 2, "fr-FR"), u"Bonjour");
  ASSERT_EQ(mNotes.size(), 1u);  // the removal (the addition is no NEW_PACK)
  EXPECT_EQ(mNotes[0].second, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  // The package lacks its end block. The update must be checked before the old package is dropped,
  // so "Hi" has to be there afterwards.
  Bytes Broken = List(kListGuid, {StringPackage("en-US", {}, false)});
  EXPECT_EQ(Db->UpdatePackageList(Db, A, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(Broken.data())), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(A, 2, "en-US"), u"Hi");

  ASSERT_EQ(Db->UnregisterPackageNotify(Db, NotifyNew), EFI_SUCCESS);
  EXPECT_EQ(Db->UnregisterPackageNotify(Db, NotifyNew), EFI_NOT_FOUND);
  mNotes.clear();
  ASSERT_EQ(Db->RemovePackageList(Db, A), EFI_SUCCESS);
  // Both string packages of A are reported by the removal registration, which is still active.
  EXPECT_EQ(mNotes.size(), 2u);
  // Counts A and B; the refused registration and the updates add nothing.
  EXPECT_EQ(host::HiiPackageListsEverRegistered(), 2u);
  EXPECT_EQ(host::HiiPackageListHandles(&kListGuid), std::vector<EFI_HII_HANDLE>{B});
}

// The support library's helpers, as an application uses them: register a
// string package under its GUID, fetch and store strings, unregister.
TEST_F(HiiDatabaseTest, FirmwareHelpersRegisterFetchAndStore) {
  // The Hii helpers below take no protocol pointers, so both initialisers run before the first of
  // them.
  ASSERT_EQ(LibInitializeTables(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(HiiLibInitialize(), EFI_SUCCESS);
  Bytes Package = StringPackage("en-US", Ucs2Blocks({u"English", u"Linux boot loader error - %r.\r\n"}));
  // The helper takes the GUID separately and a package with a 32-bit length in front. That length
  // includes its own four bytes, hence the + 4.
  Bytes Prefixed;
  Put32(Prefixed, uint32_t(Package.size() + 4));
  Append(Prefixed, Package);
  // The packages are a variable argument list, which the nullptr ends.
  EFI_HII_HANDLE H = HiiRegisterPackageList(&kListGuid, P.TestImageHandle(), Prefixed.data(), nullptr);
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(host::HiiPackageListGuids().size(), 1u);
  EFI_STRING Text = HiiFetchString(H, 2);
  // The text must come back unformatted, with %r and the line ending intact.
  EXPECT_EQ(U(Text), u"Linux boot loader error - %r.\r\n");
  // A fetched string is the caller's to free, also when the same variable is used for the next
  // fetch.
  FreePool(Text);
  ASSERT_EQ(HiiStoreString(H, 2, u"Changed"), EFI_SUCCESS);
  Text = HiiFetchString(H, 2);
  EXPECT_EQ(U(Text), u"Changed");
  FreePool(Text);
  // A missing string gives a null pointer, so there is nothing to free here.
  EXPECT_EQ(HiiFetchString(H, 3), nullptr);
  HiiUnregisterPackageList(H);
  EXPECT_EQ(host::HiiPackageListCount(), 0u);
  EXPECT_TRUE(P.LeakReport().empty());
}

}  // namespace
}  // namespace hiitest
