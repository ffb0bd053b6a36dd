// Compressed kernels: a gzip file (Image.gz) or the kernel's own zboot
// wrapper around one is recognised by its magic and unpacked with
// libdeflate; other compressions are recognised only to be refused with a
// clear message, since jumping into compressed bytes crashes the machine.
#include "boot/kernel/Vesperine.h"
#include "boot/kernel/VesperineSettings.h"
#include "boot/kernel/inflate/LibdeflateCalls.h"
#include "lib/base/Base.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"

namespace {

constexpr UINT8 kGzipMagic[3] = {0x1F, 0x8B, 0x08};  // ID1, ID2 and CM = deflate
constexpr UINT8 kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// The zboot wrapper: a PE image ("MZ") whose header names itself "zimg"
// at byte 4, then the payload's offset and size (little-endian 32-bit) at
// bytes 8 and 12, and the payload's compression as a text at byte 24.
constexpr UINT8 kZbootMagic[8] = {'M', 'Z', 0, 0, 'z', 'i', 'm', 'g'};
constexpr UINTN kZbootPayloadOffset = 8;
constexpr UINTN kZbootPayloadSize = 12;
constexpr UINTN kZbootCompression = 24;
constexpr UINTN kZbootCompressionMax = 0x38 - kZbootCompression;
constexpr UINTN kGzipMinimum = 18;  // a 10-byte header and the 8-byte trailer
// Deflate cannot expand more than 1032 times: a trailer that says more is
// a lie, whatever the bound below allows.
constexpr UINT64 kDeflateMaximumRatio = 1032;
constexpr UINT32 kArm64ImageMagic = 0x644D5241;

BOOLEAN Starts(const UINT8 *File, UINTN Size, const UINT8 *Magic, UINTN MagicSize) {
  return Size >= MagicSize && CompareMem(File, Magic, MagicSize) == 0;
}

// The zboot payload's compression, as a NUL-terminated text within the
// header field (kZbootCompressionMax bytes at most).
BOOLEAN ZbootCompressionIs(const UINT8 *File, const CHAR8 *Name) {
  UINTN Length = AsciiStrLen(Name);
  return Length < kZbootCompressionMax && CompareMem(File + kZbootCompression, Name, Length + 1) == 0;
}

VOID CompressionName(const UINT8 *File, CHAR8 *Name) {
  UINTN Length = 0;
  for (; Length + 1 < kZbootCompressionMax && File[kZbootCompression + Length] >= 0x21 && File[kZbootCompression + Length] <= 0x7E;
       Length++) {
    Name[Length] = CHAR8(File[kZbootCompression + Length]);
  }
  Name[Length] = '\0';
}

// The gzip stream's unpacked size as its trailer gives it, checked against
// the bounds: the placement window, and what deflate can expand to.
EFI_STATUS GzipSize(const UINT8 *Stream, UINTN StreamSize, UINT64 *UnpackedSize) {
  if (StreamSize < kGzipMinimum) {
    VesperinePrint(u"ERROR: The gzip-compressed kernel is cut short (%ld bytes).\n", UINT64(StreamSize));
    return EFI_LOAD_ERROR;
  }
  UINT64 Size = ReadUnaligned32(Stream + StreamSize - 4);
  UINT64 Bound = StreamSize > PcdKernelUnpackedMaxSize / kDeflateMaximumRatio ? PcdKernelUnpackedMaxSize : StreamSize * kDeflateMaximumRatio;
  if (Size < 64 || Size > Bound) {
    VesperinePrint(u"ERROR: The gzip-compressed kernel gives its unpacked size as %ld bytes, which is not between 64 and %ld.\n", Size,
                   Bound);
    return EFI_LOAD_ERROR;
  }
  *UnpackedSize = Size;
  return EFI_SUCCESS;
}

const CHAR16 *ResultText(libdeflate_result Result) {
  switch (Result) {
    case LIBDEFLATE_BAD_DATA:
      return u"the data is corrupt or its checksum or size does not match";
    case LIBDEFLATE_SHORT_OUTPUT:
      return u"it unpacks to fewer bytes than its trailer gives";
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return u"it unpacks to more bytes than its trailer gives";
    default:
      return u"unknown libdeflate result";
  }
}

}  // namespace

BOOLEAN IsPackedKernel(const UINT8 *Head, UINTN HeadSize) {
  return Starts(Head, HeadSize, kGzipMagic, sizeof(kGzipMagic)) || Starts(Head, HeadSize, kZstdMagic, sizeof(kZstdMagic)) ||
         Starts(Head, HeadSize, kZbootMagic, sizeof(kZbootMagic));
}

EFI_STATUS FindPackedKernel(const UINT8 *File, UINTN FileSize, PACKED_KERNEL *Packed) {
  if (Starts(File, FileSize, kGzipMagic, sizeof(kGzipMagic))) {
    Packed->Stream = File;
    Packed->StreamSize = FileSize;
    Packed->Format = u"gzip";
    return GzipSize(File, FileSize, &Packed->UnpackedSize);
  }
  if (Starts(File, FileSize, kZstdMagic, sizeof(kZstdMagic))) {
    VesperinePrint(u"ERROR: The kernel is zstd-compressed, which this loader does not unpack (gzip and uncompressed kernels boot).\n");
    return EFI_UNSUPPORTED;
  }
  if (FileSize >= kZbootCompression + kZbootCompressionMax && Starts(File, FileSize, kZbootMagic, sizeof(kZbootMagic))) {
    UINT64 Offset = ReadUnaligned32(File + kZbootPayloadOffset);
    UINT64 Size = ReadUnaligned32(File + kZbootPayloadSize);
    if (!ZbootCompressionIs(File, "gzip")) {
      CHAR8 Name[kZbootCompressionMax];
      CompressionName(File, Name);
      VesperinePrint(u"ERROR: The kernel's zboot wrapper holds %a-compressed data, which this loader does not unpack (gzip is).\n", Name);
      return EFI_UNSUPPORTED;
    }
    if (Offset < kZbootCompression + kZbootCompressionMax || Offset > FileSize || Size > FileSize - Offset) {
      VesperinePrint(u"ERROR: The kernel's zboot wrapper places its payload [0x%lX, +0x%lX) outside its %ld bytes.\n", Offset, Size,
                     UINT64(FileSize));
      return EFI_LOAD_ERROR;
    }
    Packed->Stream = File + Offset;
    Packed->StreamSize = UINTN(Size);
    Packed->Format = u"zboot gzip";
    if (!Starts(Packed->Stream, Packed->StreamSize, kGzipMagic, sizeof(kGzipMagic))) {
      VesperinePrint(u"ERROR: The kernel's zboot payload is not gzip data.\n");
      return EFI_LOAD_ERROR;
    }
    return GzipSize(Packed->Stream, Packed->StreamSize, &Packed->UnpackedSize);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS UnpackKernel(const PACKED_KERNEL *Packed, VOID *Output) {
  libdeflate_decompressor *Decompressor = libdeflate_alloc_decompressor();
  if (Decompressor == nullptr) {
    VesperinePrint(u"ERROR: No memory to unpack the %s-compressed kernel.\n", Packed->Format);
    return EFI_OUT_OF_RESOURCES;
  }
  size_t Consumed = 0;
  size_t Produced = 0;
  libdeflate_result Result =
      libdeflate_gzip_decompress_ex(Decompressor, Packed->Stream, Packed->StreamSize, Output, UINTN(Packed->UnpackedSize), &Consumed, &Produced);
  libdeflate_free_decompressor(Decompressor);
  if (Result != LIBDEFLATE_SUCCESS) {
    VesperinePrint(u"ERROR: The %s-compressed kernel does not unpack: %s.\n", Packed->Format, ResultText(Result));
    return EFI_LOAD_ERROR;
  }
  // One gzip member makes the whole file: a second member or bytes after
  // the trailer would be silently dropped otherwise.
  if (Consumed != Packed->StreamSize || Produced != Packed->UnpackedSize) {
    VesperinePrint(u"ERROR: The %s-compressed kernel does not unpack: %ld bytes follow its first stream.\n", Packed->Format,
                   UINT64(Packed->StreamSize - Consumed));
    return EFI_LOAD_ERROR;
  }
  if (ReadUnaligned32(static_cast<const UINT8 *>(Output) + 56) != kArm64ImageMagic) {
    VesperinePrint(u"ERROR: The %s-compressed kernel unpacks to something that is not an arm64 Image (no magic at byte 56).\n",
                   Packed->Format);
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}
