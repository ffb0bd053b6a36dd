// Component names: the driver's name and "IPv4 (SrcIP=a.b.c.d)" or
// "IPv4 (Not started)" for a child, in English under the three-letter
// code "eng" and the RFC 4646 tag "en".
#include "network/ipv4/Ip4ComponentName.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/print/PrintLib.h"
#include "network/ipv4/Ip4Driver.h"

namespace {

// Answers name queries for both component name protocols with one pair of functions, which tell by
// the address of This whether the caller uses three-letter codes or RFC 4646 tags. A query goes
// through Ip4LookupName, which checks the language against the protocol's own list and then
// against a name table. The driver's table is constant, while a child's is built per call from its
// mode data, once the child is confirmed to hang on the given MNP handle. The child's text lives
// in one shared buffer, so a later query or the driver's teardown frees what an earlier query
// returned.
struct IP4_NAME_ENTRY {
  const CHAR8 *Languages;  // ';'-separated
  CHAR16 *Name;
};

// Not const because the protocols hand names out through a plain CHAR16 pointer; callers get this
// array itself, not a copy.
CHAR16 mIp4DriverNameText[] = u"IP4 Network Service Driver";
const IP4_NAME_ENTRY mIp4DriverNames[] = {{"eng;en", mIp4DriverNameText}, {nullptr, nullptr}};

// The controller name table, rebuilt for each child asked about: the name
// under "eng", then under "en".
CHAR16 *mIp4ControllerName = nullptr;

// Compares Length characters and stops at the end of B at the latest. It does not check that B
// ends there too: "eng" would match "english" at length 3, so callers compare lengths first.
BOOLEAN Ip4SameText(const CHAR8 *A, UINTN Length, const CHAR8 *B) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index] || B[Index] == '\0') {
      return FALSE;
    }
  }
  return TRUE;
}

UINTN Ip4TextLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0') {
    Length++;
  }
  return Length;
}

// TRUE when List names Language: three-letter codes (Iso639, compared on
// their three letters, packed or ';'-separated) or whole RFC 4646 tags.
BOOLEAN Ip4ListHasLanguage(const CHAR8 *List, const CHAR8 *Language, BOOLEAN Iso639) {
  if (List == nullptr || Language == nullptr) {
    return FALSE;
  }
  // The length is measured once up front and guards both branches below, so a longer Language
  // cannot match by its first letters.
  UINTN LanguageLength = Ip4TextLength(Language);
  while (*List != '\0') {
    if (*List == ';') {
      List++;
      continue;
    }
    UINTN Length = 0;
    while (List[Length] != '\0' && List[Length] != ';') {
      Length++;
    }
    if (Iso639) {
      // Steps through packed codes three letters at a time: in "engfra" the offsets tried are 0
      // and 3. A run shorter than three letters, such as the "en" of "eng;en", is passed over.
      for (UINTN Offset = 0; Offset + 3 <= Length; Offset += 3) {
        if (LanguageLength == 3 && Ip4SameText(List + Offset, 3, Language)) {
          return TRUE;
        }
      }
    } else if (Length == LanguageLength && Ip4SameText(List, Length, Language)) {
      return TRUE;
    }
    // Moves to the separator or the terminator, which the outer loop then handles, so empty
    // entries as in "en;;fr" do no harm.
    List += Length;
  }
  return FALSE;
}

EFI_STATUS Ip4LookupName(const CHAR8 *Supported, const CHAR8 *Language, const IP4_NAME_ENTRY *Table, BOOLEAN Iso639,
                         CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr || Table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The protocol's own list decides first: a language it lacks is refused even when the table has
  // a name for it.
  if (!Ip4ListHasLanguage(Supported, Language, Iso639)) {
    return EFI_UNSUPPORTED;
  }
  // The table has no count; an entry with null Languages ends it, so each table passed in needs
  // that last entry.
  for (; Table->Languages != nullptr; Table++) {
    if (Ip4ListHasLanguage(Table->Languages, Language, Iso639)) {
      *Name = Table->Name;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// Both protocols share their functions, so the address of the instance is what selects the
// matching rule.
BOOLEAN Ip4IsIso639(const VOID *This) { return This == &gIp4ComponentName; }

// TRUE when ChildHandle opened MNP on ControllerHandle as a child.
BOOLEAN Ip4IsMnpChild(EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(ControllerHandle, &gEfiManagedNetworkProtocolGuid, &Entries, &Count))) {
    return FALSE;
  }
  BOOLEAN Found = FALSE;
  // The attribute matters because the same handle also carries the service's own BY_DRIVER open.
  // The children are those recorded by Ip4ServiceBindingCreateChild.
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Entries[Index].ControllerHandle == ChildHandle &&
        (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      Found = TRUE;
    }
  }
  if (Entries != nullptr) {
    gBS->FreePool(Entries);
  }
  return Found;
}

}  // namespace

EFI_STATUS EFIAPI Ip4ComponentNameGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language,
                                                CHAR16 **DriverName) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Ip4LookupName(This->SupportedLanguages, Language, mIp4DriverNames, Ip4IsIso639(This), DriverName);
}

VOID Ip4ComponentNameFreeControllerName() {
  if (mIp4ControllerName != nullptr) {
    FreePool(mIp4ControllerName);
    mIp4ControllerName = nullptr;
  }
}

EFI_STATUS EFIAPI Ip4ComponentNameGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                    EFI_HANDLE ChildHandle, CHAR8 *Language,
                                                    CHAR16 **ControllerName) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (ControllerHandle == nullptr || !Ip4IsMnpChild(ControllerHandle, ChildHandle)) {
    return EFI_UNSUPPORTED;
  }
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, &Interface,
                                        Ip4DriverBindingRecord.DriverBindingHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_IP4_PROTOCOL *Ip4 = static_cast<EFI_IP4_PROTOCOL *>(Interface);
  EFI_IP4_MODE_DATA ModeData;
  Status = Ip4->GetModeData(Ip4, &ModeData, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The new name is built in its own buffer before the old one is freed, so a failure up to here
  // leaves the name handed out earlier valid.
  CHAR16 *Name = static_cast<CHAR16 *>(AllocateZeroPool(IP4_NAME_CHARACTERS * sizeof(CHAR16)));
  if (Name == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (ModeData.IsStarted && ModeData.IsConfigured) {
    const UINT8 *Ip = ModeData.ConfigData.StationAddress.Addr;
    PrintUnicode(Name, IP4_NAME_CHARACTERS * sizeof(CHAR16), u"IPv4 (SrcIP=%d.%d.%d.%d)", Ip[0], Ip[1], Ip[2], Ip[3]);
  } else {
    PrintUnicode(Name, IP4_NAME_CHARACTERS * sizeof(CHAR16), u"IPv4 (Not started)");
  }
  Ip4ComponentNameFreeControllerName();
  mIp4ControllerName = Name;
  // The table may live on the stack because the lookup passes on the name pointer, not the entry.
  const IP4_NAME_ENTRY Table[] = {{"eng", mIp4ControllerName}, {"en", mIp4ControllerName}, {nullptr, nullptr}};
  return Ip4LookupName(This->SupportedLanguages, Language, Table, Ip4IsIso639(This), ControllerName);
}

EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName = {
    Ip4ComponentNameGetDriverName,
    Ip4ComponentNameGetControllerName,
    const_cast<CHAR8 *>("eng"),
};

// The casts change just the type of This. Both protocols lay out their two functions and the
// language list in the same order, so SupportedLanguages is read from whichever instance was
// called.
EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2 = {
    reinterpret_cast<EFI_COMPONENT_NAME2_GET_DRIVER_NAME>(Ip4ComponentNameGetDriverName),
    reinterpret_cast<EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME>(Ip4ComponentNameGetControllerName),
    const_cast<CHAR8 *>("en"),
};
