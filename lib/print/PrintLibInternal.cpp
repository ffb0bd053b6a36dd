// The formatting engine. One template serves every pairing of format and
// output character width; counting is a variant that writes nothing. All
// work happens on the caller's buffer and one small field on the stack.
#include "lib/print/PrintLibInternal.h"

#include "lib/base/Base.h"
#include "lib/base/Math.h"

namespace {

constexpr CHAR8 mHexDigits[] = "0123456789ABCDEF";

// Texts of "%r": index 0 to 5 for success and the warnings, 5 + n for
// error n.
constexpr const CHAR8 *mStatusText[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};
constexpr UINTN mLastWarning = 5;
// Derived from the table length: 39 - 1 - 5 gives 33, the code of the last entry. A new error text
// goes at the end, since a text's position is its code; the two reserved entries hold the places
// of 29 and 30.
constexpr UINTN mLastError = ArrayCount(mStatusText) - 1 - mLastWarning;
// Catches an entry dropped or added by accident, which would shift the texts of the codes after
// it.
static_assert(ArrayCount(mStatusText) == 39);

// A format or argument character as a code point (ASCII masked to 0xFF,
// UCS-2 to 0xFFFF).
inline UINT32 CodeOf(CHAR8 Char) { return UINT8(Char); }
inline UINT32 CodeOf(CHAR16 Char) { return Char; }

// Where characters go: the caller's buffer (Room characters left before
// the place of the NUL) or, when counting, nowhere. Counting starts with
// all of UINTN as room, so that both modes measure what was produced as
// the room used up.
template <typename OUT_CHAR, bool COUNT>
struct PRINT_SINK {
  // Stays null when counting; the COUNT branches keep it from being written through.
  OUT_CHAR *Cursor;
  UINTN Room;

  bool Full() const { return Room == 0; }

  // Characters beyond the room are dropped silently, so the emitters need no checks of their own.
  void Put(UINT32 Code) {
    if (Room != 0) {
      if constexpr (!COUNT) {
        *Cursor++ = OUT_CHAR(Code);
      }
      Room--;
    }
  }

  // The length is clamped before anything is written, so a huge width from the format costs no
  // more than the remaining room, and counting takes no loop at all.
  void Fill(UINT32 Code, UINTN Length) {
    UINTN Run = Length < Room ? Length : Room;
    Room -= Run;
    if constexpr (!COUNT) {
      while (Run-- != 0) {
        *Cursor++ = OUT_CHAR(Code);
      }
    }
  }

  // Length characters of Text (which has at least that many).
  template <typename ARG_CHAR>
  void Copy(const ARG_CHAR *Text, UINTN Length) {
    UINTN Run = Length < Room ? Length : Room;
    Room -= Run;
    if constexpr (!COUNT) {
      for (UINTN Index = 0; Index < Run; Index++) {
        *Cursor++ = OUT_CHAR(CodeOf(Text[Index]));
      }
    }
  }

  // Text up to its NUL (or until the output is full).
  template <typename ARG_CHAR>
  void CopyString(const ARG_CHAR *Text) {
    // Counting has to find the whole length, while writing stops reading the text as soon as the
    // output is full. The code given to Fill does not matter here because a counting sink discards
    // it.
    if constexpr (COUNT) {
      UINTN Length = 0;
      while (Text[Length] != 0) {
        Length++;
      }
      Fill(0, Length);
    } else {
      while (Room != 0 && *Text != 0) {
        *Cursor++ = OUT_CHAR(CodeOf(*Text++));
        Room--;
      }
    }
  }
};

// Precision comes from the format or an argument and can be as large as MAX_UINTN; adding the
// place of the sign must not wrap it to 0.
inline UINTN SaturatingAdd(UINTN A, UINTN B) {
  UINTN Sum;
  return __builtin_add_overflow(A, B, &Sum) ? MAX_UINTN : Sum;
}

// Spaces before and after a field of Precision characters.
inline VOID Padding(UINTN Flags, UINTN Width, UINTN Precision, UINTN *Lead, UINTN *Trail) {
  *Lead = 0;
  *Trail = 0;
  // Width is a minimum: a field that already reaches it gets no padding and is not cut.
  if ((Flags & PRINT_PAD_TO_WIDTH) != 0 && Width > Precision) {
    if ((Flags & PRINT_LEFT_JUSTIFY) != 0) {
      *Trail = Width - Precision;
    } else {
      *Lead = Width - Precision;
    }
  }
}

// A text field. Without an explicit precision the whole text is the field;
// with one, at most Precision characters of the text, right-aligned in
// Precision places.
template <typename OUT_CHAR, bool COUNT, typename ARG_CHAR>
VOID EmitText(PRINT_SINK<OUT_CHAR, COUNT> &Out, UINTN Flags, UINTN Width, UINTN Precision, const ARG_CHAR *Text) {
  // With neither width nor precision the length is not needed up front, so the text is copied in a
  // single pass.
  if ((Flags & (PRINT_PAD_TO_WIDTH | PRINT_PRECISION)) == 0) {
    Out.CopyString(Text);
    return;
  }
  UINTN Length = 0;
  if ((Flags & PRINT_PRECISION) != 0) {
    // The limit is tested before the character is read, so a text with an explicit precision needs
    // no NUL within its first Precision characters: "%.4a" reads at most four.
    while (Length < Precision && Text[Length] != 0) {
      Length++;
    }
  } else {
    while (Text[Length] != 0) {
      Length++;
    }
    // Makes the field exactly as long as the text, so the inner fill below adds nothing.
    Precision = Length;
  }
  UINTN Lead;
  UINTN Trail;
  Padding(Flags, Width, Precision, &Lead, &Trail);
  // Width padding surrounds the precision field. "%8.5a" of "abc" gives three spaces from Lead,
  // two from the inner fill and then the text; with "-" the three go behind the text instead.
  Out.Fill(' ', Lead);
  Out.Fill(' ', Precision - Length);
  Out.Copy(Text, Length);
  Out.Fill(' ', Trail);
}

// A number field: sign or blank prefix, zeros up to the precision, digits
// (decimal with optional comma groups, or upper-case hexadecimal).
template <typename OUT_CHAR, bool COUNT>
VOID EmitNumber(PRINT_SINK<OUT_CHAR, COUNT> &Out, UINTN Flags, UINTN Width, UINTN Precision, UINT64 Value) {
  // Digits are stored backwards from End, without a NUL. The longest case is the largest UINT64
  // with commas, 20 digits and 6 commas, which fits. Zeros and padding go straight to the sink, so
  // width and precision do not affect the size needed.
  CHAR8 Field[PRINT_VALUE_CHARS];
  CHAR8 *End = Field + sizeof(Field);
  CHAR8 *Digits = End;
  CHAR8 Prefix = 0;
  if ((Flags & PRINT_BLANK) != 0) {
    Prefix = ' ';
  }
  // Tested after the blank, so "+" wins when both flags are given; a minus sign found below
  // replaces either.
  if ((Flags & PRINT_SIGN) != 0) {
    Prefix = '+';
  }
  if ((Flags & PRINT_HEX) == 0) {
    if ((Flags & PRINT_COMMA) != 0) {
      // Grouped numbers are padded with spaces, not zeros, and an explicit precision is
      // overridden; the 1 also makes a zero value print its digit.
      Flags &= ~PRINT_ZERO_PAD;
      Precision = 1;
    }
    // The signed reading applies to "%d"; "%u" sets PRINT_UNSIGNED to keep the top bit as part of
    // the value. Negating in UINT64 covers the smallest INT64 too.
    if ((Flags & PRINT_UNSIGNED) == 0 && INT64(Value) < 0) {
      Prefix = '-';
      Value = 0 - Value;
    }
  }
  // Zero with an explicit precision of 0 prints no digits. Otherwise the do-while loops give at
  // least one.
  if (Value != 0 || (Flags & PRINT_PRECISION) == 0 || Precision != 0) {
    if ((Flags & PRINT_HEX) != 0) {
      do {
        *--Digits = mHexDigits[Value & 0xF];
        Value >>= 4;
      } while (Value != 0);
    } else if ((Flags & PRINT_COMMA) != 0) {
      UINTN Produced = 0;
      do {
        // A comma is due before the 4th, 7th, ... digit counted from the right, and only once
        // another digit is known to follow, so none ends up in front.
        if (Produced != 0 && Produced % 3 == 0) {
          *--Digits = ',';
        }
        *--Digits = CHAR8('0' + Value % 10);
        Value /= 10;
        Produced++;
      } while (Value != 0);
    } else {
      do {
        *--Digits = CHAR8('0' + Value % 10);
        Value /= 10;
      } while (Value != 0);
    }
  }
  UINTN Count = UINTN(End - Digits);
  // From here Count and Precision both include the prefix, so their difference is the number of
  // zeros: "%.3d" of -5 has Count 2 and Precision 4, giving "-005".
  if (Prefix != 0) {
    Count++;
    Precision = SaturatingAdd(Precision, 1);
  }
  // Zero padding applies only with a width, no "-" and no explicit precision. The field then fills
  // the width, prefix included: "%05d" of -42 has Count 3 and Precision 5 and gives "-0042".
  if ((Flags & (PRINT_ZERO_PAD | PRINT_LEFT_JUSTIFY | PRINT_PAD_TO_WIDTH | PRINT_PRECISION)) == (PRINT_ZERO_PAD | PRINT_PAD_TO_WIDTH)) {
    Precision = Width;
  }
  // Precision is a minimum for numbers. This also keeps Precision - Count below from wrapping.
  if (Precision < Count) {
    Precision = Count;
  }
  UINTN Lead;
  UINTN Trail;
  Padding(Flags, Width, Precision, &Lead, &Trail);
  Out.Fill(' ', Lead);
  if (Prefix != 0) {
    // The prefix must precede the zeros, and the space padding must precede the prefix.
    Out.Put(UINT32(Prefix));
  }
  Out.Fill('0', Precision - Count);
  Out.Copy(Digits, UINTN(End - Digits));
  Out.Fill(' ', Trail);
}

// Digits hexadecimal digits of Value, most significant first.
CHAR8 *PutHex(CHAR8 *Cursor, UINT64 Value, UINTN Digits) {
  // Fills from the last place backwards, so the lowest digits land at the end; higher digits that
  // do not fit in Digits places are lost. No NUL is written, and the returned pointer is where the
  // caller goes on.
  for (UINTN Index = Digits; Index-- != 0;) {
    Cursor[Index] = mHexDigits[Value & 0xF];
    Value >>= 4;
  }
  return Cursor + Digits;
}

// Value in decimal with at least MinDigits digits.
CHAR8 *PutDecimal(CHAR8 *Cursor, UINT32 Value, UINTN MinDigits) {
  // Ten places hold the largest UINT32, 4294967295.
  CHAR8 Reversed[10];
  UINTN Count = 0;
  do {
    Reversed[Count++] = CHAR8('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  // MinDigits pads but does not cut: 7 with MinDigits 2 gives "07", while 123 keeps its three
  // digits.
  for (; MinDigits > Count; MinDigits--) {
    *Cursor++ = '0';
  }
  while (Count != 0) {
    *Cursor++ = Reversed[--Count];
  }
  return Cursor;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" of a GUID at any alignment.
VOID GuidText(CHAR8 *Field, const VOID *Guid) {
  // The first three fields are read as integers, so their bytes appear in reverse of memory order
  // (78 56 34 12 prints as "12345678"); the last eight bytes print in memory order, with a dash
  // after the second.
  const UINT8 *Bytes = static_cast<const UINT8 *>(Guid);
  CHAR8 *Cursor = PutHex(Field, ReadUnaligned32(Bytes), 8);
  *Cursor++ = '-';
  Cursor = PutHex(Cursor, ReadUnaligned16(Bytes + 4), 4);
  *Cursor++ = '-';
  Cursor = PutHex(Cursor, ReadUnaligned16(Bytes + 6), 4);
  *Cursor++ = '-';
  for (UINTN Index = 8; Index < 16; Index++) {
    if (Index == 10) {
      *Cursor++ = '-';
    }
    Cursor = PutHex(Cursor, Bytes[Index], 2);
  }
  *Cursor = 0;
}

// "MM/DD/YYYY  HH:MM" of an EFI_TIME at any alignment.
VOID TimeText(CHAR8 *Field, const VOID *Time) {
  // Fields are read at their byte offsets, since the argument may be unaligned. Their ranges are
  // not checked: a month of 13 prints as "13".
  const UINT8 *Bytes = static_cast<const UINT8 *>(Time);
  CHAR8 *Cursor = PutDecimal(Field, Bytes[OFFSET_OF(EFI_TIME, Month)], 2);
  *Cursor++ = '/';
  Cursor = PutDecimal(Cursor, Bytes[OFFSET_OF(EFI_TIME, Day)], 2);
  *Cursor++ = '/';
  Cursor = PutDecimal(Cursor, ReadUnaligned16(Bytes + OFFSET_OF(EFI_TIME, Year)), 4);
  *Cursor++ = ' ';
  *Cursor++ = ' ';
  Cursor = PutDecimal(Cursor, Bytes[OFFSET_OF(EFI_TIME, Hour)], 2);
  *Cursor++ = ':';
  Cursor = PutDecimal(Cursor, Bytes[OFFSET_OF(EFI_TIME, Minute)], 2);
  *Cursor = 0;
}
static_assert(8 + 1 + 4 + 1 + 4 + 1 + 4 + 1 + 12 < PRINT_VALUE_CHARS, "GUID text fits the field");
// Counts the longest digits the field types can give, three for a byte and five for the 16-bit
// year, rather than those of a valid date.
static_assert(3 + 1 + 3 + 1 + 5 + 2 + 3 + 1 + 3 < PRINT_VALUE_CHARS, "time text fits the field");

constexpr CHAR8 mCrLf[] = "\r\n";
constexpr CHAR8 mCr[] = "\r";

// Walks the format once, alternating between runs of plain characters and single items: a
// directive or a line break. An item is parsed into Flags, Width and Precision, and the switch
// takes its argument from Marker and emits it. The walk ends at the NUL of the format or when the
// output is full, so arguments of later directives are then not fetched.
template <typename FORMAT_CHAR, typename OUT_CHAR, bool COUNT>
UINTN Engine(OUT_CHAR *Buffer, UINTN Room, const FORMAT_CHAR *Format, VA_LIST Marker) {
  PRINT_SINK<OUT_CHAR, COUNT> Out{Buffer, Room};
  const FORMAT_CHAR *Cursor = Format;
  for (;;) {
    UINT32 Code = CodeOf(*Cursor);
    if (Code == 0 || Out.Full()) {
      break;
    }
    Cursor++;
    if (Code != '%' && Code != '\r' && Code != '\n') {
      // A run of plain characters goes straight to the output.
      do {
        // A special character ends the run without being consumed, so the outer loop reads it
        // again. The output may also fill up after the next character was stepped over; that one
        // is lost, as nothing more fits anyway.
        Out.Put(Code);
        Code = CodeOf(*Cursor);
        if (Code == 0 || Code == '%' || Code == '\r' || Code == '\n') {
          break;
        }
        Cursor++;
      } while (!Out.Full());
      continue;
    }

    UINTN Flags = 0;
    UINTN Width = 0;
    // Numbers have at least one digit by default. Text ignores this value unless PRINT_PRECISION
    // is set, and "%.d" without digits keeps it.
    UINTN Precision = 1;
    if (Code == '%') {
      // Modifiers are accepted in any order and may repeat; the first character that is none of
      // them is the conversion. A "." makes the numbers after it set the precision instead of the
      // width.
      for (;; Cursor++) {
        Code = CodeOf(*Cursor);
        if (Code == '-') {
          Flags |= PRINT_LEFT_JUSTIFY;
        } else if (Code == '+') {
          Flags |= PRINT_SIGN;
        } else if (Code == ' ') {
          Flags |= PRINT_BLANK;
        } else if (Code == ',') {
          Flags |= PRINT_COMMA;
        } else if (Code == 'l' || Code == 'L') {
          Flags |= PRINT_LONG;
        } else if (Code == '.') {
          Flags |= PRINT_PRECISION;
        } else if (Code == '*') {
          UINTN Value = VA_ARG(Marker, UINTN);
          if ((Flags & PRINT_PRECISION) != 0) {
            Precision = Value;
          } else {
            Width = Value;
            Flags |= PRINT_PAD_TO_WIDTH;
          }
        } else if (Code >= '0' && Code <= '9') {
          // Only a zero that starts the number is the flag: "%08d" gives zero padding and width 8,
          // "%10d" plain width 10.
          if (Code == '0' && (Flags & PRINT_PRECISION) == 0) {
            Flags |= PRINT_ZERO_PAD;
          }
          UINTN Value = 0;
          while (Code >= '0' && Code <= '9') {
            // Sticks at MAX_UINTN instead of wrapping, so an absurdly long number still acts as a
            // very large width.
            Value = Value > (MAX_UINTN - 9) / 10 ? MAX_UINTN : Value * 10 + (Code - '0');
            Code = CodeOf(*++Cursor);
          }
          // The digit loop stopped on the first character after the number; the step back lets the
          // increment of the outer loop land on it again.
          Cursor--;
          if ((Flags & PRINT_PRECISION) != 0) {
            Precision = Value;
          } else {
            Width = Value;
            Flags |= PRINT_PAD_TO_WIDTH;
          }
        } else {
          break;
        }
      }
      // The format ended inside a directive, so the walk ends too and the unfinished directive
      // prints nothing. Stepping on would read past the NUL.
      if (Code == 0) {
        break;
      }
      Cursor++;
    }

    switch (Code) {
      case 'p':
        Flags &= ~(PRINT_SIGN | PRINT_BLANK);
        Flags |= PRINT_LONG | PRINT_ZERO_PAD | PRINT_HEX;
        EmitNumber(Out, Flags, Width, Precision, UINT64(reinterpret_cast<UINTN>(VA_ARG(Marker, VOID *))));
        break;
      case 'X':
        // Differs from "%x" only when a width is given: 255 prints as "00FF" with "%4X" and as "
        // FF" with "%4x".
        Flags |= PRINT_ZERO_PAD;
        [[fallthrough]];
      case 'x':
        Flags |= PRINT_HEX;
        // Without "l" the argument is an int. Going through UINT32 keeps its sign from spreading
        // into the upper half, so -1 prints as "FFFFFFFF", not as sixteen digits.
        EmitNumber(Out, Flags, Width, Precision, (Flags & PRINT_LONG) != 0 ? VA_ARG(Marker, UINT64) : UINT64(UINT32(VA_ARG(Marker, int))));
        break;
      case 'u':
        Flags &= ~PRINT_SIGN;
        Flags |= PRINT_UNSIGNED;
        EmitNumber(Out, Flags, Width, Precision, (Flags & PRINT_LONG) != 0 ? VA_ARG(Marker, UINT64) : UINT64(UINT32(VA_ARG(Marker, int))));
        break;
      case 'd':
        // Here the int is sign-extended on purpose, so that EmitNumber sees a negative 64-bit
        // value.
        EmitNumber(Out, Flags, Width, Precision, (Flags & PRINT_LONG) != 0 ? VA_ARG(Marker, UINT64) : UINT64(INT64(VA_ARG(Marker, int))));
        break;
      case 'a': {
        const CHAR8 *Text = VA_ARG(Marker, const CHAR8 *);
        EmitText(Out, Flags, Width, Precision, Text != nullptr ? Text : PRINT_NULL_STRING);
        break;
      }
      case 's':
      case 'S': {
        const CHAR16 *Text = VA_ARG(Marker, const CHAR16 *);
        if (Text != nullptr) {
          EmitText(Out, Flags | PRINT_ARGUMENT_UNICODE, Width, Precision, Text);
        } else {
          EmitText(Out, Flags, Width, Precision, PRINT_NULL_STRING);
        }
        break;
      }
      case 'c': {
        // The character becomes a one-character text to share the padding code. A NUL character
        // therefore gives an empty text, padded if a width is given.
        const CHAR16 Text[2] = {CHAR16(VA_ARG(Marker, UINTN) & 0xFFFF), 0};
        EmitText(Out, Flags | PRINT_ARGUMENT_UNICODE, Width, Precision, Text);
        break;
      }
      case 'g': {
        const VOID *Guid = VA_ARG(Marker, const VOID *);
        if (Guid == nullptr) {
          EmitText(Out, Flags, Width, Precision, PRINT_NULL_GUID);
        } else {
          CHAR8 Field[PRINT_VALUE_CHARS];
          GuidText(Field, Guid);
          EmitText(Out, Flags, Width, Precision, Field);
        }
        break;
      }
      case 't': {
        const VOID *Time = VA_ARG(Marker, const VOID *);
        if (Time == nullptr) {
          EmitText(Out, Flags, Width, Precision, PRINT_NULL_TIME);
        } else {
          CHAR8 Field[PRINT_VALUE_CHARS];
          TimeText(Field, Time);
          EmitText(Out, Flags, Width, Precision, Field);
        }
        break;
      }
      case 'r': {
        EFI_STATUS Status = VA_ARG(Marker, UINTN);
        const CHAR8 *Text = PrintStatusText(Status);
        if (Text != nullptr) {
          EmitText(Out, Flags, Width, Precision, Text);
        } else {
          // A status without a text prints as the eight hexadecimal digits of its low 32 bits: 6
          // gives "00000006".
          CHAR8 Field[PRINT_VALUE_CHARS];
          *PutHex(Field, Status & MAX_UINT32, 8) = 0;
          EmitText(Out, Flags, Width, Precision, Field);
        }
        break;
      }
      case '\r':
        // A pair already in the format is taken as one line break, so "\r\n" does not turn into
        // "\r\r\n". A lone "\r" stays as it is.
        if (CodeOf(*Cursor) == '\n') {
          Cursor++;
          EmitText(Out, Flags, Width, Precision, mCrLf);
        } else {
          EmitText(Out, Flags, Width, Precision, mCr);
        }
        break;
      case '\n':
        // "\n\r" counts as one line break too.
        if (CodeOf(*Cursor) == '\r') {
          Cursor++;
        }
        EmitText(Out, Flags, Width, Precision, mCrLf);
        break;
      default: {
        // Takes no argument: "%%" prints "%", and an unknown letter prints itself, with any width
        // applied.
        const CHAR16 Text[2] = {CHAR16(Code), 0};
        EmitText(Out, Flags, Width, Precision, Text);
        break;
      }
    }
  }
  if constexpr (COUNT) {
    // Counting started with MAX_UINTN as room, so the room used up is the length.
    return MAX_UINTN - Out.Room;
  } else {
    *Out.Cursor = 0;
    return UINTN(Out.Cursor - Buffer);
  }
}

}  // namespace

const CHAR8 *PrintStatusText(EFI_STATUS Status) {
  // Success and the warnings index the table directly. Errors carry the top bit, and their code
  // follows the warnings: error 14 is entry 5 + 14, "Not Found". The top bit alone, or a code
  // beyond the table, gives null, which "%r" turns into digits.
  if (Status <= mLastWarning) {
    return mStatusText[Status];
  }
  if ((Status & MAX_BIT) != 0) {
    UINTN Code = Status & ~MAX_BIT;
    if (Code >= 1 && Code <= mLastError) {
      return mStatusText[mLastWarning + Code];
    }
  }
  return nullptr;
}

// Picks the Engine variant for the flags. BufferSize is in characters of the output width, not
// bytes, and the types behind Buffer and Format are known from Flags alone, so a wrong flag would
// misread them.
UINTN FormatEngine(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, VA_LIST Marker) {
  bool FormatUnicode = (Flags & PRINT_FORMAT_UNICODE) != 0;
  if ((Flags & PRINT_COUNT_ONLY) != 0) {
    if (Format == nullptr) {
      return 0;
    }
    // The output width does not change the count, so one counting variant per format width is
    // enough.
    return FormatUnicode ? Engine<CHAR16, CHAR8, true>(nullptr, MAX_UINTN, static_cast<const CHAR16 *>(Format), Marker)
                         : Engine<CHAR8, CHAR8, true>(nullptr, MAX_UINTN, static_cast<const CHAR8 *>(Format), Marker);
  }
  // Not even a NUL can be placed here, so the buffer is left untouched.
  if (BufferSize == 0 || Buffer == nullptr) {
    return 0;
  }
  // Sets one character aside for the NUL that Engine writes without checking Room. A size of 1
  // leaves Room 0 and gives an empty text.
  UINTN Room = BufferSize - 1;
  if ((Flags & PRINT_OUTPUT_UNICODE) != 0) {
    CHAR16 *Output = static_cast<CHAR16 *>(Buffer);
    if (Format == nullptr) {
      *Output = 0;
      return 0;
    }
    return FormatUnicode ? Engine<CHAR16, CHAR16, false>(Output, Room, static_cast<const CHAR16 *>(Format), Marker)
                         : Engine<CHAR8, CHAR16, false>(Output, Room, static_cast<const CHAR8 *>(Format), Marker);
  }
  CHAR8 *Output = static_cast<CHAR8 *>(Buffer);
  if (Format == nullptr) {
    *Output = 0;
    return 0;
  }
  return FormatUnicode ? Engine<CHAR16, CHAR8, false>(Output, Room, static_cast<const CHAR16 *>(Format), Marker)
                       : Engine<CHAR8, CHAR8, false>(Output, Room, static_cast<const CHAR8 *>(Format), Marker);
}
