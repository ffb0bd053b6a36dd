// Device path to text: every node form, multi-instance paths, the generic
// form, and malformed input (short nodes, nodes shorter than their record,
// unterminated strings, paths that run past their memory).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/Alloc.h"
#include "lib/base/Math.h"
#include "lib/print/DevicePathToText.h"
#include "lib/print/PrintLib.h"
#include "lib/uefi/Guid/DevicePathGuids.h"
#include "tests/print/TestPool.h"

namespace {

using Bytes = std::vector<UINT8>;

const EFI_GUID mSampleGuid = {0x5B446ED1, 0xE30B, 0x4FAA, {0x87, 0x1A, 0x36, 0x54, 0xEC, 0xA3, 0x60, 0x80}};
const char16_t *const mSampleGuidText = u"5B446ED1-E30B-4FAA-871A-3654ECA36080";

// Makes names for SCOPED_TRACE only; a character outside ASCII becomes '?', so the result must not
// be used for comparing.
std::string Narrow(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    Out.push_back(C < 0x80 ? char(C) : '?');
  }
  return Out;
}

// A node of Type/SubType whose fields Fill sets in a record T; the node is
// exactly sizeof(T) bytes plus Tail.
template <typename T, typename FILL>
Bytes Record(UINT8 Type, UINT8 SubType, FILL Fill, const Bytes &Tail = {}) {
  T Node;
  // Zeroed first, so Fill needs to set only the fields that matter to a case, and the others have
  // a known value in the expected text.
  std::memset(&Node, 0, sizeof(Node));
  Fill(Node);
  Bytes Out(reinterpret_cast<UINT8 *>(&Node), reinterpret_cast<UINT8 *>(&Node) + sizeof(Node));
  Out.insert(Out.end(), Tail.begin(), Tail.end());
  // The header is written last, over whatever Fill left in it, because the length must include
  // Tail. It is stored low byte first: a six-byte PCI node gets 6, 0.
  Out[0] = Type;
  Out[1] = SubType;
  Out[2] = UINT8(Out.size());
  Out[3] = UINT8(Out.size() >> 8);
  return Out;
}

// A node given by its raw payload.
Bytes Raw(UINT8 Type, UINT8 SubType, const Bytes &Payload) {
  // The length covers the 4 header bytes too. Text16(u"\\EFI\\Image") is 22 bytes with its NUL, so
  // that node says 26.
  Bytes Out = {Type, SubType, UINT8(Payload.size() + 4), UINT8((Payload.size() + 4) >> 8)};
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  return Out;
}

// Nul = false builds the strings that are ended only by the length of their node.
Bytes Text8(const std::string &Text, bool Nul = true) {
  Bytes Out(Text.begin(), Text.end());
  if (Nul) {
    Out.push_back(0);
  }
  return Out;
}

// UTF-16 with the low byte first, as device path nodes store it; 'A' becomes 0x41, 0.
Bytes Text16(const std::u16string &Text, bool Nul = true) {
  Bytes Out;
  for (char16_t C : Text) {
    Out.push_back(UINT8(C));
    Out.push_back(UINT8(C >> 8));
  }
  if (Nul) {
    Out.push_back(0);
    Out.push_back(0);
  }
  return Out;
}

Bytes GuidBytes(const EFI_GUID &Guid) {
  const UINT8 *P = reinterpret_cast<const UINT8 *>(&Guid);
  return Bytes(P, P + sizeof(Guid));
}

const Bytes mEnd = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
// Ends one instance and lets another follow in the same path, whereas mEnd ends the whole path.
const Bytes mEndInstance = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};

Bytes PathOf(std::initializer_list<Bytes> Nodes, const Bytes &End = mEnd) {
  Bytes Out;
  for (const Bytes &Node : Nodes) {
    Out.insert(Out.end(), Node.begin(), Node.end());
  }
  Out.insert(Out.end(), End.begin(), End.end());
  return Out;
}

// One node, the two flags it is converted with, and the exact text expected when it is the only
// node of a path.
struct NODE_CASE {
  Bytes Node;
  bool DisplayOnly;
  bool AllowShortcuts;
  std::u16string Expected;
};

class DevicePathText : public ::testing::Test {
 protected:
  // Converts Path held in a heap block of exactly its size, so that any
  // read beyond it is caught by the address sanitizer.
  std::u16string Convert(const Bytes &Path, bool DisplayOnly = false, bool AllowShortcuts = false, UINTN MaxSize = 0) {
    std::vector<UINT8> Exact(Path);
    // MaxSize 0 selects the unbounded converter, which relies on the path's own end node or on a
    // bad length to stop. A bound of 0 therefore cannot be tested through this helper.
    CHAR16 *Text = MaxSize == 0 ? DevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Exact.data()), DisplayOnly, AllowShortcuts)
                                : DevicePathToTextWithin(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Exact.data()), MaxSize, DisplayOnly, AllowShortcuts);
    // A fatal ASSERT needs a function returning void, so the null case is recorded here and a
    // placeholder is returned that matches no expected text.
    EXPECT_NE(Text, nullptr);
    if (Text == nullptr) {
      return u"<none>";
    }
    std::u16string Out(Text);
    // The caller owns the converted text. It is copied and given back at once, so that TearDown
    // finds nothing outstanding.
    FreePool(Text);
    return Out;
  }
  // Adds the end node, so that a test can state a single node and see its text alone.
  std::u16string Node(const Bytes &Node, bool DisplayOnly = false, bool AllowShortcuts = false) {
    return Convert(PathOf({Node}), DisplayOnly, AllowShortcuts);
  }
  void ExpectTexts(const std::vector<NODE_CASE> &Cases);
  // Runs after each test of this fixture, so every conversion is also a check for leaked blocks
  // and wrong frees, even where the test does not mention it.
  void TearDown() override {
    EXPECT_EQ(Pool.Outstanding(), 0u);
    EXPECT_EQ(Pool.BadFrees(), 0u);
  }
  // GoogleTest builds a new fixture object for each test, so the counts and any requested failure
  // do not carry over to the next one.
  TestPool Pool;
};

void DevicePathText::ExpectTexts(const std::vector<NODE_CASE> &Cases) {
  for (const NODE_CASE &Case : Cases) {
    // The comparison is the same line for every row, so the expected text is attached to say which
    // row failed.
    SCOPED_TRACE(Narrow(Case.Expected));
    EXPECT_EQ(Node(Case.Node, Case.DisplayOnly, Case.AllowShortcuts), Case.Expected);
  }
}


TEST_F(DevicePathText, HardwareNodes) {
  // Numbers print in hexadecimal without leading zeros, so memory type 11 becomes 0xB. Data after
  // a vendor GUID prints as plain pairs of digits, AB0C for the bytes AB 0C. The BMC address is
  // written with WriteUnaligned64 because it follows a single byte and is not aligned.
  const std::vector<NODE_CASE> Cases = {
      {Record<PCI_DEVICE_PATH>(1, 1, [](auto &N) { N.Device = 0x1F, N.Function = 2; }), false, false, u"Pci(0x1F,0x2)"},
      {Record<PCCARD_DEVICE_PATH>(1, 2, [](auto &N) { N.FunctionNumber = 5; }), false, false, u"PcCard(0x5)"},
      {Record<MEMMAP_DEVICE_PATH>(1, 3, [](auto &N) { N.MemoryType = 11, N.StartingAddress = 0x1000, N.EndingAddress = 0xFFFFFFFF1FFFull; }), false,
       false, u"MemoryMapped(0xB,0x1000,0xFFFFFFFF1FFF)"},
      {Record<VENDOR_DEVICE_PATH>(1, 4, [](auto &N) { N.Guid = mSampleGuid; }), false, false, u"VenHw(" + std::u16string(mSampleGuidText) + u")"},
      {Record<VENDOR_DEVICE_PATH>(1, 4, [](auto &N) { N.Guid = mSampleGuid; }, {0xAB, 0x0C}), false, false,
       u"VenHw(" + std::u16string(mSampleGuidText) + u",AB0C)"},
      {Record<CONTROLLER_DEVICE_PATH>(1, 5, [](auto &N) { N.ControllerNumber = 3; }), false, false, u"Ctrl(0x3)"},
      {Record<BMC_DEVICE_PATH>(1, 6, [](auto &N) { N.InterfaceType = 1, WriteUnaligned64(N.BaseAddress, 0xFED40000); }), false, false,
       u"BMC(0x1,0xFED40000)"},
  };
  ExpectTexts(Cases);
}

Bytes Acpi(UINT32 Hid, UINT32 Uid) {
  return Record<ACPI_HID_DEVICE_PATH>(2, 1, [&](auto &N) { N.HID = Hid, N.UID = Uid; });
}

// Strings holds the three texts that follow the fixed record, in the order they lie in the node:
// hardware, unique and compatible ID.
Bytes AcpiEx(UINT32 Hid, UINT32 Cid, UINT32 Uid, const Bytes &Strings) {
  return Record<ACPI_EXTENDED_HID_DEVICE_PATH>(2, 2, [&](auto &N) { N.HID = Hid, N.CID = Cid, N.UID = Uid; }, Strings);
}

TEST_F(DevicePathText, AcpiNodes) {
  // Laid out as HSTR, USTR, CSTR, while the text puts CSTR before USTR. Three different strings
  // make a mix-up of the two orders visible.
  Bytes Strings = Text8("HSTR");
  Bytes More = Text8("USTR");
  Strings.insert(Strings.end(), More.begin(), More.end());
  More = Text8("CSTR");
  Strings.insert(Strings.end(), More.begin(), More.end());
  // EISA_PNP_ID(0x0A03) is 0x0A0341D0; an ID whose low half is not 0x41D0, such as 0x12345678,
  // prints as a plain number. A zero ID decodes to @@@0000. With shortcuts allowed, the strings
  // are left out when the numeric IDs are there, and the numbers when they are zero. The AcpiAdr
  // tail 00 02 01 80 FF gives one more address, 0x80010200, and its fifth byte is too short for
  // another.
  const std::vector<NODE_CASE> Cases = {
      {Acpi(EISA_PNP_ID(0x0A03), 0), false, false, u"PciRoot(0x0)"},
      {Acpi(EISA_PNP_ID(0x0A08), 1), false, false, u"PcieRoot(0x1)"},
      {Acpi(EISA_PNP_ID(0x0604), 2), false, false, u"Floppy(0x2)"},
      {Acpi(EISA_PNP_ID(0x0301), 3), false, false, u"Keyboard(0x3)"},
      {Acpi(EISA_PNP_ID(0x0501), 4), false, false, u"Serial(0x4)"},
      {Acpi(EISA_PNP_ID(0x0401), 5), false, false, u"ParallelPort(0x5)"},
      {Acpi(EISA_PNP_ID(0x0C09), 0), false, false, u"Acpi(PNP0C09,0x0)"},
      {Acpi(0x12345678, 2), false, false, u"Acpi(0x12345678,0x2)"},
      {AcpiEx(EISA_PNP_ID(0x0A03), EISA_PNP_ID(0x0A03), 0, {0, 0, 0}), false, false, u"AcpiExp(PNP0A03,PNP0A03,)"},
      {AcpiEx(EISA_PNP_ID(0x0A08), EISA_PNP_ID(0x0A03), 0, {0, 'U', '1', 0, 0}), false, false, u"AcpiExp(PNP0A08,PNP0A03,U1)"},
      {AcpiEx(EISA_PNP_ID(0x0A08), EISA_PNP_ID(0x0A03), 5, Strings), false, false, u"AcpiEx(PNP0A08,PNP0A03,0x5,HSTR,CSTR,USTR)"},
      {AcpiEx(EISA_PNP_ID(0x0A08), EISA_PNP_ID(0x0A03), 5, Strings), false, true, u"AcpiEx(PNP0A08,PNP0A03,0x5)"},
      {AcpiEx(0, 0, 0, Strings), false, true, u"AcpiEx(HSTR,CSTR,USTR)"},
      // Strings that run to the end of the node without their NULs.
      {AcpiEx(0, 0, 7, Text8("ABC", false)), false, false, u"AcpiEx(@@@0000,@@@0000,0x7,ABC,,)"},
      {Record<ACPI_ADR_DEVICE_PATH>(2, 3, [](auto &N) { N.ADR = 0x80010100; }, {0x00, 0x02, 0x01, 0x80, 0xFF}), false, false,
       u"AcpiAdr(0x80010100,0x80010200)"},
  };
  ExpectTexts(Cases);
}

// Address and LUN are byte arrays that print in memory order: bytes 50 to 57 become
// 0x5051525354555657, and a 1 in Lun[7] becomes the last digit. Only the topology differs between
// the cases.
Bytes SasEx(UINT16 Topology) {
  return Record<SASEX_DEVICE_PATH>(3, 22, [&](auto &N) {
    for (int I = 0; I < 8; I++) {
      N.SasAddress[I] = UINT8(0x50 + I);
    }
    N.Lun[7] = 1;
    N.DeviceTopology = Topology;
    N.RelativeTargetPort = 1;
  });
}

// Vendor, product and protocol stay fixed, so a difference in the text comes from the class or the
// subclass.
Bytes UsbClass(UINT8 Class, UINT8 SubClass) {
  return Record<USB_CLASS_DEVICE_PATH>(3, 15, [&](auto &N) {
    N.VendorId = 0x781, N.ProductId = 0x5567, N.DeviceClass = Class, N.DeviceSubClass = SubClass, N.DeviceProtocol = 0x50;
  });
}

TEST_F(DevicePathText, StorageAndBusMessagingNodes) {
  const std::u16string SasPrefix = u"SasEx(0x5051525354555657,0x0000000000000001,0x1,";
  // The low four bits of the SAS topology choose the form. 0x0362 has 2 there, bit 4 clear for
  // SAS, bit 5 set for External, bit 6 set for Expanded, and its high byte 3 prints as 3 + 1 =
  // 0x4. In 0x0211 the low bits are 1, so the high byte is ignored and 0 is printed. Low bits of 0
  // give NoTopology whatever the others say, as with 0x0070, and 0x0003 and 0x0081 print the raw
  // low byte.
  const std::vector<NODE_CASE> Cases = {
      {Record<ATAPI_DEVICE_PATH>(3, 1, [](auto &N) { N.PrimarySecondary = 1, N.Lun = 2; }), false, false, u"Ata(Secondary,Master,0x2)"},
      {Record<ATAPI_DEVICE_PATH>(3, 1, [](auto &N) { N.SlaveMaster = 1; }), false, false, u"Ata(Primary,Slave,0x0)"},
      {Record<ATAPI_DEVICE_PATH>(3, 1, [](auto &N) { N.PrimarySecondary = 1, N.Lun = 2; }), true, false, u"Ata(0x2)"},
      {Record<SCSI_DEVICE_PATH>(3, 2, [](auto &N) { N.Pun = 2, N.Lun = 3; }), false, false, u"Scsi(0x2,0x3)"},
      {Record<FIBRECHANNEL_DEVICE_PATH>(3, 3, [](auto &N) { N.WWN = 0x1122334455667788ull, N.Lun = 1; }), false, false,
       u"Fibre(0x1122334455667788,0x1)"},
      {Record<FIBRECHANNELEX_DEVICE_PATH>(3, 21,
                                          [](auto &N) {
                                            // Bytes 1 to 8 must come out in this order, unlike the
                                            // WWN of the plain Fibre node, which is a single
                                            // integer.
                                            for (int I = 0; I < 8; I++) {
                                              N.WWN[I] = UINT8(I + 1);
                                            }
                                            N.Lun[7] = 1;
                                          }),
       false, false, u"FibreEx(0x0102030405060708,0x0000000000000001)"},
      {SasEx(0x0000), false, false, SasPrefix + u"NoTopology,0,0,0)"},
      {SasEx(0x0211), false, false, SasPrefix + u"SATA,Internal,Direct,0)"},
      {SasEx(0x0362), false, false, SasPrefix + u"SAS,External,Expanded,0x4)"},
      {SasEx(0x0003), false, false, SasPrefix + u"0x3,0,0,0)"},
      {SasEx(0x0081), false, false, SasPrefix + u"0x81,0,0,0)"},
      {SasEx(0x0070), false, false, SasPrefix + u"NoTopology,0,0,0)"},
      {Record<NVME_NAMESPACE_DEVICE_PATH>(3, 23, [](auto &N) { N.NamespaceId = 1, N.NamespaceUuid = 0x0102030405060708ull; }), false, false,
       u"NVMe(0x1,01-02-03-04-05-06-07-08)"},
      {Record<UFS_DEVICE_PATH>(3, 25, [](auto &N) { N.Pun = 0, N.Lun = 1; }), false, false, u"UFS(0x0,0x1)"},
      {Record<SD_DEVICE_PATH>(3, 26, [](auto &N) { N.SlotNumber = 2; }), false, false, u"SD(0x2)"},
      {Record<F1394_DEVICE_PATH>(3, 4, [](auto &N) { N.Guid = 0xABCDEF; }), false, false, u"I1394(0000000000ABCDEF)"},
      {Record<USB_DEVICE_PATH>(3, 5, [](auto &N) { N.ParentPortNumber = 1; }), false, false, u"USB(0x1,0x0)"},
      {Record<USB_WWID_DEVICE_PATH>(3, 16, [](auto &N) { N.InterfaceNumber = 1, N.VendorId = 0x781, N.ProductId = 0x5567; }, Text16(u"SN123", false)),
       false, false, u"UsbWwid(0x781,0x5567,0x1,\"SN123\")"},
      // A serial number of an odd byte count keeps its whole characters.
      {Record<USB_WWID_DEVICE_PATH>(3, 16, [](auto &N) {}, {'A', 0, 'B'}), false, false, u"UsbWwid(0x0,0x0,0x0,\"A\")"},
      {Record<DEVICE_LOGICAL_UNIT_DEVICE_PATH>(3, 17, [](auto &N) { N.Lun = 3; }), false, false, u"Unit(0x3)"},
      {UsbClass(8, 6), false, false, u"UsbMassStorage(0x781,0x5567,0x6,0x50)"},
      {UsbClass(254, 1), false, false, u"UsbDeviceFirmwareUpdate(0x781,0x5567,0x50)"},
      {UsbClass(254, 2), false, false, u"UsbIrdaBridge(0x781,0x5567,0x50)"},
      {UsbClass(254, 3), false, false, u"UsbTestAndMeasurement(0x781,0x5567,0x50)"},
      {UsbClass(254, 4), false, false, u"UsbClass(0x781,0x5567,0xFE,0x4,0x50)"},
      {UsbClass(0xFF, 1), false, false, u"UsbClass(0x781,0x5567,0xFF,0x1,0x50)"},
      {Record<SATA_DEVICE_PATH>(3, 18, [](auto &N) { N.PortMultiplierPortNumber = 0xFFFF; }), false, false, u"Sata(0x0,0xFFFF,0x0)"},
      {Record<I2O_DEVICE_PATH>(3, 6, [](auto &N) { N.Tid = 7; }), false, false, u"I2O(0x7)"},
  };
  ExpectTexts(Cases);
}

TEST_F(DevicePathText, EveryUsbClassName) {
  // Class 254 is not in this table because its name depends on the subclass; the storage test
  // covers it.
  const std::pair<UINT8, const char16_t *> Names[] = {{1, u"UsbAudio"},     {2, u"UsbCDCControl"},   {3, u"UsbHID"},      {6, u"UsbImage"},
                                                      {7, u"UsbPrinter"},   {8, u"UsbMassStorage"},  {9, u"UsbHub"},      {10, u"UsbCDCData"},
                                                      {11, u"UsbSmartCard"}, {14, u"UsbVideo"},      {220, u"UsbDiagnostic"}, {224, u"UsbWireless"}};
  for (const auto &[Class, Name] : Names) {
    EXPECT_EQ(Node(UsbClass(Class, 2)), std::u16string(Name) + u"(0x781,0x5567,0x2,0x50)");
  }
}

// Short gives the older form of the node, which ends after the static flag and has neither gateway
// nor subnet mask. The text then stops at the local address.
Bytes Ipv4(UINT16 Protocol, BOOLEAN Static, bool Short) {
  Bytes Node = Record<IPv4_DEVICE_PATH>(3, 12, [&](auto &N) {
    N.LocalIpAddress = {{192, 168, 0, 10}};
    N.RemoteIpAddress = {{192, 168, 0, 1}};
    N.Protocol = Protocol;
    N.StaticIpAddress = Static;
    N.GatewayIpAddress = {{192, 168, 0, 254}};
    N.SubnetMask = {{255, 255, 255, 0}};
  });
  if (Short) {
    // 4 header bytes, two addresses of 4, two ports of 2, the protocol of 2 and the flag of 1 make
    // 19. The length byte must follow the cut, or the node would claim bytes it no longer has; its
    // high byte is already 0.
    Node.resize(19);
    Node[2] = 19;
  }
  return Node;
}

// A zero baud rate or data bit count prints as DEFAULT, and a zero parity or stop bit code as D.
// The codes are not the values themselves: stop bits 2 means 1.5 and 3 means 2.
Bytes Uart(UINT64 Baud, UINT8 DataBits, UINT8 Parity, UINT8 StopBits) {
  return Record<UART_DEVICE_PATH>(3, 14, [&](auto &N) { N.BaudRate = Baud, N.DataBits = DataBits, N.Parity = Parity, N.StopBits = StopBits; });
}

// The target name follows the record without a NUL, so the converter can find its end only from
// the node length.
Bytes Iscsi(UINT16 Options, UINT16 Protocol) {
  return Record<ISCSI_DEVICE_PATH>(3, 19, [&](auto &N) { N.NetworkProtocol = Protocol, N.LoginOption = Options, N.TargetPortalGroupTag = 1; },
                                   Text8("iqn.2026-01.test:disk", false));
}

TEST_F(DevicePathText, NetworkMessagingNodes) {
  Bytes Mac = Record<MAC_ADDR_DEVICE_PATH>(3, 11, [](auto &N) {
    // Gives 00 11 22 33 44 55. With interface type 1 only these six bytes of the longer address
    // field are printed.
    for (int I = 0; I < 6; I++) {
      N.MacAddress.Addr[I] = UINT8(0x11 * I);
    }
    N.IfType = 1;
  });
  // All eight groups print with four digits each; runs of zeros are not shortened to "::".
  Bytes Ipv6 = Record<IPv6_DEVICE_PATH>(3, 13, [](auto &N) {
    N.RemoteIpAddress.Addr[0] = 0x20, N.RemoteIpAddress.Addr[1] = 0x01, N.RemoteIpAddress.Addr[2] = 0x0D, N.RemoteIpAddress.Addr[3] = 0xB8;
    N.RemoteIpAddress.Addr[15] = 1;
    N.LocalIpAddress.Addr[0] = 0xFE, N.LocalIpAddress.Addr[1] = 0x80, N.LocalIpAddress.Addr[15] = 2;
    N.Protocol = 6;
    N.IpAddressOrigin = 1;
  });
  const std::u16string Remote6 = u"2001:0DB8:0000:0000:0000:0000:0000:0001";
  const std::u16string Local6 = u"FE80:0000:0000:0000:0000:0000:0000:0002";
  Bytes Infiniband = Record<INFINIBAND_DEVICE_PATH>(3, 9, [](auto &N) {
    N.ResourceFlags = 1;
    std::memcpy(N.PortGid, &mSampleGuid, 16);
    N.ServiceId = 2, N.TargetPortId = 3, N.DeviceId = 4;
  });
  // The name fills all 32 bytes and has no NUL, and the two '!' come right after it. They would
  // show up in the text if the converter read past the field.
  Bytes Ssid32 = Record<WIFI_DEVICE_PATH>(3, 28, [](auto &N) { std::memset(N.SSId, 'w', sizeof(N.SSId)); }, {'!', '!'});

  // The iSCSI option word is split into bits: 0x080A has 0x2 for the header digest, 0x8 for the
  // data digest and 0x0800 for no authentication. Zero means CHAP_BI, 0x1000 CHAP_UNI, and both
  // bits of 0x0C00 together are reserved. Parity and stop bit codes out of range print as x. The
  // Bluetooth address prints from its last byte to its first.
  const std::vector<NODE_CASE> Cases = {
      {Mac, false, false, u"MAC(001122334455,0x1)"},
      {Ipv4(17, 1, false), false, false, u"IPv4(192.168.0.1,UDP,Static,192.168.0.10,192.168.0.254,255.255.255.0)"},
      {Ipv4(17, 1, false), true, false, u"IPv4(192.168.0.1)"},
      {Ipv4(6, 0, true), false, false, u"IPv4(192.168.0.1,TCP,DHCP,192.168.0.10)"},
      {Ipv4(1, 0, true), false, false, u"IPv4(192.168.0.1,0x1,DHCP,192.168.0.10)"},
      {Ipv6, false, false, u"IPv6(" + Remote6 + u",TCP,StatelessAutoConfigure," + Local6 + u")"},
      {Ipv6, true, false, u"IPv6(" + Remote6 + u")"},
      {Infiniband, false, false, u"Infiniband(0x1," + std::u16string(mSampleGuidText) + u",0x2,0x3,0x4)"},
      {Uart(115200, 8, 1, 1), false, false, u"Uart(115200,8,N,1)"},
      {Uart(0, 0, 0, 0), false, false, u"Uart(DEFAULT,DEFAULT,D,D)"},
      {Uart(9600, 7, 2, 2), false, false, u"Uart(9600,7,E,1.5)"},
      {Uart(9600, 7, 5, 3), false, false, u"Uart(9600,7,S,2)"},
      {Uart(9600, 7, 6, 4), false, false, u"Uart(9600,7,x,x)"},
      {Iscsi(0x0802 | 0x0008, 0), false, false, u"iSCSI(iqn.2026-01.test:disk,0x1,0x0,CRC32C,CRC32C,None,TCP)"},
      {Iscsi(0x0000, 0), false, false, u"iSCSI(iqn.2026-01.test:disk,0x1,0x0,None,None,CHAP_BI,TCP)"},
      {Iscsi(0x1000, 1), false, false, u"iSCSI(iqn.2026-01.test:disk,0x1,0x0,None,None,CHAP_UNI,reserved)"},
      {Iscsi(0x0C00, 0), false, false, u"iSCSI(iqn.2026-01.test:disk,0x1,0x0,None,None,reserved,TCP)"},
      {Record<VLAN_DEVICE_PATH>(3, 20, [](auto &N) { N.VlanId = 100; }), false, false, u"Vlan(100)"},
      {Raw(3, 24, Text8("http://192.168.0.1/boot.efi", false)), false, false, u"Uri(http://192.168.0.1/boot.efi)"},
      {Raw(3, 24, {}), false, false, u"Uri()"},
      {Record<BLUETOOTH_DEVICE_PATH>(3, 27, [](auto &N) { std::memcpy(N.BDAddr, "\x01\x02\x03\x04\x05\x06", 6); }), false, false,
       u"Bluetooth(060504030201)"},
      {Record<WIFI_DEVICE_PATH>(3, 28, [](auto &N) { std::memcpy(N.SSId, "HomeNet", 7); }), false, false, u"Wi-Fi(HomeNet)"},
      {Ssid32, false, false, u"Wi-Fi(" + std::u16string(32, u'w') + u")"},
  };
  ExpectTexts(Cases);
}

Bytes Vendor(UINT8 Type, const EFI_GUID &Guid, const Bytes &Data = {}) {
  // The vendor node has a different subtype under each type: 4 for hardware, 10 for messaging and
  // 3 for media, which is what any other Type gets.
  return Record<VENDOR_DEVICE_PATH>(Type, Type == 1 ? 4 : Type == 3 ? 10 : 3, [&](auto &N) { N.Guid = Guid; }, Data);
}

std::u16string GuidText(const EFI_GUID &Guid) {
  // A GUID takes 36 characters and a NUL, which fits in 40. The expected texts built here rely on
  // %g of the print library being right.
  CHAR16 Buffer[40];
  PrintUnicode(Buffer, sizeof(Buffer), u"%g", &Guid);
  return Buffer;
}

TEST_F(DevicePathText, VendorNodesAndShortcuts) {
  Bytes Sas = Record<SAS_DEVICE_PATH>(3, 10, [](auto &N) {
    N.Guid = gEfiSasDevicePathGuid;
    N.SasAddress = 0x5000C500ABCDEF01ull;
    N.RelativeTargetPort = 1;
    N.DeviceTopology = 0x0322;
    N.Reserved = 0;
  });
  // The SAS GUID with only 2 bytes behind it is too short for the SAS record, so it must print as
  // an ordinary vendor node even with shortcuts allowed.
  Bytes ShortSas = Vendor(3, gEfiSasDevicePathGuid, {1, 2});
  // The flow control map is four bytes with the low one first, so only maps up to 255 can be made
  // here.
  auto Flow = [](UINT32 Map) { return Vendor(3, gEfiUartDevicePathGuid, {UINT8(Map), 0, 0, 0}); };
  const std::u16string UartGuid = GuidText(gEfiUartDevicePathGuid);
  // A known GUID is not enough for a shortcut: the flag must be set and the data must fit. Flow
  // map 3 has no name and a map of two bytes is too short, so both fall back to VenMsg with their
  // data in hex, and nothing is lost from the text.
  const std::vector<NODE_CASE> Cases = {
      {Vendor(3, gEfiPcAnsiGuid), false, true, u"VenPcAnsi()"},
      {Vendor(3, gEfiVT100Guid), false, true, u"VenVt100()"},
      {Vendor(3, gEfiVT100PlusGuid), false, true, u"VenVt100Plus()"},
      {Vendor(3, gEfiVTUTF8Guid), false, true, u"VenUtf8()"},
      {Vendor(3, gEfiDebugPortDevicePathGuid), false, true, u"DebugPort()"},
      {Vendor(3, gEfiPcAnsiGuid), false, false, u"VenMsg(E0C14753-F9BE-11D2-9A0C-0090273FC14D)"},
      // Shortcuts are for messaging vendor nodes only.
      {Vendor(1, gEfiPcAnsiGuid), false, true, u"VenHw(E0C14753-F9BE-11D2-9A0C-0090273FC14D)"},
      {Flow(0), false, true, u"UartFlowCtrl(None)"},
      {Flow(1), false, true, u"UartFlowCtrl(Hardware)"},
      {Flow(2), false, true, u"UartFlowCtrl(XonXoff)"},
      {Flow(3), false, true, u"VenMsg(" + UartGuid + u",03000000)"},
      {Vendor(3, gEfiUartDevicePathGuid, {1, 0}), false, true, u"VenMsg(" + UartGuid + u",0100)"},
      {Sas, false, true, u"SAS(0x5000C500ABCDEF01,0x0,0x1,SAS,External,Direct,0x4,0x0)"},
      {ShortSas, false, true, u"VenMsg(" + GuidText(gEfiSasDevicePathGuid) + u",0102)"},
      {Vendor(4, mSampleGuid, {0xFF}), false, false, u"VenMedia(" + std::u16string(mSampleGuidText) + u",FF)"},
  };
  ExpectTexts(Cases);
}

// SignatureType selects the whole case: 1 is MBR with a 4-byte signature, 2 is GPT with a GUID,
// and 0 has none and prints 0,0. The partition number is one higher, so HardDrive(2) begins with
// HD(3.
Bytes HardDrive(UINT8 SignatureType) {
  return Record<HARDDRIVE_DEVICE_PATH>(4, 1, [&](auto &N) {
    N.PartitionNumber = SignatureType + 1;
    N.PartitionStart = 0x800;
    N.PartitionSize = 0x100000;
    N.SignatureType = SignatureType;
    N.MBRType = SignatureType == 2 ? 2 : 1;
    if (SignatureType == 1) {
      // Stored low byte first, so these four bytes read as 0x12345678.
      std::memcpy(N.Signature, "\x78\x56\x34\x12", 4);
    } else if (SignatureType == 2) {
      std::memcpy(N.Signature, &mSampleGuid, 16);
    }
  });
}

Bytes RamDisk(const EFI_GUID &Type) {
  return Record<MEDIA_RAM_DISK_DEVICE_PATH>(4, 9, [&](auto &N) {
    // Each 64-bit address is held as two 32-bit halves, the low one first: 0x80000000 and 1 make
    // 0x180000000.
    N.StartingAddr[0] = 0x80000000, N.StartingAddr[1] = 0x1;
    N.EndingAddr[0] = 0x8FFFFFFF, N.EndingAddr[1] = 0x1;
    N.TypeGuid = Type;
    N.Instance = 3;
  });
}

TEST_F(DevicePathText, MediaAndBbsNodes) {
  const std::u16string Sample(mSampleGuidText);
  // The record already contains the first character of the description, so the tail supplies the
  // rest: 'D' and "isk" read as Disk.
  Bytes Bbs1 = Record<BBS_BBS_DEVICE_PATH>(5, 1, [](auto &N) { N.DeviceType = 2, N.String[0] = 'D'; }, Text8("isk"));
  Bytes Bbs2 = Record<BBS_BBS_DEVICE_PATH>(5, 1, [](auto &N) { N.DeviceType = 0x80, N.String[0] = 'N'; }, Text8("et"));
  // A file path node prints its text alone, with no name or brackets around it. The RAM disk
  // prints its type GUID only when the type has no name of its own, and a BBS device type without
  // a name, such as 0x80, prints as a number.
  const std::vector<NODE_CASE> Cases = {
      {HardDrive(1), false, false, u"HD(2,MBR,0x12345678,0x800,0x100000)"},
      {HardDrive(2), false, false, u"HD(3,GPT," + Sample + u",0x800,0x100000)"},
      {HardDrive(0), false, false, u"HD(1,0,0,0x800,0x100000)"},
      {Record<CDROM_DEVICE_PATH>(4, 2, [](auto &N) { N.BootEntry = 1, N.PartitionStart = 0x10, N.PartitionSize = 0x20; }), false, false,
       u"CDROM(0x1,0x10,0x20)"},
      {Record<CDROM_DEVICE_PATH>(4, 2, [](auto &N) { N.BootEntry = 1, N.PartitionStart = 0x10, N.PartitionSize = 0x20; }), true, false, u"CDROM(0x1)"},
      {Record<MEDIA_PROTOCOL_DEVICE_PATH>(4, 5, [](auto &N) { N.Protocol = mSampleGuid; }), false, false, u"Media(" + Sample + u")"},
      {Raw(4, 4, Text16(u"\\EFI\\Image")), false, false, u"\\EFI\\Image"},
      {Record<MEDIA_FW_VOL_DEVICE_PATH>(4, 7, [](auto &N) { N.FvName = mSampleGuid; }), false, false, u"Fv(" + Sample + u")"},
      {Record<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>(4, 6, [](auto &N) { N.FvFileName = mSampleGuid; }), false, false, u"FvFile(" + Sample + u")"},
      {Record<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>(4, 8, [](auto &N) { N.StartingOffset = 0, N.EndingOffset = 0xFFF; }), false, false,
       u"Offset(0x0,0xFFF)"},
      {RamDisk(gEfiPersistentVirtualDiskGuid), false, false, u"PersistentVirtualDisk(0x180000000,0x18FFFFFFF,3)"},
      {RamDisk(gEfiPersistentVirtualCdGuid), false, false, u"PersistentVirtualCD(0x180000000,0x18FFFFFFF,3)"},
      {RamDisk(gEfiVirtualDiskGuid), false, false, u"RamDisk(0x180000000,0x18FFFFFFF,3,77AB535A-45FC-624B-5560-F7B281D1F96E)"},
      {Bbs1, false, false, u"BBS(HD,Disk)"},
      {Bbs2, false, false, u"BBS(0x80,Net)"},
  };
  ExpectTexts(Cases);
}

TEST_F(DevicePathText, DocumentedEdgeCases) {
  EXPECT_EQ(Convert(PathOf({Raw(4, 4, Text16(u"\\EFI\\Image"))})), u"\\EFI\\Image");
  // Nodes are joined by '/', but an instance end puts a ',' in its place, and the next instance
  // starts without a slash.
  EXPECT_EQ(Convert(PathOf({Acpi(EISA_PNP_ID(0x0A03), 0), Record<PCI_DEVICE_PATH>(1, 1, [](auto &N) { N.Device = 1; }), mEndInstance,
                            Acpi(EISA_PNP_ID(0x0A03), 1), Record<PCI_DEVICE_PATH>(1, 1, [](auto &N) { N.Device = 2; })})),
            u"PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x1)/Pci(0x2,0x0)");
  EXPECT_EQ(Convert(PathOf({Raw(3, 99, {0x12, 0x34})})), u"Msg(99,1234)");
  EXPECT_EQ(Convert(mEnd), u"");
  // Called directly, since Convert needs a path to copy and treats a null result as a failure.
  EXPECT_EQ(DevicePathToText(nullptr, FALSE, FALSE), nullptr);
}

TEST_F(DevicePathText, GenericForm) {
  // The word is chosen by the node type and followed by the subtype in decimal and the payload in
  // hex. A type without a word of its own prints as Path, with the type number added in front. The
  // last case is of the end type, 127, but its subtype is neither of the two ends, so it prints
  // like an unknown node.
  const std::vector<NODE_CASE> Cases = {
      {Raw(1, 9, {}), false, false, u"HardwarePath(9)"},
      {Raw(2, 7, {0xA}), false, false, u"AcpiPath(7,0A)"},
      {Raw(4, 200, {0xDE, 0xAD}), false, false, u"MediaPath(200,DEAD)"},
      {Raw(5, 2, {0}), false, false, u"BbsPath(2,00)"},
      {Raw(0, 0, {}), false, false, u"Path(0,0)"},
      {Raw(9, 1, {1, 2, 3}), false, false, u"Path(9,1,010203)"},
      {Raw(END_DEVICE_PATH_TYPE, 2, {}), false, false, u"Path(127,2)"},
  };
  ExpectTexts(Cases);
}

TEST_F(DevicePathText, NodesAndPathsJoin) {
  Bytes Sata = Record<SATA_DEVICE_PATH>(3, 18, [](auto &N) { N.PortMultiplierPortNumber = 0xFFFF; });
  Bytes Pci = Record<PCI_DEVICE_PATH>(1, 1, [](auto &N) { N.Device = 0x1F, N.Function = 2; });
  EXPECT_EQ(Convert(PathOf({Acpi(EISA_PNP_ID(0x0A03), 0), Pci, Sata, HardDrive(2), Raw(4, 4, Text16(u"\\EFI\\BOOT\\BOOTAA64.EFI"))})),
            u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(3,GPT," + std::u16string(mSampleGuidText) + u",0x800,0x100000)/\\EFI\\BOOT\\BOOTAA64.EFI");
  // An instance end first or twice in a row adds only commas.
  EXPECT_EQ(Convert(PathOf({mEndInstance, Pci, mEndInstance, mEndInstance, Pci})), u",Pci(0x1F,0x2),,Pci(0x1F,0x2)");
}

TEST_F(DevicePathText, MalformedLengthsStopOrFallBack) {
  Bytes Pci = Record<PCI_DEVICE_PATH>(1, 1, [](auto &N) { N.Device = 1; });
  // A node whose length is below the header ends the walk: nothing after
  // it is read, the text so far is returned.
  for (UINT8 Length : {0, 1, 3}) {
    Bytes Path = Pci;
    // These four bytes are the last of the block and no end node follows, so a walk that went on
    // would read outside it. A length of 0 would also never move the walk forward.
    Path.insert(Path.end(), {1, 1, Length, 0});
    EXPECT_EQ(Convert(Path), u"Pci(0x1,0x0)");
  }
  // A node shorter than its record prints generically, with what it has.
  Bytes ShortPci = Raw(1, 1, {0x02});
  EXPECT_EQ(Convert(PathOf({ShortPci, Pci})), u"HardwarePath(1,02)/Pci(0x1,0x0)");
  EXPECT_EQ(Convert(PathOf({Raw(2, 1, {1, 2, 3, 4})})), u"AcpiPath(1,01020304)");
  // 14 payload bytes make a node of 18, one less than the shortest IPv4 form of 19.
  EXPECT_EQ(Convert(PathOf({Raw(3, 12, std::vector<UINT8>(14, 0))})), u"Msg(12,0000000000000000000000000000)");
  // Two bytes cannot hold the GUID of a vendor node, so there is nothing to compare with the
  // shortcuts and the generic form is used.
  EXPECT_EQ(Convert(PathOf({Raw(3, 10, {1, 2})}), false, true), u"Msg(10,0102)");
  // A file path of an odd byte count, and one without its NUL.
  EXPECT_EQ(Convert(PathOf({Raw(4, 4, {'A', 0, 'B', 0, 'C'})})), u"AB");
  EXPECT_EQ(Convert(PathOf({Raw(4, 4, Text16(u"X\\Y", false))})), u"X\\Y");
}

TEST_F(DevicePathText, BoundedWalkStaysWithinItsMemory) {
  Bytes Pci = Record<PCI_DEVICE_PATH>(1, 1, [](auto &N) { N.Device = 1; });
  Bytes Path = PathOf({Pci, Pci});
  EXPECT_EQ(Convert(Path, false, false, Path.size()), u"Pci(0x1,0x0)/Pci(0x1,0x0)");
  // Without its end node, or with the second node cut by the bound.
  Bytes NoEnd(Path.begin(), Path.end() - 4);
  EXPECT_EQ(Convert(NoEnd, false, false, NoEnd.size()), u"Pci(0x1,0x0)/Pci(0x1,0x0)");
  // A PCI node has 6 bytes, so 9 leave three bytes of the second one, less than a header. Not even
  // its length may be read.
  Bytes Cut(Path.begin(), Path.begin() + 9);
  EXPECT_EQ(Convert(Cut, false, false, Cut.size()), u"Pci(0x1,0x0)");
  Bytes Huge = Pci;
  // The node claims 65535 bytes but only 6 lie within the bound, so it is left out altogether and
  // not printed in part.
  Huge.insert(Huge.end(), {4, 4, 0xFF, 0xFF, 'A', 0});
  EXPECT_EQ(Convert(Huge, false, false, Huge.size()), u"Pci(0x1,0x0)");
}

TEST_F(DevicePathText, LongNodesUsePoolCopies) {
  std::u16string Name(1000, u'n');
  Name.insert(0, u"\\");
  // 1001 characters and a NUL take 2004 bytes, so the length is 2008, or 0x07D8, and the high byte
  // of the length field matters here.
  Bytes Long = Raw(4, 4, Text16(Name));
  EXPECT_EQ(Convert(PathOf({Long, mEndInstance, Long})), Name + u"," + Name);
  // 600 bytes become 1200 hex digits, so the generic form must cope with long output as well.
  std::vector<UINT8> Data(600, 0x5A);
  std::u16string Hex;
  for (size_t I = 0; I < Data.size(); I++) {
    Hex += u"5A";
  }
  EXPECT_EQ(Convert(PathOf({Raw(3, 99, Data)})), u"Msg(99," + Hex + u")");
}

TEST_F(DevicePathText, ExhaustedPoolGivesNoTextAndLeaksNothing) {
  std::u16string Name(400, u'f');
  Bytes Path = PathOf({Acpi(EISA_PNP_ID(0x0A03), 0), Record<PCI_DEVICE_PATH>(1, 1, [](auto &N) { N.Device = 1; }), Raw(4, 4, Text16(Name)),
                       Raw(3, 99, std::vector<UINT8>(300, 1))});
  const std::u16string Expected = Convert(Path);
  // The same path is converted a second time just to count its allocations. The loop below depends
  // on each conversion of it making the same number.
  uint64_t Before = Pool.Allocations();
  Convert(Path);
  uint64_t Needed = Pool.Allocations() - Before;
  ASSERT_GT(Needed, 2u);
  // Lets each allocation fail in turn and then goes one step further. In that last round the
  // failure lies beyond what the conversion needs, so it must succeed, which shows that Needed
  // covered them all.
  for (uint64_t Nth = 1; Nth <= Needed + 1; Nth++) {
    SCOPED_TRACE("failing allocation " + std::to_string(Nth));
    Pool.FailAllocation(Nth);
    CHAR16 *Text = DevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), FALSE, FALSE);
    if (Nth <= Needed) {
      EXPECT_EQ(Text, nullptr);
    } else {
      ASSERT_NE(Text, nullptr);
      EXPECT_EQ(std::u16string(Text), Expected);
    }
    // Text is null in the failing rounds, and TearDown requires that this is not counted as a bad
    // free.
    FreePool(Text);
    EXPECT_EQ(Pool.Outstanding(), 0u);
    // Takes back the request, which the last round has not used up and which would otherwise hit a
    // later allocation.
    Pool.FailAllocation(0);
  }
}

TEST_F(DevicePathText, AppendTextGrowsAndFormats) {
  // Starts with no buffer at all. Even an empty text must allocate one, so that Str is a
  // terminated string after the first successful append.
  POOL_TEXT Text = {};
  ASSERT_NE(AppendText(&Text, u""), nullptr);
  EXPECT_EQ(Text.Count, 0u);
  EXPECT_EQ(Text.Str[0], 0);
  // Adds 10 texts of 2 characters, 90 of 3 and 100 of 4, so 690 in all, built up in many small
  // steps.
  for (int I = 0; I < 200; I++) {
    ASSERT_NE(AppendText(&Text, u"%d,", I), nullptr);
  }
  std::u16string Expected;
  for (int I = 0; I < 200; I++) {
    for (char C : std::to_string(I) + ",") {
      Expected.push_back(char16_t(C));
    }
  }
  EXPECT_EQ(std::u16string(Text.Str), Expected);
  EXPECT_EQ(Text.Count, Expected.size());
  // Count leaves out the NUL and is in characters, while Capacity is in bytes: 690 characters need
  // at least 691 * 2 = 1382.
  EXPECT_GE(Text.Capacity, (Text.Count + 1) * sizeof(CHAR16));
  // One block is left after all the growing, so each replaced buffer was given back.
  EXPECT_EQ(Pool.Outstanding(), 1u);
  FreePool(Text.Str);

  POOL_TEXT Failing = {};
  Pool.FailAllocation(1);
  EXPECT_EQ(AppendText(&Failing, u"abc"), nullptr);
  EXPECT_TRUE(Failing.Failed);
  // The failure stays recorded in the text, so later appends are refused too. A caller can make a
  // series of appends and check once at the end, without getting a text that has a piece missing.
  EXPECT_EQ(AppendText(&Failing, u"def"), nullptr);
  EXPECT_EQ(Failing.Str, nullptr);
}

}  // namespace

namespace {

// Random paths made of nodes of every known and some unknown kinds with
// random lengths and contents, each in a heap block of exactly its size:
// the bounded conversion must never read outside it (the address sanitizer
// checks), never fail and never leak.
TEST_F(DevicePathText, RandomPathsStayInBounds) {
  // A fixed seed makes the same paths in every run, so a failure can be repeated. It must not be
  // 0, because the shifts and XORs below would then give 0 for ever.
  uint64_t Seed = 0x9E3779B97F4A7C15ull;
  auto Next = [&Seed]() {
    Seed ^= Seed << 13;
    Seed ^= Seed >> 7;
    Seed ^= Seed << 17;
    return Seed;
  };
  for (int Round = 0; Round < 20000; Round++) {
    Bytes Path;
    int Nodes = int(Next() % 5);
    for (int I = 0; I < Nodes; I++) {
      UINT8 Type = UINT8(Next() % 6);
      // About one node in eight is of the end type. Its subtype stays below 30, so it can end an
      // instance but never the whole path, whose subtype is 0xFF. Only a bad length or the bound
      // stops these walks.
      if (Next() % 8 == 0) {
        Type = END_DEVICE_PATH_TYPE;
      }
      UINT8 SubType = UINT8(Next() % 30);
      UINTN Length = Next() % 64;
      // The length may be 0 to 3, less than the header that is written anyway. In about one node
      // of sixteen the high byte is random too, so the node claims up to 65343 bytes while it has
      // at most 63.
      Bytes Node = {Type, SubType, UINT8(Length), UINT8(Next() % 16 == 0 ? Next() : 0)};
      for (UINTN B = 4; B < Length; B++) {
        // At least a quarter of the bytes are zero, so that strings end early or are empty as well
        // as running to the end of their node.
        Node.push_back(UINT8(Next() % 4 == 0 ? 0 : Next()));
      }
      Path.insert(Path.end(), Node.begin(), Node.end());
    }
    // Cuts at any point, both ends included, so the last node may lose part of its data or of its
    // header.
    UINTN Cut = Path.empty() ? 0 : Next() % (Path.size() + 1);
    Path.resize(Cut);
    // An empty vector may hand out a null pointer, and a null path is not expected to give a text.
    if (Path.empty()) {
      continue;
    }
    std::vector<UINT8> Exact(Path);
    CHAR16 *Text = DevicePathToTextWithin(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Exact.data()), Exact.size(), Next() & 1, Next() & 1);
    // However damaged the path is, the result is a text, if only an empty one; null is kept for a
    // null path or an exhausted pool.
    ASSERT_NE(Text, nullptr);
    FreePool(Text);
  }
}

}  // namespace
