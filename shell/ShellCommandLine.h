// Command-line parser of the shell library: classifies each word of the
// shell's argument vector against a caller's check list and answers
// lookups on the result (the "package").
#pragma once
#include "lib/uefi/UefiBaseType.h"

// Kinds of check-list entries (the values are part of the interface).
enum SHELL_PARAM_TYPE : UINT32 {
  PARAM_FLAG = 0,           // a switch without value
  PARAM_VALUE = 1,          // a flag followed by one value
  PARAM_POSITION = 2,       // a positional argument (produced by the parser)
  PARAM_START = 3,          // a flag matched by prefix; the rest of the word is its value
  PARAM_DOUBLE_VALUE = 4,   // a flag followed by two values
  PARAM_MAX_VALUE = 5,      // a flag that takes every following non-flag word
  PARAM_TIME_VALUE = 6,     // like PARAM_VALUE; a time ("12:30") is not a flag
  PARAM_END = 7,            // end of the check list
};

// One check-list entry; the list ends with {NULL, PARAM_END}.
struct SHELL_PARAM_ITEM {
  const CHAR16 *Name;  // the flag as typed, with its leading character ("-f")
  SHELL_PARAM_TYPE Type;
};

// One parsed word, linked into the package (a LIST_ENTRY head).
struct PARAM_PACKAGE_ITEM {
  LIST_ENTRY Link;
  CHAR16 *Name;   // copy of the flag; NULL for positional words
  SHELL_PARAM_TYPE Type;
  CHAR16 *Value;  // copy of the value(s), joined by single blanks; or NULL
  UINTN Position; // index among positional words; all ones for flags
};

// Parses the shell's argument vector (Argv[0] included, as positional 0).
// EFI_SUCCESS with *CheckPackage NULL when there are no words; an unknown
// flag-like word gives EFI_VOLUME_CORRUPTED with a pool copy of it in
// *ProblemParam (when asked; the caller frees it); EFI_OUT_OF_RESOURCES.
// On failure *CheckPackage is NULL. With AutoPageBreak, a "-b" turns the
// shell's page break on; with AlwaysAllowNumbers, "-5" can be a value.
EFI_STATUS ArgListParse(const SHELL_PARAM_ITEM *CheckList, LIST_ENTRY **CheckPackage, CHAR16 **ProblemParam, BOOLEAN AutoPageBreak,
                        BOOLEAN AlwaysAllowNumbers);
// The same parse over a word list given by the caller.
EFI_STATUS ArgListParseWords(const SHELL_PARAM_ITEM *CheckList, CHAR16 *const *Argv, UINTN Argc, LIST_ENTRY **CheckPackage, CHAR16 **ProblemParam,
                             BOOLEAN AutoPageBreak, BOOLEAN AlwaysAllowNumbers);

// Lookups; the later of two equal flags wins. Texts stay owned by the package.
BOOLEAN ArgListGetFlag(const LIST_ENTRY *CheckPackage, const CHAR16 *KeyString);
const CHAR16 *ArgListGetValue(const LIST_ENTRY *CheckPackage, const CHAR16 *KeyString);
const CHAR16 *ArgListGetRawValue(const LIST_ENTRY *CheckPackage, UINTN Position);
UINTN ArgListGetCount(const LIST_ENTRY *CheckPackage);
// Releases every item with its texts, then the head (NULL is accepted).
VOID ArgListFree(LIST_ENTRY *CheckPackage);
