// The vesperine-host options for network and disk devices: parsing, the
// devices and variables they make, the --list lines.
#include <gtest/gtest.h>

#include <cstring>

#include "apps/vesperine-host/NetbootOptions.h"
#include "boot/files/LoadOption.h"
#include "lib/uefi/Protocol/LoadFile.h"
#include "tests/netboot/NetbootFixture.h"

namespace {

// Drives the host's network and disk options from command-line words to a working platform. Words
// go through ParseNetbootOption into NetbootSettings, SetUpNetbootDevices turns the settings into
// devices and boot variables, and ListNetbootDevices describes the result as text. The tests hand
// the parser pointers into their own strings, so the word list has to outlive the parsing and must
// not be resized meanwhile. Problems come back as text in Error, from parsing as well as from
// set-up.
class NetbootOptionsTest : public NetbootTest {};

// An MBR disk with one partition at LBA 64 of 128 blocks.
std::vector<uint8_t> MbrDisk() {
  // 256 blocks of 512 bytes: the partition covers blocks 64 to 191 and so lies wholly inside the
  // disk.
  std::vector<uint8_t> D(256 * 512, 0);
  // The listing test spells the same three values in its HD() node, where 64 is 0x40 and 128 is
  // 0x80; change them together.
  uint32_t Signature = 0xCAFE0001, Start = 64, Size = 128;
  std::memcpy(D.data() + 440, &Signature, 4);
  // The first partition entry starts at byte 446 and holds its type at +4, its first block at +8
  // and its block count at +12.
  D[446 + 4] = 0x83;
  std::memcpy(D.data() + 446 + 8, &Start, 4);
  std::memcpy(D.data() + 446 + 12, &Size, 4);
  // Without these two closing bytes the sector does not count as an MBR.
  D[510] = 0x55, D[511] = 0xAA;
  return D;
}

TEST_F(NetbootOptionsTest, ParsesSetsUpAndLists) {
  WriteFile(Scratch / "disk.img", MbrDisk());
  WriteFile(Scratch / "pxe.efi", Pattern(300));
  std::string Disk = (Scratch / "disk.img").string(), Pxe = (Scratch / "pxe.efi").string();
  std::vector<std::string> Words = {"--nic", "host", "--pxe-file", Pxe, "--disk", Disk,
                                    "--boot-option", "1A,PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,MBR,0xCAFE0001,0x40,0x80)/Offset(0x0,0x0),quiet splash",
                                    "--boot-option", "2,VenHw(3C1F4D7A-58E2-4B9B-8D0E-612A7793B405)", "--serial-no", "SN42", "--other"};
  std::vector<char *> Argv;
  for (auto &W : Words) Argv.push_back(W.data());
  host::NetbootSettings Settings;
  std::string Error;
  int I = 0;
  for (; I < int(Argv.size()); I++)
    if (!host::ParseNetbootOption(int(Argv.size()), Argv.data(), I, Settings, Error)) break;
  EXPECT_EQ(Words[size_t(I)], "--other");
  EXPECT_EQ(Error, "");
  ASSERT_EQ(Settings.BootOptions.size(), 2u);
  // The number is read as hexadecimal: "1A" gives 0x1A.
  EXPECT_EQ(Settings.BootOptions[0].Number, 0x1A);
  // The path holds commas of its own, as in Pci(0x1F,0x2); only the one after the path's end
  // starts the optional data.
  EXPECT_EQ(Settings.BootOptions[0].OptionalData, "quiet splash");
  EXPECT_FALSE(Settings.BootOptions[1].HasOptionalData);

  host::NetbootDevices Devices;
  ASSERT_TRUE(host::SetUpNetbootDevices(P, Settings, Devices, Error)) << Error;
  auto Lines = host::ListNetbootDevices(Devices);
  ASSERT_EQ(Lines.size(), 3u);
  // rfind with position 0 is a prefix test; the controller's own Pci numbers are left open.
  EXPECT_EQ(Lines[0].rfind("nic PciRoot(0x0)/Pci(", 0), 0u) << Lines[0];
  EXPECT_NE(Lines[0].find("/MAC(020000004E01,0x1)"), std::string::npos) << Lines[0];
  EXPECT_EQ(Lines[1], "disk PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)");
  EXPECT_EQ(Lines[2], "partition PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,MBR,0xCAFE0001,0x40,0x80)");

  LOAD_OPTION_RECORD *Record = nullptr;
  ASSERT_EQ(LoadOptionByIndex(0x1A, &Record), EFI_SUCCESS);
  // 12 characters and a terminator make 13 CHAR16 units, 26 bytes.
  ASSERT_EQ(Record->OptionalDataSize, 26u);
  EXPECT_EQ(host::ToUtf8(static_cast<CHAR16 *>(Record->OptionalData)), "quiet splash");
  FreeLoadOptionRecord(Record);
  void *LoadFile = nullptr;
  EXPECT_EQ(P.BootServices()->HandleProtocol(Devices.Nic->Handle(), &gEfiLoadFileProtocolGuid, &LoadFile), EFI_SUCCESS);
  Devices.Nic.reset();
}

TEST_F(NetbootOptionsTest, BadValues) {
  struct Case {
    std::vector<std::string> Words;
    const char *Error;
  } Cases[] = {
      {{"--disk"}, "--disk needs a value"},
      {{"--boot-option", "12345,VenHw(3C1F4D7A-58E2-4B9B-8D0E-612A7793B405)"}, "--boot-option wants"},
      {{"--boot-option", "XY,VenHw(3C1F4D7A-58E2-4B9B-8D0E-612A7793B405)"}, "--boot-option wants"},
      {{"--boot-option", "1,"}, "--boot-option wants"},
      {{"--nic"}, "--nic needs a value"},
      {{"--nic", "--fs"}, "unknown controller kind"},
      {{"--nic", "packet:eth0"}, "unknown controller kind"},
      {{"--nic", "tap:"}, "bad interface name"},
      {{"--nic", "tap:name-longer-than-15"}, "bad interface name"},
      {{"--nic", "wire,mac=01:00:5e:00:00:01"}, "bad --nic setting"},
      {{"--nic", "wire,speed=10"}, "bad --nic setting"},
  };
  for (auto &C : Cases) {
    std::vector<char *> Argv;
    for (auto &W : C.Words) Argv.push_back(W.data());
    host::NetbootSettings Settings;
    std::string Error;
    int I = 0;
    // True means the option was recognised, even when its value is bad; a caller learns of the bad
    // value from Error alone.
    EXPECT_TRUE(host::ParseNetbootOption(int(Argv.size()), Argv.data(), I, Settings, Error));
    // Just the start is compared, so a message may go on with details.
    EXPECT_EQ(Error.rfind(C.Error, 0), 0u) << Error;
  }
  host::NetbootSettings Settings;
  // A missing image passes through the settings unnoticed and is reported when the devices are set
  // up.
  Settings.Disks = {(Scratch / "missing.img").string()};
  host::NetbootDevices Devices;
  std::string Error;
  EXPECT_FALSE(host::SetUpNetbootDevices(P, Settings, Devices, Error));
  EXPECT_NE(Error.find("cannot open"), std::string::npos);
  // With the disks gone, the next refusal can come only from the boot option's path.
  Settings.Disks.clear();
  Settings.BootOptions = {{1, "NotAPath(((", false, ""}};
  EXPECT_FALSE(host::SetUpNetbootDevices(P, Settings, Devices, Error));
}

// --nic tap:/wire mean what they mean to quorlin-host; the controller comes
// from the runner's network stack, and without one the run is refused.
TEST_F(NetbootOptionsTest, LinkControllersGoToTheNetworkStack) {
  std::vector<std::string> Words = {"--nic", "tap:vh0,mac=02:00:00:00:00:07", "--nic", "wire"};
  std::vector<char *> Argv;
  for (auto &W : Words) Argv.push_back(W.data());
  host::NetbootSettings Settings;
  std::string Error;
  for (int I = 0; I < int(Argv.size()); I++) ASSERT_TRUE(host::ParseNetbootOption(int(Argv.size()), Argv.data(), I, Settings, Error));
  ASSERT_EQ(Error, "");
  // Nic stands for the "host" kind; tap and wire controllers are collected in Links instead.
  EXPECT_FALSE(Settings.Nic);
  ASSERT_EQ(Settings.Links.size(), 2u);
  EXPECT_EQ(Settings.Links[0].Type, host::NetbootLink::Kind::Tap);
  EXPECT_EQ(Settings.Links[0].Name, "vh0");
  EXPECT_TRUE(Settings.Links[0].HasMac);
  EXPECT_EQ(Settings.Links[0].Mac[5], 7);
  EXPECT_EQ(Settings.Links[1].Type, host::NetbootLink::Kind::Wire);
  EXPECT_FALSE(Settings.Links[1].HasMac);

  host::NetbootDevices Devices;
  EXPECT_FALSE(host::SetUpNetbootDevices(P, Settings, Devices, Error));
  EXPECT_NE(Error.find("network stack"), std::string::npos) << Error;
  // Static, so that the lambda can use it without a capture. The separate assignment resets it
  // when the test is repeated in one process.
  static int Calls;
  Calls = 0;
  Settings.LinkStack = [](host::Platform &, const host::NetbootSettings &S, std::string &) {
    // Adding the number of links proves a single call for both: a second call would make the sum
    // 4.
    Calls += int(S.Links.size());
    return true;
  };
  EXPECT_TRUE(host::SetUpNetbootDevices(P, Settings, Devices, Error)) << Error;
  EXPECT_EQ(Calls, 2);
}

}  // namespace
