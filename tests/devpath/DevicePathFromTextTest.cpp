// Text device paths to device paths: node layouts, round trips through the
// device path to text converter, and malformed text that must give no path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/devpath/DevicePathFromText.h"
#include "lib/print/DevicePathToText.h"
#include "platform/core/Platform.h"

namespace {

class DevicePathFromTextTest : public ::testing::Test {
 protected:
  void SetUp() override { LibInitializeTables(P.TestImageHandle(), P.SystemTable()); }
  // Runs after each test, so a path or text that any test fails to free is reported even where the
  // test checks only results.
  void TearDown() override { EXPECT_TRUE(P.LeakReport(P.TestImageHandle()).empty()); }

  // Gives the whole path with its end node, or nothing when the text is refused. The two cannot be
  // confused, since even the shortest path holds the four bytes of an end node.
  std::vector<UINT8> Parse(const std::u16string &Text) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromText(Text.c_str());
    if (Path == nullptr) {
      return {};
    }
    UINTN Size = GetDevicePathSize(Path);
    EXPECT_TRUE(IsDevicePathValid(Path, Size));
    std::vector<UINT8> Bytes(reinterpret_cast<UINT8 *>(Path), reinterpret_cast<UINT8 *>(Path) + Size);
    FreePool(Path);
    return Bytes;
  }

  std::u16string RoundTrip(const std::u16string &Text) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromText(Text.c_str());
    if (Path == nullptr) {
      // The marker also stands for a failed conversion back to text, and it equals none of the
      // texts under test.
      return u"<none>";
    }
    CHAR16 *Back = DevicePathToText(Path, FALSE, FALSE);
    std::u16string Result = Back != nullptr ? std::u16string(Back) : u"<none>";
    FreePool(Back);
    FreePool(Path);
    return Result;
  }

  host::Platform P;
};

TEST_F(DevicePathFromTextTest, NodeLayouts) {
  using V = std::vector<UINT8>;
  // Type, subtype and a length of 4. It is appended to each expected node, because the parser
  // closes the path itself.
  const V End = {0x7F, 0xFF, 4, 0};
  struct Case {
    const char16_t *Text;
    V Bytes;  // without the end node
  } Cases[] = {
      {u"Pci(0x1F,7)", {1, 1, 6, 0, 7, 0x1F}},
      {u"PciRoot(1)", {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 1, 0, 0, 0}},
      {u"MemoryMapped(11,0x1000,0x2000)", {1, 3, 24, 0, 11, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0}},
      {u"UsbClass(0x1234,0x5678,8,6,0x50)", {3, 15, 11, 0, 0x34, 0x12, 0x78, 0x56, 8, 6, 0x50}},
      {u"UsbMassStorage(0x1234,0x5678,6,0x50)", {3, 15, 11, 0, 0x34, 0x12, 0x78, 0x56, 8, 6, 0x50}},
      {u"UsbClass()", {3, 15, 11, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {u"UsbWwid(0x1234,0x5678,2,\"AB\")", {3, 16, 14, 0, 2, 0, 0x34, 0x12, 0x78, 0x56, 'A', 0, 'B', 0}},
      {u"Offset(0x10,0x20)", {4, 8, 24, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0}},
      {u"\\a", {4, 4, 10, 0, '\\', 0, 'a', 0, 0, 0}},
      {u"Vlan(100)", {3, 20, 6, 0, 100, 0}},
      {u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59,0A0B)",
       {1, 4, 22, 0, 0x39, 0x30, 0x22, 0xE7, 0x36, 0x58, 0xE1, 0x41, 0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59, 0x0A, 0x0B}},
      {u"IPv4(10.0.0.2:69,UDP,Static,10.0.0.5,10.0.0.1,255.255.255.0)",
       {3, 12, 27, 0, 10, 0, 0, 5, 10, 0, 0, 2, 0, 0, 69, 0, 17, 0, 1, 10, 0, 0, 1, 255, 255, 255, 0}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(host::ToUtf8(C.Text));
    V Expected = C.Bytes;
    Expected.insert(Expected.end(), End.begin(), End.end());
    EXPECT_EQ(Parse(C.Text), Expected);
  }
}

TEST_F(DevicePathFromTextTest, RoundTripsThroughTheTextConverter) {
  for (const char16_t *Text : {
           // These are written exactly as the converter prints them, with its prefixes and letter
           // case. An equivalent spelling such as MemoryMapped(11,...) would parse to the same
           // node but come back as 0xB.
           u"PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400123456,0x1)",
           u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/\\EFI\\BOOT\\Image",
           u"MemoryMapped(0xB,0x40000000,0x40FFFFFF)",
           u"Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(B1D6D9B8-0A1A-4A6E-9A8F-3DC1B7E0C5A1)",
           u"HD(1,GPT,11111111-2222-3333-4444-555555555502,0x800,0x1000)/\\Image",
           u"HD(2,MBR,0x0ABCDEF0,0x800,0x1000)",
           u"UsbWwid(0x1234,0x5678,0x2,\"SER1\")",
           u"Offset(0x200,0x3FF)",
       }) {
    EXPECT_EQ(RoundTrip(Text), Text);
  }
}

TEST_F(DevicePathFromTextTest, MalformedTextGivesNoPath) {
  for (const char16_t *Text : {
           // The cases cover missing arguments, unclosed brackets and quotes, and values too big
           // for their field: 0x100 for a one-byte device, 400 for an address byte, 70000 for a
           // 16-bit VLAN id. ABC fails because an odd number of hex digits does not make whole
           // bytes.
           u"Pci(0x1F)", u"Pci(0x100,0)", u"Pci(0x1,0", u"PciRoot(x)", u"VenHw(not-a-guid)", u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59,ABC)",
           u"MAC(zz,1)", u"MAC(,1)", u"IPv4(1.2.3.400)", u"IPv4(1.2.3.4,UDP,Sometimes)", u"HD(1,GPT,bad,0,0)", u"Offset(1)",
           u"UsbWwid(1,2,3,\"open)", u"MemoryMapped(11,0x1000)", u"Vlan(70000)", u"Fv()",
       }) {
    SCOPED_TRACE(host::ToUtf8(Text));
    EXPECT_TRUE(Parse(Text).empty());
  }
  EXPECT_EQ(DevicePathFromText(nullptr), nullptr);
  EXPECT_EQ(DevicePathNodeFromText(u""), nullptr);
  // A node text longer than any node is refused rather than truncated.
  std::u16string Long(4000, u'a');
  // As a file path this would take 4 + 2 * 4001 = 8006 bytes, which the 16-bit length field could
  // hold, so the limit is the parser's own.
  EXPECT_EQ(DevicePathNodeFromText(Long.c_str()), nullptr);
}

TEST_F(DevicePathFromTextTest, OtherTextIsAFilePath) {
  // Brackets alone do not make a node: an unknown name before them turns the text into a file
  // name, whereas a known name with bad arguments is refused.
  auto Bytes = Parse(u"notes(draft).txt");
  ASSERT_FALSE(Bytes.empty());
  EXPECT_EQ(Bytes[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(Bytes[1], MEDIA_FILEPATH_DP);
  EXPECT_EQ(RoundTrip(u"\\EFI\\a b\\c.efi"), u"\\EFI\\a b\\c.efi");
  EXPECT_TRUE(Parse(u"").empty());  // no text, no path
}

TEST_F(DevicePathFromTextTest, AllocationFailuresGiveNoPathAndNoLeak) {
  // Fails a different allocation in each round. A late round may lie beyond the last allocation
  // made, so a complete path is an accepted outcome and is freed; the leak report in TearDown is
  // the actual check.
  for (uint64_t Nth = 1; Nth <= 12; Nth++) {
    P.FailAllocation(Nth);
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromText(u"PciRoot(0x0)/Pci(0x1,0x0)/\\EFI\\BOOT\\BOOTAA64.EFI");
    // The fault is lifted before anything else runs, so it cannot hit a later allocation outside
    // the parse.
    P.ClearFaults();
    if (Path != nullptr) {
      FreePool(Path);
    }
  }
}

}  // namespace
