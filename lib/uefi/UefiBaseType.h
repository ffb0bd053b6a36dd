// Base types of the UEFI ABI, status codes and the small records every
// interface uses. Freestanding: only compiler built-in types are used.
#pragma once

using UINT8 = unsigned char;
using INT8 = signed char;
using UINT16 = unsigned short;
using INT16 = short;
using UINT32 = unsigned int;
using INT32 = int;
using UINT64 = unsigned long long;
using INT64 = long long;
using UINTN = __UINTPTR_TYPE__;
using INTN = __INTPTR_TYPE__;
using BOOLEAN = unsigned char;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

// UINTN follows the pointer size, and the status codes below put their error flag in bit 63, so a
// 32-bit build has to stop here.
static_assert(sizeof(UINTN) == 8, "64-bit targets only");
static_assert(sizeof(UINT64) == 8 && sizeof(UINT32) == 4 && sizeof(UINT16) == 2);

// BOOLEAN is a byte and not bool, so it can hold values other than 0 and 1. Test it for non-zero
// instead of comparing with TRUE, and note that storing 0x100 in it truncates to FALSE.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

#ifndef NULL
// Being nullptr, NULL converts to pointers but not to integers, so it cannot stand for a zero
// status or count.
#define NULL nullptr
#endif

// Calling convention of UEFI interfaces. On AArch64 (and on the host, where
// both sides are built by the same compiler) it is the platform's standard
// convention.
#define EFIAPI
#define IN
#define OUT
#define OPTIONAL
#define CONST const

using VA_LIST = __builtin_va_list;
// Built on compiler intrinsics, so no standard header is needed. Parameter is the last named
// parameter, and each VA_START or VA_COPY needs a VA_END in the same function.
#define VA_START(Marker, Parameter) __builtin_va_start(Marker, Parameter)
// Variadic arguments narrower than int arrive promoted, so fetch a UINT8, UINT16 or CHAR16 as a
// 32-bit type and narrow it afterwards.
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_va_end(Marker)
#define VA_COPY(Dest, Start) __builtin_va_copy(Dest, Start)

using RETURN_STATUS = UINTN;
using EFI_STATUS = UINTN;
using EFI_HANDLE = VOID *;
using EFI_EVENT = VOID *;
using EFI_TPL = UINTN;
using EFI_LBA = UINT64;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

// The first three fields are integers in the machine's byte order and Data4 is plain bytes. On a
// little-endian target a Data1 of 0x964E5B22 lies in memory as 22 5B 4E 96.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
using GUID = EFI_GUID;

// The pad bytes are explicit: Pad1 brings Nanosecond to offset 8 and Pad2 completes the 16 bytes,
// so the compiler adds no hidden padding.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Offset from UTC in minutes, from -1440 to 1440, or EFI_UNSPECIFIED_TIMEZONE, which lies
  // outside that range and means local time.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;
// This and the next value are bits that may be combined in EFI_TIME's Daylight field.
inline constexpr UINT8 EFI_TIME_ADJUST_DAYLIGHT = 0x01;
inline constexpr UINT8 EFI_TIME_IN_DAYLIGHT = 0x02;

// Held as bytes in network order and not as a UINT32, which keeps the alignment at 1. Records rely
// on that: StationAddress in EFI_UDP4_CONFIG_DATA sits at offset 17.
struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
// Room for the longest hardware address; an Ethernet address uses the first 6 bytes.
struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
// The members overlay each other, so Addr[0] covers the same four bytes as v4. A word stored there
// must already be in network order, which is why Ip4GroupToMac applies HTONL first. The UINT32
// member raises the alignment to 4.
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4 && alignof(EFI_IPv4_ADDRESS) == 1);
static_assert(sizeof(EFI_MAC_ADDRESS) == 32 && sizeof(EFI_IP_ADDRESS) == 16);

// Embedded in the record it links, with no pointer to that record. Code walking a list gets back
// to the record with RecordFromMember, as Ip4ServiceCastOf does.
struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};

// ---- Status codes -------------------------------------------------------
inline constexpr UINTN MAX_BIT = UINTN(1) << 63;
// Sets the top bit to mark an error: EncodeError(2) is 0x8000000000000002.
constexpr EFI_STATUS EncodeError(UINTN Code) { return MAX_BIT | Code; }
constexpr EFI_STATUS EncodeWarning(UINTN Code) { return Code; }
// The cast turns bit 63 into the sign, so one comparison recognises every error code. Warnings are
// positive and give false; code that must have full success compares with EFI_SUCCESS instead.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (INTN)Status < 0; }
constexpr bool RETURN_ERROR(RETURN_STATUS Status) { return (INTN)Status < 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);
// The numbering jumps from 28 to 31. These values cross the firmware interface, so the gap must
// not be closed.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EncodeError(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EncodeError(35);

// Warnings count from 1 again; only the top bit separates this value from EFI_LOAD_ERROR.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = EncodeWarning(1);
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = EncodeWarning(2);
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = EncodeWarning(3);
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = EncodeWarning(4);
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = EncodeWarning(5);
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = EncodeWarning(6);
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = EncodeWarning(7);

// RETURN_* spellings used by the base library.
inline constexpr RETURN_STATUS RETURN_SUCCESS = EFI_SUCCESS;
// RETURN_STATUS and EFI_STATUS are the same type with the same values, so results pass between the
// two spellings without conversion.
inline constexpr RETURN_STATUS RETURN_INVALID_PARAMETER = EFI_INVALID_PARAMETER;
inline constexpr RETURN_STATUS RETURN_UNSUPPORTED = EFI_UNSUPPORTED;
inline constexpr RETURN_STATUS RETURN_BUFFER_TOO_SMALL = EFI_BUFFER_TOO_SMALL;
inline constexpr RETURN_STATUS RETURN_NOT_FOUND = EFI_NOT_FOUND;
inline constexpr RETURN_STATUS RETURN_ACCESS_DENIED = EFI_ACCESS_DENIED;
inline constexpr RETURN_STATUS RETURN_OUT_OF_RESOURCES = EFI_OUT_OF_RESOURCES;
inline constexpr RETURN_STATUS RETURN_BAD_BUFFER_SIZE = EFI_BAD_BUFFER_SIZE;

// ---- Limits and sizes ---------------------------------------------------
inline constexpr UINT8 MAX_UINT8 = 0xFF;
inline constexpr UINT16 MAX_UINT16 = 0xFFFF;
inline constexpr UINT32 MAX_UINT32 = 0xFFFFFFFFu;
inline constexpr UINT64 MAX_UINT64 = 0xFFFFFFFFFFFFFFFFull;
inline constexpr UINTN MAX_UINTN = ~UINTN(0);
// Shifting out the lowest bit of all ones clears the sign bit, leaving 0x7FFFFFFFFFFFFFFF.
inline constexpr INTN MAX_INTN = INTN(MAX_UINTN >> 1);
inline constexpr INT32 MAX_INT32 = 0x7FFFFFFF;
inline constexpr INT64 MAX_INT64 = 0x7FFFFFFFFFFFFFFFll;
inline constexpr EFI_PHYSICAL_ADDRESS MAX_ADDRESS = MAX_UINT64;

// Size, mask and shift describe the same 4 KB page and must change together.
inline constexpr UINTN EFI_PAGE_SIZE = 0x1000;
inline constexpr UINTN EFI_PAGE_MASK = 0xFFF;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
// Rounds up: 0x1000 gives 1 page, 0x1001 gives 2 and 0 gives 0. Adding the remainder after the
// shift avoids the overflow that adding the mask first would cause near MAX_UINTN.
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN Size) { return (Size >> EFI_PAGE_SHIFT) + ((Size & EFI_PAGE_MASK) ? 1 : 0); }
// Page counts of 2^52 or more lose their top bits in the shift, so bound an untested count first.
constexpr UINT64 EFI_PAGES_TO_SIZE(UINT64 Pages) { return Pages << EFI_PAGE_SHIFT; }

// The sizes up to 16 MB are 32-bit, and so are products of them: SIZE_1MB * SIZE_4KB wraps to 0.
// Widen one operand to UINT64 first.
inline constexpr UINT32 SIZE_1KB = 0x400;
inline constexpr UINT32 SIZE_4KB = 0x1000;
inline constexpr UINT32 SIZE_64KB = 0x10000;
inline constexpr UINT32 SIZE_1MB = 0x100000;
inline constexpr UINT32 SIZE_2MB = 0x200000;
inline constexpr UINT32 SIZE_16MB = 0x1000000;
// Fits in 32 bits but is typed UINT64, so 4 * SIZE_1GB gives 0x100000000 instead of wrapping.
inline constexpr UINT64 SIZE_1GB = 0x40000000;
inline constexpr UINT64 SIZE_4GB = 0x100000000ull;
