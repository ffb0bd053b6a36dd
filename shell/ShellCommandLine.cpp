// Check-list parser of the shell's argument vector and the lookups on the
// parsed package.
#include "shell/ShellCommandLine.h"

#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/List.h"
#include "lib/base/Math.h"
#include "lib/base/String.h"
#include "shell/ShellLib.h"

namespace {

// Turns a word vector into a linked package of items and answers lookups on it. ArgListParse
// fetches the shell's own words and hands them to ArgListParseWords, which compares each word with
// the check list and makes it a flag item, a value of the flag still waiting for one, or a
// numbered positional item. Items go in at the head of the list, so a lookup walking forward meets
// the latest word first. The package owns copies of its texts, and ArgListFree must release it
// after the last use of any text a lookup returned.
constexpr UINTN NO_POSITION = ~UINTN(0);
// Used as a countdown start that no real vector exhausts, so the flag stays open until another
// flag or the end of the words.
constexpr UINTN UNLIMITED_VALUES = ~UINTN(0);

enum CHECK_LIST_MATCH { NoMatch, Match, MatchOutOfResources };

// The link is embedded in the item, so the item's address is computed back from the link's; this
// holds just for links that sit inside a PARAM_PACKAGE_ITEM, not for the list head.
PARAM_PACKAGE_ITEM *ItemFromLink(LIST_ENTRY *Link) { return RecordFromMember(Link, &PARAM_PACKAGE_ITEM::Link); }

// TRUE when Text begins with Prefix: compared case-sensitively first, then
// the first StrLen(Prefix) characters of Text without regard to case.
// *OutOfResources is set when the copy for the second comparison fails.
BOOLEAN PrefixMatches(const CHAR16 *Text, const CHAR16 *Prefix, BOOLEAN *OutOfResources) {
  UINTN Length = StrLen(Prefix);
  if (StrnCmp(Text, Prefix, Length) == 0) {
    return TRUE;
  }
  // The collation compare takes whole strings, so the head of Text is cut out into its own
  // terminated buffer; the extra character is the terminator.
  auto *Head = static_cast<CHAR16 *>(AllocateZeroPool((Length + 1) * sizeof(CHAR16)));
  if (Head == NULL) {
    *OutOfResources = TRUE;
    return FALSE;
  }
  StrnCpyS(Head, Length + 1, Text, Length);
  BOOLEAN Result = ShellStriColl(Head, Prefix) == 0;
  FreePool(Head);
  return Result;
}

// The first fitting entry decides the type, so entry order matters when a PARAM_START prefix also
// covers a longer flag. "-?" and "-b" are accepted before the list is read, in exactly this
// spelling, and need no entry. A NULL list is allowed and leaves just those two.
CHECK_LIST_MATCH IsOnCheckList(const CHAR16 *Name, const SHELL_PARAM_ITEM *CheckList, SHELL_PARAM_TYPE *Type) {
  if (StrCmp(Name, u"-?") == 0 || StrCmp(Name, u"-b") == 0) {
    *Type = PARAM_FLAG;
    return Match;
  }
  for (const SHELL_PARAM_ITEM *Entry = CheckList; Entry != NULL && Entry->Name != NULL && Entry->Type != PARAM_END; Entry++) {
    BOOLEAN OutOfResources = FALSE;
    BOOLEAN Matches;
    if (Entry->Type == PARAM_START) {
      Matches = PrefixMatches(Name, Entry->Name, &OutOfResources);
    } else {
      Matches = ShellStriColl(Name, Entry->Name) == 0;
    }
    if (OutOfResources) {
      // Kept apart from NoMatch, since otherwise a failed allocation would be reported to the user
      // as an unknown flag.
      return MatchOutOfResources;
    }
    if (Matches) {
      *Type = Entry->Type;
      return Match;
    }
  }
  return NoMatch;
}

// Digits of one base (hexadecimal after "0x", or when forced) up to the end
// of the text, or up to a blank when StopAtSpace; ':' skipped for times.
BOOLEAN IsHexOrDecimalNumber(const CHAR16 *String, BOOLEAN ForceHex, BOOLEAN StopAtSpace, BOOLEAN TimeNumbers) {
  if (*String == u'-') {
    String++;
  }
  BOOLEAN SawZero = FALSE;
  // Leading zeros are consumed here so that the "0" of "0x1F" is gone when the "x" is tested;
  // SawZero remembers it, and "x1F" without the zero is refused.
  while (*String == u'0') {
    String++;
    SawZero = TRUE;
  }
  BOOLEAN Hex = ForceHex;
  if (*String == u'x' || *String == u'X') {
    if (!SawZero) {
      return FALSE;
    }
    Hex = TRUE;
    String++;
  }
  for (; *String != u'\0' && !(StopAtSpace && *String == u' '); String++) {
    CHAR16 Char = *String;
    if (TimeNumbers && Char == u':') {
      continue;
    }
    BOOLEAN Decimal = Char >= u'0' && Char <= u'9';
    BOOLEAN HexLetter = (Char >= u'a' && Char <= u'f') || (Char >= u'A' && Char <= u'F');
    if (!Decimal && !(Hex && HexLetter)) {
      return FALSE;
    }
  }
  return TRUE;
}

// A leading "-" or "+" stops marking a flag when numbers are allowed and the rest is a number:
// "-5" is then a plain word, while "-5a" is still a flag. With TimeNumbers "+12:30" passes too. A
// word starting with "/" is a flag in either case.
BOOLEAN IsFlagArgument(const CHAR16 *Name, BOOLEAN AlwaysAllowNumbers, BOOLEAN TimeNumbers) {
  if ((Name[0] == u'-' || Name[0] == u'+') && AlwaysAllowNumbers && IsHexOrDecimalNumber(Name + 1, FALSE, FALSE, TimeNumbers)) {
    return FALSE;
  }
  return Name[0] == u'-' || Name[0] == u'+' || Name[0] == u'/';
}

// Copes with half-built items, because records start zeroed and a text that was never set is NULL.
VOID FreeItem(PARAM_PACKAGE_ITEM *Item) {
  if (Item->Name != NULL) {
    FreePool(Item->Name);
  }
  if (Item->Value != NULL) {
    FreePool(Item->Value);
  }
  FreePool(Item);
}

// Appends Argument to the item's value (after a blank when there is one);
// *ValueSize is the size of the value buffer in bytes.
BOOLEAN AppendValue(PARAM_PACKAGE_ITEM *Item, UINTN *ValueSize, const CHAR16 *Argument) {
  UINTN ArgumentSize = StrSize(Argument);
  UINTN NewSize;
  // Each call reserves one character more than the argument needs, room for the joining blank.
  // With "ab" (6 bytes) the buffer grows from 0 to 8 bytes; adding "c" (4 bytes) makes it 14, and
  // "ab c" takes 10 of them. The check stops the sum from wrapping to a small size.
  if (!SafeAdd<UINTN>(*ValueSize, ArgumentSize + sizeof(CHAR16), &NewSize)) {
    return FALSE;
  }
  auto *Value = static_cast<CHAR16 *>(ReallocatePool(*ValueSize, NewSize, Item->Value));
  if (Value == NULL) {
    // Item->Value and *ValueSize are still unchanged here, so the caller can release the item as
    // usual.
    return FALSE;
  }
  if (Item->Value == NULL) {
    StrCpyS(Value, NewSize / sizeof(CHAR16), Argument);
  } else {
    StrCatS(Value, NewSize / sizeof(CHAR16), u" ");
    StrCatS(Value, NewSize / sizeof(CHAR16), Argument);
  }
  Item->Value = Value;
  *ValueSize = NewSize;
  return TRUE;
}

// The roles turn for PARAM_START: the stored name is the whole typed word and the key is its
// prefix, so key "-f:" finds "-f:abc". Positional items have no name and match no key. A failed
// copy inside PrefixMatches counts as no match.
BOOLEAN KeyMatches(PARAM_PACKAGE_ITEM *Item, const CHAR16 *KeyString) {
  if (Item->Name == NULL) {
    return FALSE;
  }
  if (Item->Type == PARAM_START) {
    BOOLEAN OutOfResources = FALSE;
    return PrefixMatches(Item->Name, KeyString, &OutOfResources);
  }
  return ShellStriColl(Item->Name, KeyString) == 0;
}

}  // namespace

EFI_STATUS ArgListParseWords(const SHELL_PARAM_ITEM *CheckList, CHAR16 *const *Argv, UINTN Argc, LIST_ENTRY **CheckPackage, CHAR16 **ProblemParam,
                             BOOLEAN AutoPageBreak, BOOLEAN AlwaysAllowNumbers) {
  if (CheckPackage == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *CheckPackage = NULL;
  if (ProblemParam != NULL) {
    *ProblemParam = NULL;
  }
  if (Argc == 0 || Argv == NULL) {
    return EFI_SUCCESS;
  }
  auto *Package = static_cast<LIST_ENTRY *>(AllocateZeroPool(sizeof(LIST_ENTRY)));
  if (Package == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  InitializeListHead(Package);

  // While it is set, the item is not in the package and must be inserted or freed separately.
  PARAM_PACKAGE_ITEM *CurrentItem = NULL;  // the flag collecting values, if not yet inserted
  UINTN ValuesExpected = 0;
  UINTN ValueSize = 0;
  UINTN Count = 0;
  EFI_STATUS Status = EFI_SUCCESS;

  for (UINTN Index = 0; Index < Argc; Index++) {
    const CHAR16 *Argument = Argv[Index];
    if (Argument == NULL) {
      // A NULL entry is skipped and uses up no position number.
      continue;
    }
    SHELL_PARAM_TYPE Type = PARAM_END;
    CHECK_LIST_MATCH Matched = IsOnCheckList(Argument, CheckList, &Type);
    if (Matched == MatchOutOfResources) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    if (Matched == Match) {
      if (CurrentItem != NULL && ValuesExpected > 0) {
        // A new flag ends the value list of the one before it, even when values are missing: in
        // "-v -x" with -v a PARAM_VALUE, -v is stored with a NULL value.
        InsertHeadList(Package, &CurrentItem->Link);
      }
      // Cleared before the next allocation, because the old item now belongs to the package and
      // the error path below would free it twice.
      CurrentItem = NULL;
      ValuesExpected = 0;
      auto *Item = AllocateZeroRecord<PARAM_PACKAGE_ITEM>();
      if (Item == NULL || (Item->Name = StrDuplicate(Argument)) == NULL) {
        if (Item != NULL) {
          FreeItem(Item);
        }
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      Item->Type = Type;
      Item->Position = NO_POSITION;
      switch (Type) {
        case PARAM_VALUE:
        case PARAM_TIME_VALUE:
          ValuesExpected = 1;
          break;
        case PARAM_DOUBLE_VALUE:
          ValuesExpected = 2;
          break;
        case PARAM_MAX_VALUE:
          ValuesExpected = UNLIMITED_VALUES;
          break;
        default:
          break;
      }
      if (ValuesExpected > 0) {
        CurrentItem = Item;
        // The size belongs to the current item's buffer and must restart with it, or the first
        // reallocation would be given the wrong old size.
        ValueSize = 0;
      } else {
        InsertHeadList(Package, &Item->Link);
      }
      continue;
    }

    // Just a pending PARAM_TIME_VALUE lets "-12:30" count as a number, and this also needs
    // AlwaysAllowNumbers.
    BOOLEAN TimeAllowed = CurrentItem != NULL && CurrentItem->Type == PARAM_TIME_VALUE;
    if (CurrentItem == NULL || ValuesExpected == 0 || IsFlagArgument(Argument, AlwaysAllowNumbers, TimeAllowed)) {
      // Flag-like words that got this far are not on the check list, so parsing stops at the first
      // of them.
      if (IsFlagArgument(Argument, AlwaysAllowNumbers, FALSE)) {
        if (ProblemParam != NULL) {
          *ProblemParam = StrDuplicate(Argument);
          Status = *ProblemParam != NULL ? EFI_VOLUME_CORRUPTED : EFI_OUT_OF_RESOURCES;
        } else {
          Status = EFI_VOLUME_CORRUPTED;
        }
        break;
      }
      // A pending flag cannot reach here (a word that is not flag-like is
      // its value), so this is a positional word.
      if (Argument[0] == u'^' && (Argument[1] == u'+' || Argument[1] == u'/' || Argument[1] == u'-')) {
        Argument++;
      }
      auto *Item = AllocateZeroRecord<PARAM_PACKAGE_ITEM>();
      if (Item == NULL || (Item->Value = StrDuplicate(Argument)) == NULL) {
        if (Item != NULL) {
          FreeItem(Item);
        }
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      Item->Type = PARAM_POSITION;
      // Numbers follow the order of the words, although the list itself is in reverse order.
      Item->Position = Count++;
      InsertHeadList(Package, &Item->Link);
      continue;
    }

    if (!AppendValue(CurrentItem, &ValueSize, Argument)) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    ValuesExpected--;
    if (ValuesExpected == 0) {
      InsertHeadList(Package, &CurrentItem->Link);
      CurrentItem = NULL;
    }
  }

  // The words ran out or an error ended the loop while a flag was still collecting. This is the
  // normal end for PARAM_MAX_VALUE, and a flag short of values is kept as well.
  if (CurrentItem != NULL) {
    if (EFI_ERROR(Status)) {
      FreeItem(CurrentItem);
    } else {
      InsertHeadList(Package, &CurrentItem->Link);
    }
  }
  if (EFI_ERROR(Status)) {
    // Releases what was already inserted; *CheckPackage is still NULL, so the caller has nothing
    // to free.
    ArgListFree(Package);
    return Status;
  }
  *CheckPackage = Package;
  if (AutoPageBreak && ArgListGetFlag(Package, u"-b")) {
    SetPageBreakMode(TRUE);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ArgListParse(const SHELL_PARAM_ITEM *CheckList, LIST_ENTRY **CheckPackage, CHAR16 **ProblemParam, BOOLEAN AutoPageBreak,
                        BOOLEAN AlwaysAllowNumbers) {
  CHAR16 **Argv = NULL;
  UINTN Argc = 0;
  // The result can be ignored: without an argument source Argc stays 0, and the parse then
  // succeeds with a NULL package.
  ShellGetArguments(&Argv, &Argc);
  return ArgListParseWords(CheckList, Argv, Argc, CheckPackage, ProblemParam, AutoPageBreak, AlwaysAllowNumbers);
}

BOOLEAN ArgListGetFlag(const LIST_ENTRY *CheckPackage, const CHAR16 *KeyString) {
  if (CheckPackage == NULL || KeyString == NULL) {
    return FALSE;
  }
  for (LIST_ENTRY *Link = CheckPackage->ForwardLink; Link != CheckPackage; Link = Link->ForwardLink) {
    if (KeyMatches(ItemFromLink(Link), KeyString)) {
      return TRUE;
    }
  }
  return FALSE;
}

const CHAR16 *ArgListGetValue(const LIST_ENTRY *CheckPackage, const CHAR16 *KeyString) {
  if (CheckPackage == NULL || KeyString == NULL) {
    return NULL;
  }
  for (LIST_ENTRY *Link = CheckPackage->ForwardLink; Link != CheckPackage; Link = Link->ForwardLink) {
    PARAM_PACKAGE_ITEM *Item = ItemFromLink(Link);
    if (KeyMatches(Item, KeyString)) {
      // For a prefix flag the value is the tail of the name, so "-f:abc" asked with "-f:" gives
      // "abc". Other kinds give their collected text, which is NULL for a plain switch or a flag
      // that got no value.
      return Item->Type == PARAM_START ? Item->Name + StrLen(KeyString) : Item->Value;
    }
  }
  return NULL;
}

const CHAR16 *ArgListGetRawValue(const LIST_ENTRY *CheckPackage, UINTN Position) {
  if (CheckPackage == NULL) {
    return NULL;
  }
  for (LIST_ENTRY *Link = CheckPackage->ForwardLink; Link != CheckPackage; Link = Link->ForwardLink) {
    PARAM_PACKAGE_ITEM *Item = ItemFromLink(Link);
    // The name test keeps flags out, whose Position is all ones and could equal a caller's number.
    if (Item->Name == NULL && Item->Position == Position) {
      return Item->Value;
    }
  }
  return NULL;
}

UINTN ArgListGetCount(const LIST_ENTRY *CheckPackage) {
  if (CheckPackage == NULL) {
    return 0;
  }
  UINTN Count = 0;
  for (LIST_ENTRY *Link = CheckPackage->ForwardLink; Link != CheckPackage; Link = Link->ForwardLink) {
    if (ItemFromLink(Link)->Name == NULL) {
      Count++;
    }
  }
  return Count;
}

VOID ArgListFree(LIST_ENTRY *CheckPackage) {
  if (CheckPackage == NULL) {
    return;
  }
  while (!IsListEmpty(CheckPackage)) {
    LIST_ENTRY *Link = CheckPackage->ForwardLink;
    // Unlinked first, since the link lies in the memory that FreeItem releases.
    RemoveEntryList(Link);
    FreeItem(ItemFromLink(Link));
  }
  FreePool(CheckPackage);
}
