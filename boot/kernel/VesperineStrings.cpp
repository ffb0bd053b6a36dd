// The application's strings: one HII string package (en-US) built at
// compile time from the texts below. String ids follow the order of the
// table, from 1.
#include "boot/kernel/Vesperine.h"
#include "lib/base/Base.h"

namespace {

// Lays out the message texts at compile time as the bytes of an HII string package, reached
// through gVesperineStringPackage. PackageSize walks the table to get the array size, and
// BuildPackage walks it again in the same order to write a length prefix, the package header, one
// UCS-2 block per text and the end mark. The two walks must agree on the size of a block. A text's
// place in the table is its string id, so inserting one shifts the ids after it.
constexpr const CHAR16 *mTexts[] = {
    u"English",
    u"Invalid parameter : '%s'\r\n",
    u"Linux boot loader error - %r.\r\n",
    u"Invalid flag or flag value '%c%c'.\r\n",
    u"Path to the Linux kernel not defined.\r\n",
    u"Missing value for flag '-%c'\r\n",
    u"The Linux Kernel can not have both ATAG and FDT support.\r\n",
    u"USAGE:\r\n"
    u"Vesperine KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n"
    u"\r\n"
    u" -f  Path to the RAM root file system.\r\n"
    u" -a  Indicate a Linux kernel with ATAG support.\r\n"
    u" -b  Path to the Flat Device Tree.\r\n"
    u" -c  Linux Kernel command line.\r\n"
    u"\r\n"
    u"The 'Vesperine.efi' UEFI application is intended to boot Linux Kernel\r\n"
    u"images containing or not an 'EFI Boot Stub' (see https://www.kernel.org/doc/\r\n"
    u"Documentation/efi-stub.txt for more information).\r\n"
    u"\r\n"
    u"This application can be called either from the EFI Shell or during the\r\n"
    u"Boot Device Selection (BDS) phase of the boot flow.\r\n"
    u"\r\n"
    u"If the application is called during the BDS phase then all the paths\r\n"
    u"must be device paths in the text form.\r\n"
    u"\r\n"
    u"If the application is called from the EFI Shell, the usual alias\r\n"
    u"and variable substitutions apply. Moreover, each path can be either\r\n"
    u"an EFI Shell file path or a device path in the text form. The application\r\n"
    u"first tries to interpret the path as an EFI Shell file path. If the\r\n"
    u"interpretation fails then the path is handled as a device path in the\r\n"
    u"text form.\r\n"
    u"\r\n"
    u"EXAMPLES:\r\n"
    u"  * Boot from the EFI Shell the Linux kernel 'Image' with the command\r\n"
    u"    line 'console=ttyAMA0,115200 earlycon=pl011,0x7ff80000' using the FDT\r\n"
    u"    'fdt.dtb' and the RAM boot file system 'ramdisk.img', all files\r\n"
    u"    being located at the root of the 'fs2:' volume :\r\n"
    u"    Shell> Vesperine fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img \\\r\n"
    u"           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"    fs2:\\> Vesperine Image -b fdt.dtb -f ramdisk.img             \\\r\n"
    u"           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"  * Arguments to pass to the application for the same boot but from\r\n"
    u"    the boot manager, the device path to the 'fs2:' volume being \r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59) :\r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    u"    -d VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb     \\\r\n"
    u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"  * Arguments to pass to boot ATAG linux kernel:\r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    u"    -a 2272                                                    \\\r\n"
    u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n",
};
// Ids start at 1, so the last text's id equals the count; a text added without moving MSG_USAGE
// stops the build here.
static_assert(ArrayCount(mTexts) == MSG_USAGE);

constexpr char mLanguage[] = "en-US";

constexpr UINTN TextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

// String package header: package header (4), HdrSize (4),
// StringInfoOffset (4), LanguageWindow (32), LanguageName (2), Language.
constexpr UINTN kHeaderSize = 46 + sizeof(mLanguage);

constexpr UINTN PackageSize() {
  UINTN Size = kHeaderSize;
  for (const CHAR16 *Text : mTexts) {
    // One type byte, then two bytes per character with the NUL: "English" takes 1 + 2 * 8 = 17
    // bytes.
    Size += 1 + 2 * (TextLength(Text) + 1);  // EFI_HII_SIBT_STRING_UCS2 block
  }
  return Size + 1;  // EFI_HII_SIBT_END
}

constexpr UINTN kPackageSize = PackageSize();
// The package header keeps the length in 24 bits, below the type that BuildPackage puts in the top
// eight.
static_assert(kPackageSize < (1u << 24));

struct STRING_PACKAGE_BYTES {
  // The first 4 bytes hold the total length, themselves included; the package starts after them.
  UINT8 Bytes[4 + kPackageSize];
};

constexpr VOID Put32(UINT8 *Where, UINT32 Value) {
  for (UINTN Index = 0; Index < 4; Index++) {
    // Low byte first: 0x01020304 is stored as 04 03 02 01, whatever the byte order of the build
    // host.
    Where[Index] = UINT8(Value >> (8 * Index));
  }
}

constexpr STRING_PACKAGE_BYTES BuildPackage() {
  STRING_PACKAGE_BYTES Package{};
  UINT8 *Bytes = Package.Bytes;
  Put32(Bytes, UINT32(4 + kPackageSize));
  UINT8 *Header = Bytes + 4;
  Put32(Header, UINT32(kPackageSize) | (UINT32(EFI_HII_PACKAGE_STRINGS) << 24));
  Put32(Header + 4, UINT32(kHeaderSize));
  // The string blocks follow the header directly, so their offset equals the header size: 46 + 6 =
  // 52 with "en-US" and its NUL.
  Put32(Header + 8, UINT32(kHeaderSize));
  Header[44] = UINT8(STR_LANGUAGE_NAME);
  // The id is 16 bits wide and its high byte is fixed at 0, so STR_LANGUAGE_NAME has to stay below
  // 256.
  Header[45] = 0;
  for (UINTN Index = 0; Index < sizeof(mLanguage); Index++) {
    Header[46 + Index] = UINT8(mLanguage[Index]);
  }
  UINTN Offset = kHeaderSize;
  for (const CHAR16 *Text : mTexts) {
    Header[Offset++] = EFI_HII_SIBT_STRING_UCS2;
    UINTN Length = TextLength(Text);
    // The bound includes the NUL, which ends the block's text and which PackageSize has counted.
    for (UINTN Index = 0; Index <= Length; Index++) {
      Header[Offset++] = UINT8(Text[Index]);
      Header[Offset++] = UINT8(Text[Index] >> 8);
    }
  }
  Header[Offset++] = EFI_HII_SIBT_END;
  return Package;
}

constinit const STRING_PACKAGE_BYTES mPackage = BuildPackage();

}  // namespace

// Points at the length prefix, not at the package header 4 bytes further on.
const UINT8 *const gVesperineStringPackage = mPackage.Bytes;
