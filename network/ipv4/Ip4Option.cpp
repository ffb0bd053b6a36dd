// IPv4 option validation and per-fragment copying (RFC 791 3.1, RFC 1122
// 3.2.1.8). Nothing acts on the options; they are checked and carried.
//
// An option list is a walk of type-length-value records in at most 40
// bytes. The walk never trusts a length byte: each record must lie wholly
// inside the list, and every length is at least the two bytes of type and
// length, so the walk always advances and ends within the bytes it was
// given. End-of-options stops the walk (what follows is padding); no-op is
// a single byte used for alignment.
//
// The route options (record route, loose and strict source route) carry a
// pointer to the next address slot: it counts from 1 over the option, so
// the first slot is 4, the slots are 4 bytes each and a full route points
// one past the end (length + 1). A received source route must be complete,
// since this host is its final destination and never forwards; one that a
// client hands in to be sent must not be started, since this host is its
// first hop.
//
// When a datagram is fragmented, the first fragment carries every option
// and the later ones only those with the copy flag (bit 7 of the type),
// padded with end-of-options to a multiple of 4 (RFC 791 3.2).
#include "network/ipv4/Ip4Option.h"

#include "lib/base/Base.h"
#include "lib/base/Memory.h"

BOOLEAN Ip4OptionsValid(const UINT8 *Option, UINT32 OptionLen, BOOLEAN Received) {
  UINT32 Cur = 0;
  while (Cur < OptionLen) {
    UINT8 Type = Option[Cur];
    if (Type == IP4_OPTION_NOP) {
      Cur++;
      continue;
    }
    if (Type == IP4_OPTION_EOP) {
      return TRUE;
    }
    // Every other option has a length byte; it must be within the list.
    if (OptionLen - Cur < 2) {
      return FALSE;
    }
    UINT32 Len = Option[Cur + 1];
    if (Len > OptionLen - Cur) {
      return FALSE;
    }
    if (Type == IP4_OPTION_RR || Type == IP4_OPTION_LSRR || Type == IP4_OPTION_SSRR) {
      if (Len < 3) {
        return FALSE;
      }
      UINT32 Point = Option[Cur + 2];
      if ((Len - 3) % 4 != 0 || Point > Len + 1 || Point % 4 != 0) {
        return FALSE;
      }
      // A received source route must be complete; one to be sent must not be started.
      if (Type != IP4_OPTION_RR && ((Received && Point != Len + 1) || (!Received && Point != 4))) {
        return FALSE;
      }
    } else if (Len < 2) {
      return FALSE;
    }
    Cur += Len;
  }
  return TRUE;
}

EFI_STATUS Ip4OptionsCopy(const UINT8 *Option, UINT32 OptionLen, BOOLEAN FirstFragment, UINT8 *Buf, UINT32 *BufLen) {
  UINT8 Work[40];
  UINT32 Next = 0;
  UINT32 Cur = 0;

  // The options were validated; the bounds are still kept so that a list
  // that was not can never overrun the work area or the input.
  OptionLen = Min<UINT32>(OptionLen, sizeof(Work));
  while (Cur < OptionLen) {
    UINT8 Type = Option[Cur];
    if (Type == IP4_OPTION_NOP) {
      Work[Next++] = IP4_OPTION_NOP;
      Cur++;
      continue;
    }
    if (Type == IP4_OPTION_EOP || OptionLen - Cur < 2) {
      break;
    }
    UINT32 Len = Option[Cur + 1];
    if (Len < 2 || Len > OptionLen - Cur) {
      break;
    }
    if (FirstFragment || (Type & IP4_OPTION_COPY_MASK) != 0) {
      CopyMem(Work + Next, Option + Cur, Len);
      Next += Len;
    }
    Cur += Len;
  }

  if (Next == 0) {
    *BufLen = 0;
    return EFI_SUCCESS;
  }
  if (Next % 4 != 0 && Next < sizeof(Work)) {
    Work[Next++] = IP4_OPTION_EOP;
  }
  UINT32 Len = UINT32(AlignValue(Next, 4));
  if (Buf == nullptr || *BufLen < Len) {
    *BufLen = Len;
    return EFI_BUFFER_TOO_SMALL;
  }
  ZeroMem(Buf, Len);
  CopyMem(Buf, Work, Next);
  *BufLen = Len;
  return EFI_SUCCESS;
}
