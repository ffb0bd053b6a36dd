// TFTP on the wire (RFC 1350) with the option extension (RFC 2347) and the
// options this client speaks: blksize (RFC 2348), timeout and tsize
// (RFC 2349), windowsize (RFC 7440). Pure functions over byte buffers, so
// that the parsing of server replies can be tested and fuzzed on its own.
// Multi-byte fields are in network order.
#pragma once
#include "lib/uefi/UefiBaseType.h"
#include "lib/uefi/Protocol/Mtftp4.h"

inline constexpr UINT16 MTFTP4_DEFAULT_SERVER_PORT = 69;
inline constexpr UINT32 MTFTP4_HEADER_SIZE = 4;          // opcode and block (or error code)
inline constexpr UINT32 MTFTP4_DEFAULT_BLOCK_SIZE = 512; // RFC 1350
inline constexpr UINT32 MTFTP4_MIN_BLOCK_SIZE = 8;       // RFC 2348
inline constexpr UINT32 MTFTP4_MAX_BLOCK_SIZE = 65464;   // RFC 2348
inline constexpr UINT32 MTFTP4_MAX_WINDOW_SIZE = 65535;  // RFC 7440
inline constexpr UINT32 MTFTP4_MIN_TIMEOUT = 1;          // RFC 2349, seconds
inline constexpr UINT32 MTFTP4_MAX_TIMEOUT = 255;
// RFC 2347 keeps a request (with its options) within 512 octets.
inline constexpr UINT32 MTFTP4_MAX_REQUEST_SIZE = 512;
// The largest UDP payload of an IPv4 datagram.
inline constexpr UINT32 MTFTP4_MAX_PACKET_SIZE = MTFTP4_MAX_BLOCK_SIZE + MTFTP4_HEADER_SIZE;

// Options the client understands, by index into MTFTP4_OPTIONS.
enum MTFTP4_OPTION_INDEX : UINT32 {
  Mtftp4OptBlksize = 0,
  Mtftp4OptTimeout = 1,
  Mtftp4OptTsize = 2,
  Mtftp4OptWindowsize = 3,
  Mtftp4OptCount = 4,
};

// Option values of a request or of an option acknowledgement. Present
// has bit (1 << index) set for every option given.
struct MTFTP4_OPTION_VALUES {
  UINT32 Present;
  UINT32 BlockSize;
  UINT32 Timeout;
  UINT64 Tsize;
  UINT32 WindowSize;
};

// The option's name ("blksize" ...), NUL-terminated.
const CHAR8 *Mtftp4OptionName(UINT32 Index);
// The index of a name (compared without regard to case), or Mtftp4OptCount.
UINT32 Mtftp4OptionIndex(const UINT8 *Name);

// Walks the NUL-terminated name/value strings of an option list of Length
// bytes (an OACK after its opcode). Visit gets each pair; FALSE from it
// stops the walk. EFI_PROTOCOL_ERROR when the list is malformed (a string
// not terminated inside Length, an empty name, a name without a value);
// nothing past the fault is visited.
using MTFTP4_OPTION_VISITOR = BOOLEAN (*)(UINT8 *Name, UINT8 *Value, VOID *Context);
EFI_STATUS Mtftp4WalkOptions(UINT8 *Options, UINT32 Length, MTFTP4_OPTION_VISITOR Visit, VOID *Context);

// Reads a decimal option value: digits only, at least one, no larger than
// Limit. FALSE otherwise.
BOOLEAN Mtftp4ParseNumber(const UINT8 *Value, UINT64 Limit, UINT64 *Number);

// Reads the options a caller puts in a request: those the client knows
// must carry sound values (EFI_INVALID_PARAMETER otherwise); multicast
// (RFC 2090) is refused with EFI_UNSUPPORTED; others are passed to the
// server as they are and counted in *Unknown.
EFI_STATUS Mtftp4ReadRequestOptions(const EFI_MTFTP4_OPTION *List, UINT32 Count, MTFTP4_OPTION_VALUES *Values, UINT32 *Unknown);

// Checks a server's option acknowledgement (Packet of Length bytes,
// opcode included) against what was asked: every option named must have
// been asked for (the client's own in Asked, others in the caller's List), blksize must be 8..65464 and no larger than asked,
// windowsize 1..asked, timeout the value asked, tsize a number (and, for
// a write, the size sent). Accepted values land in *Agreed.
// EFI_PROTOCOL_ERROR for any breach.
EFI_STATUS Mtftp4CheckOack(UINT8 *Packet, UINT32 Length, const MTFTP4_OPTION_VALUES *Asked, BOOLEAN IsWrite, const EFI_MTFTP4_OPTION *List,
                           UINT32 Count, MTFTP4_OPTION_VALUES *Agreed);
// TRUE when two option names are the same without regard to case.
BOOLEAN Mtftp4SameName(const UINT8 *A, const UINT8 *B);

// Builds a request (RRQ, WRQ or DIR) into Buffer of Size bytes: opcode,
// file name, mode, then the caller's options and Extra (options the
// client adds itself: those in Extra->Present that the caller did not
// name). The length, or 0 when it does not fit in Size.
UINT32 Mtftp4BuildRequest(UINT8 *Buffer, UINT32 Size, UINT16 OpCode, const UINT8 *FileName, const UINT8 *Mode,
                          const EFI_MTFTP4_OPTION *List, UINT32 Count, const MTFTP4_OPTION_VALUES *Extra);

// Builds an ERROR packet with Code and Message; returns its length (at
// most Size, the message cut to fit).
UINT32 Mtftp4BuildError(UINT8 *Buffer, UINT32 Size, UINT16 Code, const CHAR8 *Message);

// The position of a 16-bit block number relative to the expected one:
// 0 the expected block, > 0 that many blocks ahead (at most 32767), < 0
// behind (a duplicate of an earlier block).
INT32 Mtftp4BlockDistance(UINT16 Block, UINT16 Expected);

inline UINT16 Mtftp4Read16(const UINT8 *P) { return UINT16(UINT16(P[0]) << 8 | P[1]); }
inline VOID Mtftp4Write16(UINT8 *P, UINT16 V) {
  P[0] = UINT8(V >> 8);
  P[1] = UINT8(V);
}
