// TFTP packets and options: building requests and errors, walking and
// checking option lists.
#include "platform/drivers/mtftp4/Mtftp4Wire.h"

#include "lib/base/Base.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"

namespace {

// Turns option lists and block numbers into wire form and back, without allocating or keeping
// state between calls. An option's index ties the code together: it selects the name in this
// table, the case in each switch and the bit in Present, so the table must stay in the order of
// the Mtftp4Opt constants. The caller's options are first read into an MTFTP4_OPTION_VALUES, a
// request is built from them, and the server's OACK is then checked against the same values.
constexpr const CHAR8 *mOptionNames[Mtftp4OptCount] = {"blksize", "timeout", "tsize", "windowsize"};

CHAR8 LowerCase(CHAR8 C) { return C >= 'A' && C <= 'Z' ? CHAR8(C - 'A' + 'a') : C; }

// Copies String with its NUL into Buffer at *Offset; FALSE when it does
// not fit in Size.
BOOLEAN Append(UINT8 *Buffer, UINT32 Size, UINT32 *Offset, const CHAR8 *String) {
  // The scan stops one past the maximum, so an overlong string yields a Length that the next test
  // rejects.
  UINTN Length = AsciiStrnLenS(String, MTFTP4_MAX_REQUEST_SIZE + 1);
  if (Length > MTFTP4_MAX_REQUEST_SIZE || *Offset + Length + 1 > Size) {
    return FALSE;
  }
  CopyMem(Buffer + *Offset, String, Length + 1);
  *Offset += UINT32(Length + 1);
  return TRUE;
}

// The decimal text of Value (NUL-terminated) in Text.
VOID FormatNumber(UINT64 Value, CHAR8 (&Text)[24]) {
  // A UINT64 has at most 20 decimal digits, so 24 bytes hold them and the NUL. Digits come out
  // lowest first: 512 is stored as "215" and then reversed. The do-while makes 0 print as "0"
  // rather than as an empty string.
  CHAR8 Reverse[24];
  UINTN Count = 0;
  do {
    Reverse[Count++] = CHAR8('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINTN I = 0; I < Count; I++) {
    Text[I] = Reverse[Count - 1 - I];
  }
  Text[Count] = 0;
}

// Carries the arguments of Mtftp4CheckOack through the walk's untyped Context. Bad is needed
// because a visitor that returns FALSE only stops the walk, which still reports EFI_SUCCESS.
struct OACK_CHECK {
  const MTFTP4_OPTION_VALUES *Asked;
  const EFI_MTFTP4_OPTION *List;
  UINT32 Count;
  MTFTP4_OPTION_VALUES *Agreed;
  BOOLEAN IsWrite;
  BOOLEAN Bad;
};

// Visitor for one option of an OACK. Present in Agreed gains a bit only after the value passes, so
// it also serves to detect repeats.
BOOLEAN CheckOackOption(UINT8 *Name, UINT8 *Value, VOID *Context) {
  auto *C = static_cast<OACK_CHECK *>(Context);
  UINT32 Index = Mtftp4OptionIndex(Name);
  if (Index == Mtftp4OptCount) {
    // Not one of the client's: the caller must have asked for it.
    for (UINT32 I = 0; I < C->Count; I++) {
      if (Mtftp4SameName(Name, C->List[I].OptionStr)) {
        return TRUE;
      }
    }
    C->Bad = TRUE;
    return FALSE;
  }
  // An option the client did not ask for, or one named twice.
  if ( (C->Asked->Present & Bit<UINT32>(Index)) == 0 || (C->Agreed->Present & Bit<UINT32>(Index)) != 0) {
    C->Bad = TRUE;
    return FALSE;
  }
  UINT64 Number = 0;
  BOOLEAN Good = FALSE;
  switch (Index) {
    case Mtftp4OptBlksize:
      // The server may lower the block size but not raise it: if 1468 was asked, 1024 passes and
      // 2048 fails.
      Good = Mtftp4ParseNumber(Value, MTFTP4_MAX_BLOCK_SIZE, &Number) && Number >= MTFTP4_MIN_BLOCK_SIZE && Number <= C->Asked->BlockSize;
      C->Agreed->BlockSize = UINT32(Number);
      break;
    case Mtftp4OptTimeout:
      // Unlike the two sizes, the timeout is not negotiable and must come back unchanged.
      Good = Mtftp4ParseNumber(Value, MTFTP4_MAX_TIMEOUT, &Number) && Number == C->Asked->Timeout;
      C->Agreed->Timeout = UINT32(Number);
      break;
    case Mtftp4OptTsize:
      // On a write the server must echo the size the client announced; on a read the number is the
      // server's own, so any value that parses is taken.
      Good = Mtftp4ParseNumber(Value, ~UINT64(0), &Number) && (!C->IsWrite || Number == C->Asked->Tsize);
      C->Agreed->Tsize = Number;
      break;
    case Mtftp4OptWindowsize:
      Good = Mtftp4ParseNumber(Value, MTFTP4_MAX_WINDOW_SIZE, &Number) && Number >= 1 && Number <= C->Asked->WindowSize;
      C->Agreed->WindowSize = UINT32(Number);
      break;
    default:
      break;
  }
  if (!Good) {
    C->Bad = TRUE;
    return FALSE;
  }
  C->Agreed->Present |= Bit<UINT32>(Index);
  return TRUE;
}

}  // namespace

const CHAR8 *Mtftp4OptionName(UINT32 Index) { return Index < Mtftp4OptCount ? mOptionNames[Index] : ""; }

BOOLEAN Mtftp4SameName(const UINT8 *A, const UINT8 *B) {
  UINTN I = 0;
  // A shorter B ends the loop at its NUL, which differs from A's character there, so neither
  // string is read past its end.
  while (A[I] != 0 && LowerCase(CHAR8(A[I])) == LowerCase(CHAR8(B[I]))) {
    I++;
  }
  return A[I] == 0 && B[I] == 0;
}

UINT32 Mtftp4OptionIndex(const UINT8 *Name) {
  for (UINT32 Index = 0; Index < Mtftp4OptCount; Index++) {
    if (Mtftp4SameName(Name, reinterpret_cast<const UINT8 *>(mOptionNames[Index]))) {
      return Index;
    }
  }
  return Mtftp4OptCount;
}

// Expects name and value pairs, each string NUL-terminated inside Length. For "tsize", "0" the
// offset goes from 0 to 6 to 8. An empty name, a name without a value or a missing NUL is an
// error, while an empty value is left to the visitor. Pairs before a malformed one have already
// been visited by the time the error is returned.
EFI_STATUS Mtftp4WalkOptions(UINT8 *Options, UINT32 Length, MTFTP4_OPTION_VISITOR Visit, VOID *Context) {
  UINT32 Offset = 0;
  while (Offset < Length) {
    UINT8 *Name = Options + Offset;
    const UINT8 *NameEnd = static_cast<const UINT8 *>(ScanMem8(Name, Length - Offset, 0));
    if (NameEnd == NULL || NameEnd == Name) {
      return EFI_PROTOCOL_ERROR;
    }
    Offset += UINT32(NameEnd - Name) + 1;
    if (Offset >= Length) {
      return EFI_PROTOCOL_ERROR;
    }
    UINT8 *Value = Options + Offset;
    const UINT8 *ValueEnd = static_cast<const UINT8 *>(ScanMem8(Value, Length - Offset, 0));
    if (ValueEnd == NULL) {
      return EFI_PROTOCOL_ERROR;
    }
    Offset += UINT32(ValueEnd - Value) + 1;
    if (Visit != NULL && !Visit(Name, Value, Context)) {
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}

// Accepts only decimal digits, at least one, and leaves *Number untouched on failure. Limit must
// be at least 9, or Limit - Digit could wrap.
BOOLEAN Mtftp4ParseNumber(const UINT8 *Value, UINT64 Limit, UINT64 *Number) {
  UINT64 Result = 0;
  UINTN Digits = 0;
  for (; Value[Digits] != 0; Digits++) {
    UINT8 C = Value[Digits];
    if (C < '0' || C > '9') {
      return FALSE;
    }
    UINT64 Digit = UINT64(C - '0');
    // Tests before multiplying, so even a Limit of ~0 cannot overflow. With Limit 255, "256"
    // reaches Result 25 and Digit 6: 25 > 249 / 10 = 24, so it is refused; "255" gives 25 > 25 and
    // passes.
    if (Result > (Limit - Digit) / 10) {
      return FALSE;
    }
    Result = Result * 10 + Digit;
  }
  if (Digits == 0) {
    return FALSE;
  }
  *Number = Result;
  return TRUE;
}

// Values may be partly filled when this fails, so use it only on EFI_SUCCESS. Unrecognised options
// are counted, not rejected, and their values are not parsed.
EFI_STATUS Mtftp4ReadRequestOptions(const EFI_MTFTP4_OPTION *List, UINT32 Count, MTFTP4_OPTION_VALUES *Values, UINT32 *Unknown) {
  ZeroMem(Values, sizeof(*Values));
  *Unknown = 0;
  if (Count != 0 && List == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT32 I = 0; I < Count; I++) {
    if (List[I].OptionStr == NULL || List[I].ValueStr == NULL || List[I].OptionStr[0] == 0) {
      return EFI_INVALID_PARAMETER;
    }
    UINT32 Index = Mtftp4OptionIndex(List[I].OptionStr);
    // Tested before the unknown-option branch, which would otherwise just count it and let it
    // through.
    if (Mtftp4SameName(List[I].OptionStr, reinterpret_cast<const UINT8 *>("multicast"))) {
      return EFI_UNSUPPORTED;
    }
    if (Index == Mtftp4OptCount) {
      (*Unknown)++;
      continue;
    }
    // A known option may appear once, whatever its letter case.
    if ((Values->Present & Bit<UINT32>(Index)) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    UINT64 Number = 0;
    BOOLEAN Good = FALSE;
    switch (Index) {
      case Mtftp4OptBlksize:
        Good = Mtftp4ParseNumber(List[I].ValueStr, MTFTP4_MAX_BLOCK_SIZE, &Number) && Number >= MTFTP4_MIN_BLOCK_SIZE;
        Values->BlockSize = UINT32(Number);
        break;
      case Mtftp4OptTimeout:
        Good = Mtftp4ParseNumber(List[I].ValueStr, MTFTP4_MAX_TIMEOUT, &Number) && Number >= MTFTP4_MIN_TIMEOUT;
        Values->Timeout = UINT32(Number);
        break;
      case Mtftp4OptTsize:
        Good = Mtftp4ParseNumber(List[I].ValueStr, ~UINT64(0), &Number);
        Values->Tsize = Number;
        break;
      case Mtftp4OptWindowsize:
        Good = Mtftp4ParseNumber(List[I].ValueStr, MTFTP4_MAX_WINDOW_SIZE, &Number) && Number >= 1;
        Values->WindowSize = UINT32(Number);
        break;
      default:
        break;
    }
    if (!Good) {
      return EFI_INVALID_PARAMETER;
    }
    Values->Present |= Bit<UINT32>(Index);
  }
  return EFI_SUCCESS;
}

// Agreed is meaningful only on EFI_SUCCESS; a refused value may already have been stored in it. An
// OACK with no options succeeds with Present 0.
EFI_STATUS Mtftp4CheckOack(UINT8 *Packet, UINT32 Length, const MTFTP4_OPTION_VALUES *Asked, BOOLEAN IsWrite, const EFI_MTFTP4_OPTION *List,
                           UINT32 Count, MTFTP4_OPTION_VALUES *Agreed) {
  ZeroMem(Agreed, sizeof(*Agreed));
  if (Length < 2 || Mtftp4Read16(Packet) != EFI_MTFTP4_OPCODE_OACK) {
    return EFI_PROTOCOL_ERROR;
  }
  OACK_CHECK Check = {Asked, List, Count, Agreed, IsWrite, FALSE};
  EFI_STATUS Status = Mtftp4WalkOptions(Packet + 2, Length - 2, CheckOackOption, &Check);
  if (EFI_ERROR(Status) || Check.Bad) {
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

// Returns the packet's length, or 0 when something does not fit, in which case Buffer may hold a
// partial request. List strings are copied as given, so they should have passed
// Mtftp4ReadRequestOptions first.
UINT32 Mtftp4BuildRequest(UINT8 *Buffer, UINT32 Size, UINT16 OpCode, const UINT8 *FileName, const UINT8 *Mode,
                          const EFI_MTFTP4_OPTION *List, UINT32 Count, const MTFTP4_OPTION_VALUES *Extra) {
  if (Size < 2) {
    return 0;
  }
  Mtftp4Write16(Buffer, OpCode);
  UINT32 Offset = 2;
  if (!Append(Buffer, Size, &Offset, reinterpret_cast<const CHAR8 *>(FileName)) ||
      !Append(Buffer, Size, &Offset, Mode != NULL ? reinterpret_cast<const CHAR8 *>(Mode) : "octet")) {
    return 0;
  }
  // Options the caller listed take precedence: their bits here keep Extra from sending the same
  // name twice.
  UINT32 Named = 0;
  for (UINT32 I = 0; I < Count; I++) {
    UINT32 Index = Mtftp4OptionIndex(List[I].OptionStr);
    if (Index < Mtftp4OptCount) {
      Named |= Bit<UINT32>(Index);
    }
    if (!Append(Buffer, Size, &Offset, reinterpret_cast<const CHAR8 *>(List[I].OptionStr)) ||
        !Append(Buffer, Size, &Offset, reinterpret_cast<const CHAR8 *>(List[I].ValueStr))) {
      return 0;
    }
  }
  if (Extra != NULL) {
    for (UINT32 Index = 0; Index < Mtftp4OptCount; Index++) {
      if ((Extra->Present & Bit<UINT32>(Index)) == 0 || (Named & Bit<UINT32>(Index)) != 0) {
        continue;
      }
      UINT64 Value = Index == Mtftp4OptBlksize ? Extra->BlockSize
                     : Index == Mtftp4OptTimeout ? Extra->Timeout
                     : Index == Mtftp4OptTsize   ? Extra->Tsize
                                                 : Extra->WindowSize;
      CHAR8 Text[24];
      FormatNumber(Value, Text);
      if (!Append(Buffer, Size, &Offset, mOptionNames[Index]) || !Append(Buffer, Size, &Offset, Text)) {
        return 0;
      }
    }
  }
  return Offset;
}

UINT32 Mtftp4BuildError(UINT8 *Buffer, UINT32 Size, UINT16 Code, const CHAR8 *Message) {
  if (Size < MTFTP4_HEADER_SIZE + 1) {
    return 0;
  }
  Mtftp4Write16(Buffer, EFI_MTFTP4_OPCODE_ERROR);
  Mtftp4Write16(Buffer + 2, Code);
  // Cuts the message to the room left after the header and NUL, so a long text is shortened rather
  // than refused.
  UINT32 Length = UINT32(AsciiStrnLenS(Message, Size - MTFTP4_HEADER_SIZE - 1));
  CopyMem(Buffer + MTFTP4_HEADER_SIZE, Message, Length);
  Buffer[MTFTP4_HEADER_SIZE + Length] = 0;
  return MTFTP4_HEADER_SIZE + Length + 1;
}

// Signed distance from Expected to Block, correct across the 16-bit wrap. Block 2 with Expected
// 65535 gives 3; Block 65534 with Expected 1 gives 65533 - 65536 = -3. Results run from -32768 to
// 32767.
INT32 Mtftp4BlockDistance(UINT16 Block, UINT16 Expected) {
  UINT16 Ahead = UINT16(Block - Expected);
  return Ahead < 0x8000 ? INT32(Ahead) : INT32(Ahead) - 0x10000;
}
