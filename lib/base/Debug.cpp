/*
 * Builds one console line of the form "ASSERT file(line): text" in a fixed stack buffer, then
 * traps whether or not there was a console to print it.
 */
#include "lib/base/Debug.h"

#include "lib/base/Globals.h"

// Writes the assertion text on the console without the print engine (which
// itself asserts), then stops the processor.
[[noreturn]] VOID DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  if (gST != nullptr && gST->ConOut != nullptr) {
    CHAR16 Line[256];
    UINTN Used = 0;
    const CHAR8 *Parts[] = {"ASSERT ", FileName, "(", nullptr, "): ", Description, "\r\n"};
    CHAR8 Number[24];
    UINTN Digits = 0;
    CHAR8 Reverse[24];
    do {
      Reverse[Digits++] = CHAR8('0' + LineNumber % 10);
      LineNumber /= 10;
    } while (LineNumber != 0 && Digits < sizeof(Reverse));
    for (UINTN Index = 0; Index < Digits; Index++) {
      Number[Index] = Reverse[Digits - 1 - Index];
    }
    Number[Digits] = '\0';
    Parts[3] = Number;
    for (const CHAR8 *Part : Parts) {
      // Keeps one slot for the terminator, so longer text is cut at 255 characters.
      for (const CHAR8 *Text = Part; *Text != '\0' && Used + 1 < sizeof(Line) / sizeof(Line[0]); Text++) {
        Line[Used++] = CHAR16(UINT8(*Text));
      }
    }
    Line[Used] = u'\0';
    gST->ConOut->OutputString(gST->ConOut, Line);
  }
  __builtin_trap();
}
