// The host's text to device path conversion: node layouts the loaders rely
// on, and malformed text that must give no path.
#include <cstring>

#include "lib/base/Alloc.h"
#include "lib/uefi/Protocol/DevicePathFromText.h"
#include "tests/bootfiles/BootFilesFixture.h"

namespace {

// The node that closes a path: type 0x7F, subtype 0xFF, then the length 4 as a little-endian
// 16-bit number.
std::vector<uint8_t> End() { return {0x7F, 0xFF, 4, 0}; }

TEST(DevicePathText, NodeLayouts) {
  using V = std::vector<uint8_t>;
  // Each expected node starts with type, subtype and a little-endian length that counts this
  // four-byte header too. Pci(0x1F,7) therefore has length 6, and its function 7 is stored before
  // its device 0x1F.
  struct Case {
    const char *Text;
    V Bytes;  // without the end node
  } Cases[] = {
      {"Pci(0x1F,7)", {1, 1, 6, 0, 7, 0x1F}},
      {"PciRoot(1)", {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 1, 0, 0, 0}},
      {"MemoryMapped(11,0x1000,0x2000)", {1, 3, 24, 0, 11, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0}},
      {"UsbClass(0x1234,0x5678,8,6,0x50)", {3, 15, 11, 0, 0x34, 0x12, 0x78, 0x56, 8, 6, 0x50}},
      {"UsbClass()", {3, 15, 11, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"UsbWwid(0x1234,0x5678,2,\"AB\")", {3, 16, 14, 0, 2, 0, 0x34, 0x12, 0x78, 0x56, 'A', 0, 'B', 0}},
      {"Offset(0x10,0x20)", {4, 8, 24, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0}},
      {"\\a", {4, 4, 10, 0, '\\', 0, 'a', 0, 0, 0}},
      {"IPv4(10.0.0.2:69,UDP,Static,10.0.0.5,10.0.0.1,255.255.255.0)",
       {3, 12, 27, 0, 10, 0, 0, 5, 10, 0, 0, 2, 0, 0, 69, 0, 17, 0, 1, 10, 0, 0, 1, 255, 255, 255, 0}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Text);
    V Expected = C.Bytes;
    V E = End();
    Expected.insert(Expected.end(), E.begin(), E.end());
    EXPECT_EQ(host::DevicePathFromText(C.Text), Expected);
  }
  auto Hd = host::DevicePathFromText("HD(2,GPT,11111111-2222-3333-4444-555555555502,0x800,0x1000)");
  // 42 bytes of partition node and 4 of end node; the memcpy below needs at least the first 42.
  ASSERT_EQ(Hd.size(), 42u + 4);
  HARDDRIVE_DEVICE_PATH Node;
  std::memcpy(&Node, Hd.data(), sizeof(Node));
  EXPECT_EQ(Node.PartitionNumber, 2u);
  EXPECT_EQ(Node.PartitionStart, 0x800u);
  EXPECT_EQ(Node.PartitionSize, 0x1000u);
  EXPECT_EQ(Node.SignatureType, SIGNATURE_TYPE_GUID);
  EXPECT_EQ(Node.MBRType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  // The last GUID group is stored in the order of its text, so the final byte is the 02 that ends
  // it.
  EXPECT_EQ(Node.Signature[15], 0x02);
  auto Multi = host::DevicePathFromText("PciRoot(0)/Pci(1,0)/MAC(525400123456,1)/\\EFI\\boot");
  // The file name has 9 characters and a terminator, 10 UTF-16 units or 20 bytes, behind a 4-byte
  // header. With the three device nodes and the end node the sum is 83.
  EXPECT_EQ(Multi.size(), 12u + 6 + 37 + 4 + 20 + 4);
}

TEST(DevicePathText, MalformedTextGivesNoPath) {
  // Beside broken syntax the list holds values too large for their field: PCI device 0x20 is past
  // 31, 0x10000 needs 17 bits, and the 20-digit number exceeds 64 bits. Empty nodes, as in a
  // doubled or trailing slash, are refused too.
  const char *Bad[] = {
      "",          "Pci(",        "Pci(1)",       "Pci(1,2,3)",   "Pci(0x20,0)",  "Pci(x,0)",        "Pci(1,0))",
      "Foo(1)",    "VenHw(1234)", "VenHw(12345678-1234-1234-1234-12345678901)",   "MemoryMapped(1,2)",
      "HD(1,XYZ,1)", "HD(1,GPT,nope,0,0)", "UsbWwid(1,2,3,noquotes)", "UsbClass(0x10000)", "IPv4(300.0.0.1)",
      "IPv4(1.2.3)", "MAC(12345)", "PciRoot(0)//Pci(1,0)", "PciRoot(0)/", "a)b", "Pci(1,0)/Pci(\"1,0)",
      "MemoryMapped(1,0x1,99999999999999999999)", "Path(0x7F,0xFF)",
  };
  for (const char *Text : Bad) EXPECT_TRUE(host::DevicePathFromText(Text).empty()) << Text;
}

class DevicePathTextProtocol : public BootFilesTest {};

TEST_F(DevicePathTextProtocol, ThroughTheProtocol) {
  // Must come before LocateProtocol, which finds only installed protocols.
  host::InstallDevicePathFromText(P);
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
  auto *FromText = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(Interface);
  EFI_DEVICE_PATH_PROTOCOL *Path = FromText->ConvertTextToDevicePath(u"Fv(8C8CE578-8A3D-4F1C-9935-896185C32DD3)/\\k");
  ASSERT_NE(Path, nullptr);
  EXPECT_EQ(host::DevicePathBytes(Path), host::DevicePathFromText("Fv(8C8CE578-8A3D-4F1C-9935-896185C32DD3)/\\k"));
  // The converted path is a pool allocation that belongs to the caller.
  FreePool(Path);
  EXPECT_EQ(FromText->ConvertTextToDevicePath(u"Pci(1"), nullptr);
  EXPECT_EQ(FromText->ConvertTextToDevicePath(nullptr), nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Node = FromText->ConvertTextToDeviceNode(u"Pci(2,1)");
  ASSERT_NE(Node, nullptr);
  // Device 2, function 1 gives the bytes 1, 2. An end node is expected even behind a single
  // converted node.
  EXPECT_EQ(host::DevicePathBytes(Node), (std::vector<uint8_t>{1, 1, 6, 0, 1, 2, 0x7F, 0xFF, 4, 0}));
  FreePool(Node);
}

}  // namespace
