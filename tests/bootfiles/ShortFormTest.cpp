// Short-form device paths: USB class and WWID, and partitions, found
// directly or after connecting every controller; drivers that start only
// on connect.
#include "boot/files/FileLoader.h"
#include "boot/files/ShortForm.h"
#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/uefi/Protocol/SimpleFileSystem.h"
#include "platform/bootdevices/StorageDevices.h"
#include "tests/bootfiles/BootFilesFixture.h"

namespace {

constexpr const char *kUsbParent = "PciRoot(0)/Pci(20,0)/USB(1,0)";
constexpr const char *kDisk = "PciRoot(0)/Pci(4,0)/Sata(0,0xFFFF,0)";
constexpr EFI_GUID kPart1 = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr EFI_GUID kPart2 = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};

class ShortFormTest : public BootFilesTest {
 protected:
  void SetUp() override {
    BootFilesTest::SetUp();
    WriteFile("usb/Image", Pattern(1234, 1));
    WriteFile("wwid/Image", Pattern(4321, 2));
    WriteFile("p1/Image", Pattern(600, 3));
    WriteFile("p2/EFI/Image", Pattern(700, 4));
  }
  EFI_STATUS Load(const std::string &Text, std::vector<uint8_t> *Data = nullptr) {
    auto Bytes = Path(Text);
    EFI_PHYSICAL_ADDRESS Address = 0;
    UINTN Size = 0;
    EFI_STATUS Status = LoadFileFromDevicePath(AsPath(Bytes), AllocateAnyPages, &Address, &Size);
    if (!EFI_ERROR(Status)) {
      if (Data) Data->assign(reinterpret_cast<uint8_t *>(uintptr_t(Address)), reinterpret_cast<uint8_t *>(uintptr_t(Address)) + Size);
      gBS->FreePages(Address, EFI_SIZE_TO_PAGES(Size));
    }
    return Status;
  }
  void AddUsb() {
    host::AddUsbStorage(P, Path(std::string(kUsbParent) + "/UsbClass(0x1234,0x5678,8,6,0x50)"), Dir("usb"));
    host::AddUsbStorage(P, Path(std::string(kUsbParent) + "/UsbWwid(0x0781,0x5567,0,\"4C530001\")"), Dir("wwid"));
  }
  EFI_HANDLE AddDisk() {
    host::PartitionSpec One{1, kPart1, 0x800, 0x1000, Dir("p1")};
    host::PartitionSpec Two{2, kPart2, 0x1800, 0x1000, Dir("p2")};
    return host::AddPartitionedDisk(P, Path(kDisk), {One, Two});
  }
};

TEST_F(ShortFormTest, UsbShortForms) {
  AddUsb();
  struct Case {
    const char *Node;
    EFI_STATUS Status;
    std::vector<uint8_t> Data;
  } Cases[] = {
      {"UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)", EFI_SUCCESS, Pattern(1234, 1)},  // all wildcards: the first device
      {"UsbClass()", EFI_SUCCESS, Pattern(1234, 1)},
      {"UsbClass(0x1234,0x5678,8,6,0x50)", EFI_SUCCESS, Pattern(1234, 1)},
      {"UsbClass(0x1234,0xFFFF,8)", EFI_SUCCESS, Pattern(1234, 1)},
      {"UsbClass(0x1234,0x5678,3)", EFI_NOT_FOUND, {}},
      {"UsbClass(0x9999)", EFI_NOT_FOUND, {}},
      {"UsbWwid(0x0781,0x5567,0,\"4C530001\")", EFI_SUCCESS, Pattern(4321, 2)},
      {"UsbWwid(0x0781,0x5567,3,\"4C530001\")", EFI_SUCCESS, Pattern(4321, 2)},  // the interface is not compared
      {"UsbWwid(0x0781,0x5567,0,\"4C530002\")", EFI_NOT_FOUND, {}},
      {"UsbWwid(0x0781,0x5567,0,\"4C53000\")", EFI_NOT_FOUND, {}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Node);
    std::vector<uint8_t> Data;
    EXPECT_EQ(Load(std::string(C.Node) + "/\\Image", &Data), C.Status);
    if (C.Status == EFI_SUCCESS) EXPECT_EQ(Data, C.Data);
  }
  EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
}

TEST_F(ShortFormTest, UsbDriverStartsOnlyOnConnect) {
  AddUsb();
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EXPECT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles), EFI_NOT_FOUND);
  ASSERT_EQ(Load("UsbClass()/\\Image"), EFI_SUCCESS);
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);  // only the device that was named
  FreePool(Handles);
}

TEST_F(ShortFormTest, PartitionFoundAfterConnectingEverything) {
  EFI_HANDLE Disk = AddDisk();
  EXPECT_TRUE(host::DiskPartitions(Disk).empty());
  std::vector<uint8_t> Data;
  // Start and size in the short form do not take part in the match.
  ASSERT_EQ(Load("HD(2,GPT,11111111-2222-3333-4444-555555555502,0,0)/\\EFI\\Image", &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Pattern(700, 4));
  EXPECT_EQ(host::DiskPartitions(Disk).size(), 2u);
  ASSERT_EQ(Load("HD(1,GPT,11111111-2222-3333-4444-555555555501,0x800,0x1000)/\\Image", &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Pattern(600, 3));
  // Partition number and signature must both match.
  EXPECT_EQ(Load("HD(1,GPT,11111111-2222-3333-4444-555555555502,0x800,0x1000)/\\Image"), EFI_NOT_FOUND);
  EXPECT_EQ(Load("HD(3,GPT,11111111-2222-3333-4444-555555555503,0x800,0x1000)/\\Image"), EFI_NOT_FOUND);
  // The full path of the partition works too.
  ASSERT_EQ(Load(std::string(kDisk) + "/HD(1,GPT,11111111-2222-3333-4444-555555555501,0x800,0x1000)/\\Image", &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Pattern(600, 3));
  EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
}

TEST_F(ShortFormTest, PartitionWithBlockIoAndNoDiskIo) {
  // U-Boot's partitions carry block I/O and a file system, no disk I/O.
  host::PartitionSpec One{1, kPart1, 0x800, 0x1000, Dir("p1"), true};
  host::PartitionSpec Two{2, kPart2, 0x1800, 0x1000, Dir("p2"), true};
  host::AddPartitionedDisk(P, Path(kDisk), {One, Two});
  std::vector<uint8_t> Data;
  ASSERT_EQ(Load("HD(2,GPT,11111111-2222-3333-4444-555555555502,0x1800,0x1000)/\\EFI\\Image", &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Pattern(700, 4));
  // The whole disk has block I/O too, but no hard-drive node: no match.
  EXPECT_EQ(Load("HD(3,GPT,11111111-2222-3333-4444-555555555503,0x800,0x1000)/\\Image"), EFI_NOT_FOUND);
  EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
}

TEST_F(ShortFormTest, DiskAppearsAfterDriverDispatch) {
  // The disk's driver is dispatched only when everything is connected.
  int Calls = 0;
  EFI_HANDLE Disk = nullptr;
  P.SetDispatchHandler([&]() -> EFI_STATUS {
    if (Calls++ > 0) return EFI_NOT_FOUND;
    Disk = AddDisk();
    return EFI_SUCCESS;
  });
  std::vector<uint8_t> Data;
  ASSERT_EQ(Load("HD(1,GPT,11111111-2222-3333-4444-555555555501,0,0)/\\Image", &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Pattern(600, 3));
  EXPECT_NE(Disk, nullptr);
  EXPECT_EQ(Calls, 2);
}

TEST_F(ShortFormTest, ConnectReplacesThePathByTheExpandedOne) {
  AddDisk();
  auto Short = Path("HD(2,GPT,11111111-2222-3333-4444-555555555502,0,0)/\\EFI\\Image");
  EFI_DEVICE_PATH_PROTOCOL *Path = AsPath(Short);
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  ASSERT_EQ(ConnectDevicePathForLoad(&Path, &Handle, &Remaining), EFI_SUCCESS);
  ASSERT_NE(Path, AsPath(Short));
  EXPECT_EQ(host::DevicePathBytes(Path),
            this->Path(std::string(kDisk) + "/HD(2,GPT,11111111-2222-3333-4444-555555555502,0x1800,0x1000)/\\EFI\\Image"));
  EXPECT_NE(Handle, nullptr);
  EXPECT_EQ(DevicePathType(Remaining), MEDIA_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(Remaining), MEDIA_FILEPATH_DP);
  FreePool(Path);
}

TEST_F(ShortFormTest, DevicesNamingThemselvesEnd) {
  // The device's own path holds the short form, and nothing can be
  // connected on it: the expansion repeats on the same device, and must end.
  AddUsb();
  for (int Round = 0; Round < 2; Round++) {  // the second time the driver is already started
    SCOPED_TRACE(Round);
    // Connecting the device with an end-node remaining path succeeds (as
    // UEFI firmware does), so the walk ends with no loader for the device.
    EXPECT_EQ(Load("UsbClass(0x1234,0x5678,8,6,0x50)"), EFI_UNSUPPORTED);
  }
  EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
}

TEST_F(ShortFormTest, ShortFormNodesThatAreTooShort) {
  AddDisk();
  AddUsb();
  // Hand-made nodes: a hard-drive node and a USB class node cut short.
  std::vector<uint8_t> Hd = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 8, 0, 1, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  std::vector<uint8_t> Usb = {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, 6, 0, 0xFF, 0xFF, 0x7F, 0xFF, 4, 0};
  EFI_PHYSICAL_ADDRESS Address = 0;
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(Hd), AllocateAnyPages, &Address, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(Usb), AllocateAnyPages, &Address, nullptr), EFI_NOT_FOUND);
}

}  // namespace

namespace {

// Paths from outside, damaged at random: every load ends with a status, and
// nothing is left allocated or open.
TEST_F(ShortFormTest, DamagedPathsEndWithAStatus) {
  AddUsb();
  AddDisk();
  WriteFile("vol/Image", Pattern(100));
  const std::vector<std::string> Seeds = {
      "UsbClass(0x1234,0x5678,8,6,0x50)/\\Image",
      "UsbWwid(0x0781,0x5567,0,\"4C530001\")/\\Image",
      "HD(2,GPT,11111111-2222-3333-4444-555555555502,0,0)/\\EFI\\Image",
      "MemoryMapped(0xB,0x40000000,0x40000100)",
      "Fv(8C8CE578-8A3D-4F1C-9935-896185C32DD3)/FvFile(B5AE312C-BC8A-43B1-9C62-EBB826DD5D07)",
  };
  uint32_t X = 12345;
  auto Next = [&] { return X = X * 1103515245u + 12345u, X >> 8; };
  for (int Round = 0; Round < 1500; Round++) {
    auto Bytes = Path(Seeds[Round % Seeds.size()]);
    size_t Length = Bytes.size();
    for (int K = 0, N = 1 + Next() % 4; K < N; K++) Bytes[Next() % Length] = uint8_t(Next());
    // The path arrives in a bounded buffer: whatever a damaged length
    // claims stays inside it, and the zeros behind end any walk.
    Bytes.resize(Length + 0x10000, 0);
    EFI_PHYSICAL_ADDRESS Address = 0;
    UINTN Size = 0;
    EFI_STATUS Status = LoadFileFromDevicePath(AsPath(Bytes), AllocateAnyPages, &Address, &Size);
    if (!EFI_ERROR(Status)) {
      ASSERT_NE(Size, 0u);
      gBS->FreePages(Address, EFI_SIZE_TO_PAGES(Size));
    }
  }
  EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
}

}  // namespace
