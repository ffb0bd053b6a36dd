// Device path to text. Each node is copied to an aligned buffer with a few
// zero bytes after it, so that converters read packed fields directly and
// every string inside a node ends at the node's end at the latest. A node
// shorter than the record its converter reads is printed generically.
#include "lib/print/DevicePathToText.h"

#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/print/PrintLib.h"
#include "lib/uefi/Guid/DevicePathGuids.h"

namespace {

// Converts one node (an aligned, writable copy of Length bytes followed
// by mNodeTail zero bytes).
using DEVICE_PATH_TO_TEXT = VOID (*)(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// One row of mToTextTable. FindConverter matches Type and SubType, then compares the node's length
// with MinLength before it hands out Function, so a converter may read that many bytes without a
// check of its own.
struct DEVICE_PATH_TO_TEXT_ENTRY {
  UINT8 Type;
  UINT8 SubType;
  UINT16 MinLength;  // bytes the converter reads
  DEVICE_PATH_TO_TEXT Function;
};

// NodeUnicodeString writes a two-byte terminator that can start right at the node's end, and
// NodeString relies on a zero byte after an unterminated string, so the tail must not shrink below
// two bytes.
constexpr UINTN mNodeTail = 4;
// Nodes up to this size are copied to a stack buffer in DevicePathToTextWithin; a node of 257
// bytes or more costs a pool allocation.
constexpr UINTN mLocalNodeBytes = 256;

// Views the node copy as a packed record. There is no length check here: the caller relies on
// MinLength from the table, or compares Length itself before it asks for a larger record.
template <typename T>
const T *As(const VOID *Node) {
  return static_cast<const T *>(Node);
}

// Bytes as upper-case hexadecimal pairs, appended in chunks.
VOID AppendHexBytes(POOL_TEXT *Text, const UINT8 *Bytes, UINTN Count) {
  // Two digits a byte plus the terminator fit in Chunk, so 40 bytes become two appends, one of 32
  // bytes and one of 8. A Count of zero appends nothing.
  constexpr UINTN ChunkBytes = 32;
  CHAR16 Chunk[2 * ChunkBytes + 1];
  while (Count != 0) {
    UINTN Run = Min(Count, ChunkBytes);
    for (UINTN Index = 0; Index < Run; Index++) {
      // The high four bits come first, so the byte 0xA7 gives "A7".
      Chunk[2 * Index] = u"0123456789ABCDEF"[Bytes[Index] >> 4];
      Chunk[2 * Index + 1] = u"0123456789ABCDEF"[Bytes[Index] & 0xF];
    }
    // The terminator goes after the digits of this run, since a last run shorter than ChunkBytes
    // would otherwise show digits left from the run before.
    Chunk[2 * Run] = 0;
    AppendText(Text, u"%s", Chunk);
    Bytes += Run;
    Count -= Run;
  }
}

// The NUL-terminated ASCII string at Offset inside the node, and the offset
// after it. Past the node's end the string is empty.
const CHAR8 *NodeString(const VOID *Node, UINTN Length, UINTN *Offset) {
  // After an unterminated string Offset stands at Length + 1, one past the end, so the test is
  // "greater or equal" and later calls keep giving empty strings.
  if (*Offset >= Length) {
    return "";
  }
  const CHAR8 *String = static_cast<const CHAR8 *>(Node) + *Offset;
  UINTN Size = 0;
  // The bound is tested before the byte is read. The offset then moves past the string and its
  // terminator: "AB" at offset 16 leaves 19, which is where the next string starts.
  while (*Offset + Size < Length && String[Size] != 0) {
    Size++;
  }
  *Offset += Size + 1;
  return String;
}

// Ends the UTF-16 text that starts at Offset at the last whole character
// inside the node.
const CHAR16 *NodeUnicodeString(VOID *Node, UINTN Length, UINTN Offset) {
  UINT8 *Bytes = static_cast<UINT8 *>(Node);
  // Offset must not exceed Length or the subtraction wraps; the table's MinLength values ensure
  // that for both callers. With Length 9 and Offset 4 the five text bytes round down to four and
  // End is 8, so the odd last byte is dropped. With Length 10, End is 10 and the terminator falls
  // in the zero tail.
  UINTN End = Offset + ((Length - Offset) & ~UINTN(1));
  Bytes[End] = 0;
  Bytes[End + 1] = 0;
  return reinterpret_cast<const CHAR16 *>(Bytes + Offset);
}

// Names for IP protocol numbers. A null result tells AppendProtocol to print the number instead.
const CHAR16 *ProtocolName(UINT16 Protocol) {
  switch (Protocol) {
    case 6:
      return u"TCP";
    case 17:
      return u"UDP";
    default:
      return nullptr;
  }
}

// Protocol 17 gives "UDP", while protocol 1 has no name here and gives "0x1".
VOID AppendProtocol(POOL_TEXT *Text, UINT16 Protocol) {
  const CHAR16 *Name = ProtocolName(Protocol);
  if (Name != nullptr) {
    AppendText(Text, u"%s", Name);
  } else {
    AppendText(Text, u"0x%x", Protocol);
  }
}

// Prints the four address bytes in stored order, which is network order, so the text is the usual
// dotted form.
VOID AppendIpv4(POOL_TEXT *Text, const EFI_IPv4_ADDRESS &Address) {
  AppendText(Text, u"%d.%d.%d.%d", Address.Addr[0], Address.Addr[1], Address.Addr[2], Address.Addr[3]);
}

// Prints all eight groups with their leading zeros and does not shorten runs of zeros to "::", so
// the text has a fixed length of 39 characters.
VOID AppendIpv6(POOL_TEXT *Text, const EFI_IPv6_ADDRESS &Address) {
  const UINT8 *A = Address.Addr;
  AppendText(Text, u"%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", A[0], A[1], A[2], A[3], A[4], A[5], A[6],
             A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14], A[15]);
}

// Compressed EISA id as "PNP0A03".
VOID EisaIdText(CHAR16 (&Buffer)[8], UINT32 Id) {
  // The low 16 bits pack three letters of five bits each, with 1 standing for 'A'; the high 16
  // bits are the product number. For 0x0A0341D0 the letters are 16, 14 and 16, "PNP", followed by
  // "0A03". An id of 0 gives "@@@0000", because 0 lands on the character before 'A'. Seven
  // characters and the terminator fill the buffer exactly.
  PrintUnicode(Buffer, sizeof(Buffer), u"%c%c%c%04X", ((Id >> 10) & 0x1F) + 'A' - 1, ((Id >> 5) & 0x1F) + 'A' - 1, (Id & 0x1F) + 'A' - 1,
               Id >> 16);
}

// The four topology fields of a SAS node: device kind, location,
// connection and drive bay.
VOID AppendSasTopology(POOL_TEXT *Text, UINT16 Topology) {
  // The mask covers the low four bits and bit 7. Bits 4 to 6 and the high byte do not count here,
  // so a value with nothing but those set still prints as no topology.
  if ((Topology & 0x8F) == 0) {
    AppendText(Text, u"NoTopology,0,0,0");
  } else if ((Topology & 0x0F) > 2 || (Topology & 0x80) != 0) {
    // A low nibble above 2, or bit 7, has no named form, so the raw value takes the first place
    // and zeros keep the number of fields at four.
    AppendText(Text, u"0x%x,0,0,0", Topology);
  } else {
    // Bits 4, 5 and 6 choose the three words. This piece ends in a comma because the drive bay is
    // appended separately below.
    AppendText(Text, u"%s,%s,%s,", (Topology & 0x10) != 0 ? u"SATA" : u"SAS", (Topology & 0x20) != 0 ? u"External" : u"Internal",
               (Topology & 0x40) != 0 ? u"Expanded" : u"Direct");
    // The low nibble is 1 or 2 here. With 1 the bay is printed as 0 and the high byte is ignored.
    if ((Topology & 0x0F) == 1) {
      AppendText(Text, u"0");
    } else {
      // The high byte counts bays from zero and the text counts from one: 0x0312 prints
      // "SATA,Internal,Direct,0x4".
      AppendText(Text, u"0x%x", (Topology >> 8) + 1);
    }
  }
}

// ---- Hardware -------------------------------------------------------------

VOID PciToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const PCI_DEVICE_PATH *Pci = As<PCI_DEVICE_PATH>(Node);
  // The text gives the device before the function, the reverse of their order in the packed
  // record.
  AppendText(Text, u"Pci(0x%x,0x%x)", Pci->Device, Pci->Function);
}

VOID PcCardToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  AppendText(Text, u"PcCard(0x%x)", As<PCCARD_DEVICE_PATH>(Node)->FunctionNumber);
}

VOID MemMapToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const MEMMAP_DEVICE_PATH *MemMap = As<MEMMAP_DEVICE_PATH>(Node);
  // The addresses are 64-bit and need %lx, while the memory type is 32-bit and takes %x. The
  // format has to match the width of each argument, as nothing converts them on the way.
  AppendText(Text, u"MemoryMapped(0x%x,0x%lx,0x%lx)", MemMap->MemoryType, MemMap->StartingAddress, MemMap->EndingAddress);
}

VOID ControllerToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  AppendText(Text, u"Ctrl(0x%x)", As<CONTROLLER_DEVICE_PATH>(Node)->ControllerNumber);
}

VOID BmcToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const BMC_DEVICE_PATH *Bmc = As<BMC_DEVICE_PATH>(Node);
  // BaseAddress follows a four-byte header and a one-byte type, so it is misaligned even in the
  // aligned copy and has to be read with the unaligned helper.
  AppendText(Text, u"BMC(0x%x,0x%lx)", Bmc->InterfaceType, ReadUnaligned64(Bmc->BaseAddress));
}

// Messaging vendor nodes that are printed by name alone.
struct VENDOR_SHORTCUT {
  const EFI_GUID *Guid;
  const CHAR16 *Text;
};
// VendorToText compares the GUID contents with each row in order and stops at the first match.
// UART flow control and SAS are not listed, because their text also needs fields that follow the
// GUID.
constexpr VENDOR_SHORTCUT mVendorShortcuts[] = {
    {&gEfiPcAnsiGuid, u"VenPcAnsi()"},   {&gEfiVT100Guid, u"VenVt100()"},
    {&gEfiVT100PlusGuid, u"VenVt100Plus()"}, {&gEfiVTUTF8Guid, u"VenUtf8()"},
    {&gEfiDebugPortDevicePathGuid, u"DebugPort()"},
};

// Hardware, messaging and media vendor nodes; messaging vendor nodes of a
// few well-known GUIDs have short names of their own.
VOID VendorToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const VENDOR_DEVICE_PATH *Vendor = As<VENDOR_DEVICE_PATH>(Node);
  // The table sends hardware, messaging and media nodes here, so the "?" stays just for a type
  // that is not among those three.
  const CHAR16 *Kind = u"?";
  switch (Vendor->Header.Type) {
    case HARDWARE_DEVICE_PATH:
      Kind = u"Hw";
      break;
    case MESSAGING_DEVICE_PATH:
      Kind = u"Msg";
      break;
    case MEDIA_DEVICE_PATH:
      Kind = u"Media";
      break;
    default:
      break;
  }
  // Without AllowShortcuts even a well-known GUID is printed in the full VenMsg form, with its
  // GUID and data.
  if (Vendor->Header.Type == MESSAGING_DEVICE_PATH && AllowShortcuts) {
    const EFI_GUID *Guid = &Vendor->Guid;
    for (const VENDOR_SHORTCUT &Shortcut : mVendorShortcuts) {
      if (CompareGuid(Guid, Shortcut.Guid)) {
        // The name stands for the whole node; bytes that follow the GUID are not shown in this
        // form.
        AppendText(Text, u"%s", Shortcut.Text);
        return;
      }
    }
    // The table guarantees the length of a plain vendor node and no more, so the larger record is
    // checked here. A flow control node that is too short falls through to the VenMsg form.
    if (CompareGuid(Guid, &gEfiUartDevicePathGuid) && Length >= sizeof(UART_FLOW_CONTROL_DEVICE_PATH)) {
      // A map with both or undefined bits set has no name and falls
      // through to the vendor form, which shows the raw value.
      UINT32 Map = As<UART_FLOW_CONTROL_DEVICE_PATH>(Node)->FlowControlMap;
      const CHAR16 *Flow = Map == 0 ? u"None" : Map == UART_FLOW_CONTROL_HARDWARE ? u"Hardware" : Map == UART_FLOW_CONTROL_XON_XOFF ? u"XonXoff" : nullptr;
      if (Flow != nullptr) {
        AppendText(Text, u"UartFlowCtrl(%s)", Flow);
        return;
      }
    }
    // As with flow control, the fields after the GUID may be read only once the length covers the
    // whole SAS record.
    if (CompareGuid(Guid, &gEfiSasDevicePathGuid) && Length >= sizeof(SAS_DEVICE_PATH)) {
      const SAS_DEVICE_PATH *Sas = As<SAS_DEVICE_PATH>(Node);
      AppendText(Text, u"SAS(0x%lx,0x%lx,0x%x,", Sas->SasAddress, Sas->Lun, Sas->RelativeTargetPort);
      // The topology text brings its own commas but no leading or trailing one, so the pieces
      // around it supply those.
      AppendSasTopology(Text, Sas->DeviceTopology);
      AppendText(Text, u",0x%x)", Sas->Reserved);
      return;
    }
  }
  AppendText(Text, u"Ven%s(%g", Kind, &Vendor->Guid);
  // The comma is written just when data follows, so a bare vendor node reads "VenHw(guid)" and one
  // with the bytes 01 02 reads "VenHw(guid,0102)".
  if (Length > sizeof(VENDOR_DEVICE_PATH)) {
    AppendText(Text, u",");
    AppendHexBytes(Text, static_cast<const UINT8 *>(Node) + sizeof(VENDOR_DEVICE_PATH), Length - sizeof(VENDOR_DEVICE_PATH));
  }
  AppendText(Text, u")");
}

// ---- ACPI -----------------------------------------------------------------

VOID AcpiToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const ACPI_HID_DEVICE_PATH *Acpi = As<ACPI_HID_DEVICE_PATH>(Node);
  UINT32 Hid = Acpi->HID;
  UINT32 Uid = Acpi->UID;
  // The low half of the id packs the vendor letters. When they are not "PNP", the product numbers
  // below would mean something else, so the whole id is printed raw.
  if ((Hid & 0xFFFF) != PNP_EISA_ID_CONST) {
    AppendText(Text, u"Acpi(0x%08x,0x%x)", Hid, Uid);
    return;
  }
  // The high half is the product number: HID 0x0A0341D0 gives 0x0A03 and prints as PciRoot. These
  // names do not depend on AllowShortcuts.
  switch (EISA_ID_TO_NUM(Hid)) {
    case 0x0A03:
      AppendText(Text, u"PciRoot(0x%x)", Uid);
      break;
    case 0x0A08:
      AppendText(Text, u"PcieRoot(0x%x)", Uid);
      break;
    case 0x0604:
      AppendText(Text, u"Floppy(0x%x)", Uid);
      break;
    case 0x0301:
      AppendText(Text, u"Keyboard(0x%x)", Uid);
      break;
    case 0x0501:
      AppendText(Text, u"Serial(0x%x)", Uid);
      break;
    case 0x0401:
      AppendText(Text, u"ParallelPort(0x%x)", Uid);
      break;
    default:
      // A PNP number without a name keeps four digits, so 0x0100 prints as "PNP0100".
      AppendText(Text, u"Acpi(PNP%04x,0x%x)", EISA_ID_TO_NUM(Hid), Uid);
      break;
  }
}

VOID AcpiExToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const ACPI_EXTENDED_HID_DEVICE_PATH *AcpiEx = As<ACPI_EXTENDED_HID_DEVICE_PATH>(Node);
  // Three strings follow the fixed record in the order HID, UID, CID. Each NodeString call moves
  // Offset to the next one, so the calls must stay in this order although the text prints CID
  // before UID. Strings missing from a short node come out empty.
  UINTN Offset = sizeof(ACPI_EXTENDED_HID_DEVICE_PATH);
  const CHAR8 *HidStr = NodeString(Node, Length, &Offset);
  const CHAR8 *UidStr = NodeString(Node, Length, &Offset);
  const CHAR8 *CidStr = NodeString(Node, Length, &Offset);
  CHAR16 HidText[8];
  CHAR16 CidText[8];
  EisaIdText(HidText, AcpiEx->HID);
  EisaIdText(CidText, AcpiEx->CID);

  // With no HID or CID string and a zero UID number, what remains is the two numeric ids and the
  // UID string, which is the AcpiExp form. This test comes first, so the form is used whatever
  // AllowShortcuts says.
  if (*HidStr == 0 && *CidStr == 0 && AcpiEx->UID == 0) {
    AppendText(Text, u"AcpiExp(%s,%s,%a)", HidText, CidText, UidStr);
    return;
  }
  if (!AllowShortcuts) {
    // The full form shows the three numbers and then the three strings, including those that are
    // zero or empty.
    AppendText(Text, u"AcpiEx(%s,%s,0x%x,%a,%a,%a)", HidText, CidText, AcpiEx->UID, HidStr, CidStr, UidStr);
    return;
  }
  // Short form: each id as its number, or as its string when the number is 0.
  if (AcpiEx->HID == 0) {
    AppendText(Text, u"AcpiEx(%a,", HidStr);
  } else {
    AppendText(Text, u"AcpiEx(%s,", HidText);
  }
  // HID, CID and UID are each decided on their own, so one node can mix a numeric HID with a
  // string CID.
  if (AcpiEx->CID == 0) {
    AppendText(Text, u"%a,", CidStr);
  } else {
    AppendText(Text, u"%s,", CidText);
  }
  if (AcpiEx->UID == 0) {
    AppendText(Text, u"%a)", UidStr);
  } else {
    AppendText(Text, u"0x%x)", AcpiEx->UID);
  }
}

VOID AcpiAdrToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Node);
  AppendText(Text, u"AcpiAdr(0x%x", As<ACPI_ADR_DEVICE_PATH>(Node)->ADR);
  // More 32-bit addresses may follow the one in the record. A 16-byte node has its first at offset
  // 4 and two more at 8 and 12. One to three leftover bytes do not make an address and are not
  // printed.
  for (UINTN Offset = sizeof(ACPI_ADR_DEVICE_PATH); Offset + sizeof(UINT32) <= Length; Offset += sizeof(UINT32)) {
    AppendText(Text, u",0x%x", ReadUnaligned32(Bytes + Offset));
  }
  AppendText(Text, u")");
}

// ---- Messaging --------------------------------------------------------------

VOID AtapiToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const ATAPI_DEVICE_PATH *Atapi = As<ATAPI_DEVICE_PATH>(Node);
  // The display form keeps just the logical unit; channel and drive position appear in the full
  // form, as in "Ata(Primary,Master,0x0)".
  if (DisplayOnly) {
    AppendText(Text, u"Ata(0x%x)", Atapi->Lun);
  } else {
    AppendText(Text, u"Ata(%s,%s,0x%x)", Atapi->PrimarySecondary != 0 ? u"Secondary" : u"Primary", Atapi->SlaveMaster != 0 ? u"Slave" : u"Master",
               Atapi->Lun);
  }
}

VOID ScsiToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const SCSI_DEVICE_PATH *Scsi = As<SCSI_DEVICE_PATH>(Node);
  AppendText(Text, u"Scsi(0x%x,0x%x)", Scsi->Pun, Scsi->Lun);
}

VOID FibreToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const FIBRECHANNEL_DEVICE_PATH *Fibre = As<FIBRECHANNEL_DEVICE_PATH>(Node);
  AppendText(Text, u"Fibre(0x%lx,0x%lx)", Fibre->WWN, Fibre->Lun);
}

VOID FibreExToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const FIBRECHANNELEX_DEVICE_PATH *FibreEx = As<FIBRECHANNELEX_DEVICE_PATH>(Node);
  AppendText(Text, u"FibreEx(0x");
  // WWN and Lun are byte arrays in this record, so they are shown in stored order with all leading
  // zeros, 16 digits for eight bytes. FibreToText prints 64-bit integers instead, and the two
  // forms are not interchangeable.
  AppendHexBytes(Text, FibreEx->WWN, sizeof(FibreEx->WWN));
  AppendText(Text, u",0x");
  AppendHexBytes(Text, FibreEx->Lun, sizeof(FibreEx->Lun));
  AppendText(Text, u")");
}

VOID SasExToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const SASEX_DEVICE_PATH *SasEx = As<SASEX_DEVICE_PATH>(Node);
  AppendText(Text, u"SasEx(0x");
  // Address and unit are byte arrays shown in stored order, whereas the vendor form of SAS in
  // VendorToText prints them as 64-bit numbers. Both share AppendSasTopology.
  AppendHexBytes(Text, SasEx->SasAddress, sizeof(SasEx->SasAddress));
  AppendText(Text, u",0x");
  AppendHexBytes(Text, SasEx->Lun, sizeof(SasEx->Lun));
  AppendText(Text, u",0x%x,", SasEx->RelativeTargetPort);
  AppendSasTopology(Text, SasEx->DeviceTopology);
  AppendText(Text, u")");
}

VOID NvmeToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const NVME_NAMESPACE_DEVICE_PATH *Nvme = As<NVME_NAMESPACE_DEVICE_PATH>(Node);
  // The identifier is a 64-bit field but its text goes byte by byte from the last stored byte to
  // the first: stored bytes 01 to 08 print as "08-07-06-05-04-03-02-01".
  const UINT8 *Eui = reinterpret_cast<const UINT8 *>(&Nvme->NamespaceUuid);
  AppendText(Text, u"NVMe(0x%x,%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x)", Nvme->NamespaceId, Eui[7], Eui[6], Eui[5], Eui[4], Eui[3], Eui[2], Eui[1],
             Eui[0]);
}

VOID UfsToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const UFS_DEVICE_PATH *Ufs = As<UFS_DEVICE_PATH>(Node);
  AppendText(Text, u"UFS(0x%x,0x%x)", Ufs->Pun, Ufs->Lun);
}

VOID SdToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  AppendText(Text, u"SD(0x%x)", As<SD_DEVICE_PATH>(Node)->SlotNumber);
}

VOID F1394ToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  // The GUID here is a 64-bit number, not a 16-byte GUID, and is padded to 16 digits without a 0x
  // prefix.
  AppendText(Text, u"I1394(%016lx)", As<F1394_DEVICE_PATH>(Node)->Guid);
}

VOID UsbToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const USB_DEVICE_PATH *Usb = As<USB_DEVICE_PATH>(Node);
  AppendText(Text, u"USB(0x%x,0x%x)", Usb->ParentPortNumber, Usb->InterfaceNumber);
}

VOID UsbWwidToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const USB_WWID_DEVICE_PATH *Wwid = As<USB_WWID_DEVICE_PATH>(Node);
  // The serial number fills the rest of the node and need not be terminated there, so this call
  // writes a terminator into the copy. A node with no serial prints an empty pair of quotes.
  const CHAR16 *Serial = NodeUnicodeString(Node, Length, sizeof(USB_WWID_DEVICE_PATH));
  AppendText(Text, u"UsbWwid(0x%x,0x%x,0x%x,\"%s\")", Wwid->VendorId, Wwid->ProductId, Wwid->InterfaceNumber, Serial);
}

VOID LogicalUnitToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  AppendText(Text, u"Unit(0x%x)", As<DEVICE_LOGICAL_UNIT_DEVICE_PATH>(Node)->Lun);
}

struct USB_CLASS_NAME {
  UINT8 DeviceClass;
  const CHAR16 *Name;
};
// Classes whose number alone decides the name. Class 254 is absent because its name depends on the
// subclass as well; UsbClassToText handles it after this table.
constexpr USB_CLASS_NAME mUsbClassNames[] = {
    {1, u"UsbAudio"},         {2, u"UsbCDCControl"}, {3, u"UsbHID"},       {6, u"UsbImage"},     {7, u"UsbPrinter"},     {8, u"UsbMassStorage"},
    {9, u"UsbHub"},           {10, u"UsbCDCData"},   {11, u"UsbSmartCard"}, {14, u"UsbVideo"},   {220, u"UsbDiagnostic"}, {224, u"UsbWireless"},
};

VOID UsbClassToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const USB_CLASS_DEVICE_PATH *Usb = As<USB_CLASS_DEVICE_PATH>(Node);
  for (const USB_CLASS_NAME &Class : mUsbClassNames) {
    if (Class.DeviceClass == Usb->DeviceClass) {
      // The name already implies the class, so the class number is left out and four values
      // remain.
      AppendText(Text, u"%s(0x%x,0x%x,0x%x,0x%x)", Class.Name, Usb->VendorId, Usb->ProductId, Usb->DeviceSubClass, Usb->DeviceProtocol);
      return;
    }
  }
  // For class 254 the subclass picks the name, so subclass and class both drop out of the text and
  // three values remain. A subclass other than 1, 2 or 3 goes on to the general form below.
  if (Usb->DeviceClass == 254) {
    const CHAR16 *Name = nullptr;
    switch (Usb->DeviceSubClass) {
      case 1:
        Name = u"UsbDeviceFirmwareUpdate";
        break;
      case 2:
        Name = u"UsbIrdaBridge";
        break;
      case 3:
        Name = u"UsbTestAndMeasurement";
        break;
      default:
        break;
    }
    if (Name != nullptr) {
      AppendText(Text, u"%s(0x%x,0x%x,0x%x)", Name, Usb->VendorId, Usb->ProductId, Usb->DeviceProtocol);
      return;
    }
  }
  // The general form has no name to imply anything, so it prints all five numbers.
  AppendText(Text, u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", Usb->VendorId, Usb->ProductId, Usb->DeviceClass, Usb->DeviceSubClass, Usb->DeviceProtocol);
}

VOID SataToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const SATA_DEVICE_PATH *Sata = As<SATA_DEVICE_PATH>(Node);
  AppendText(Text, u"Sata(0x%x,0x%x,0x%x)", Sata->HBAPortNumber, Sata->PortMultiplierPortNumber, Sata->Lun);
}

VOID I2oToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  AppendText(Text, u"I2O(0x%x)", As<I2O_DEVICE_PATH>(Node)->Tid);
}

VOID MacAddrToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const MAC_ADDR_DEVICE_PATH *Mac = As<MAC_ADDR_DEVICE_PATH>(Node);
  // Ethernet (interface types 0 and 1) uses 6 of the 32 address bytes.
  UINTN Size = Mac->IfType == 0 || Mac->IfType == 1 ? 6 : sizeof(Mac->MacAddress);
  AppendText(Text, u"MAC(");
  // An Ethernet address gives 12 digits; for another interface type the whole field is printed, 64
  // digits, as nothing here tells how many of its bytes are in use.
  AppendHexBytes(Text, Mac->MacAddress.Addr, Size);
  AppendText(Text, u",0x%x)", Mac->IfType);
}

VOID Ipv4ToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const IPv4_DEVICE_PATH *Ip = As<IPv4_DEVICE_PATH>(Node);
  AppendText(Text, u"IPv4(");
  AppendIpv4(Text, Ip->RemoteIpAddress);
  // The display form stops after the remote address; the rest describes how the connection is set
  // up.
  if (!DisplayOnly) {
    AppendText(Text, u",");
    AppendProtocol(Text, Ip->Protocol);
    AppendText(Text, u",%s,", Ip->StaticIpAddress ? u"Static" : u"DHCP");
    AppendIpv4(Text, Ip->LocalIpAddress);
    // The table lets the older, shorter layout through, so gateway and mask may be read only when
    // the node holds the full record: 19 bytes end after StaticIpAddress, 27 bytes include both
    // addresses.
    if (Length >= sizeof(IPv4_DEVICE_PATH)) {
      AppendText(Text, u",");
      AppendIpv4(Text, Ip->GatewayIpAddress);
      AppendText(Text, u",");
      AppendIpv4(Text, Ip->SubnetMask);
    }
  }
  AppendText(Text, u")");
}

VOID Ipv6ToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const IPv6_DEVICE_PATH *Ip = As<IPv6_DEVICE_PATH>(Node);
  AppendText(Text, u"IPv6(");
  AppendIpv6(Text, Ip->RemoteIpAddress);
  if (!DisplayOnly) {
    AppendText(Text, u",");
    AppendProtocol(Text, Ip->Protocol);
    // An origin without a name is printed as a number, so the field keeps its place between the
    // protocol and the local address.
    switch (Ip->IpAddressOrigin) {
      case 0:
        AppendText(Text, u",Static,");
        break;
      case 1:
        AppendText(Text, u",StatelessAutoConfigure,");
        break;
      case 2:
        AppendText(Text, u",StatefulAutoConfigure,");
        break;
      default:
        AppendText(Text, u",0x%x,", Ip->IpAddressOrigin);
        break;
    }
    AppendIpv6(Text, Ip->LocalIpAddress);
  }
  AppendText(Text, u")");
}

VOID InfinibandToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const INFINIBAND_DEVICE_PATH *Ib = As<INFINIBAND_DEVICE_PATH>(Node);
  // PortGid is a 16-byte array that decays to a pointer, which lets %g print it in GUID form.
  AppendText(Text, u"Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)", Ib->ResourceFlags, Ib->PortGid, Ib->ServiceId, Ib->TargetPortId, Ib->DeviceId);
}

VOID UartToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const UART_DEVICE_PATH *Uart = As<UART_DEVICE_PATH>(Node);
  // Zero in the baud rate or the data bits stands for the default and is printed as a word, so it
  // cannot be taken for a real setting.
  if (Uart->BaudRate == 0) {
    AppendText(Text, u"Uart(DEFAULT,");
  } else {
    AppendText(Text, u"Uart(%ld,", Uart->BaudRate);
  }
  if (Uart->DataBits == 0) {
    AppendText(Text, u"DEFAULT,");
  } else {
    AppendText(Text, u"%d,", Uart->DataBits);
  }
  // Parity is the index into the letters: 0 gives D, 1 gives N, 2 gives E. The test against 5
  // keeps the index inside the string, and larger values print x.
  AppendText(Text, u"%c,", Uart->Parity <= 5 ? u"DNEOMS"[Uart->Parity] : u'x');
  // Each ending carries the closing parenthesis. A node for 115200 baud, 8 data bits, parity 1 and
  // stop bits 1 reads "Uart(115200,8,N,1)".
  static constexpr const CHAR16 *StopBits[] = {u"D)", u"1)", u"1.5)", u"2)"};
  AppendText(Text, u"%s", Uart->StopBits < ArrayCount(StopBits) ? StopBits[Uart->StopBits] : u"x)");
}

VOID IscsiToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const ISCSI_DEVICE_PATH *Iscsi = As<ISCSI_DEVICE_PATH>(Node);
  UINTN Offset = sizeof(ISCSI_DEVICE_PATH);
  // The target name starts right after the fixed record and ends at its terminator or at the
  // node's end.
  const CHAR8 *TargetName = NodeString(Node, Length, &Offset);
  UINT16 Options = Iscsi->LoginOption;
  const CHAR16 *Authentication;
  // Bits 10 to 12 select the authentication. All clear means two-way CHAP, bit 11 alone means
  // none, bit 12 alone means one-way CHAP. Other mixtures, such as 0x1800, print as reserved.
  switch (Options & 0x1C00) {
    case 0x0000:
      Authentication = u"CHAP_BI";
      break;
    case 0x0800:
      Authentication = u"None";
      break;
    case 0x1000:
      Authentication = u"CHAP_UNI";
      break;
    default:
      Authentication = u"reserved";
      break;
  }
  AppendText(Text, u"iSCSI(%a,0x%x,0x%lx,", TargetName, Iscsi->TargetPortalGroupTag, Iscsi->Lun);
  // Bit 1 is the first digest and bit 3 the second. Options 0x0802 with protocol 0 therefore print
  // "CRC32C,None,None,TCP".
  AppendText(Text, u"%s,%s,%s,%s)", (Options & 0x0002) != 0 ? u"CRC32C" : u"None", (Options & 0x0008) != 0 ? u"CRC32C" : u"None", Authentication,
             Iscsi->NetworkProtocol == 0 ? u"TCP" : u"reserved");
}

VOID VlanToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  AppendText(Text, u"Vlan(%d)", As<VLAN_DEVICE_PATH>(Node)->VlanId);
}

VOID UriToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  UINTN Offset = sizeof(URI_DEVICE_PATH);
  // The URI is whatever follows the node header, so a node with nothing after it prints "Uri()".
  AppendText(Text, u"Uri(%a)", NodeString(Node, Length, &Offset));
}

VOID BluetoothToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const UINT8 *A = As<BLUETOOTH_DEVICE_PATH>(Node)->BDAddr;
  // The address is stored lowest byte first, so it is printed from the last byte to the first to
  // give the usual reading order.
  AppendText(Text, u"Bluetooth(%02x%02x%02x%02x%02x%02x)", A[5], A[4], A[3], A[2], A[1], A[0]);
}

VOID WifiToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const WIFI_DEVICE_PATH *Wifi = As<WIFI_DEVICE_PATH>(Node);
  // A name that fills the whole field has no terminator, and printing it in place would run on
  // into what follows the field. The copy has one byte more for a terminator.
  CHAR8 Ssid[sizeof(Wifi->SSId) + 1];
  CopyMem(Ssid, Wifi->SSId, sizeof(Wifi->SSId));
  Ssid[sizeof(Wifi->SSId)] = 0;
  AppendText(Text, u"Wi-Fi(%a)", Ssid);
}

// ---- Media ------------------------------------------------------------------

VOID HardDriveToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const HARDDRIVE_DEVICE_PATH *Hd = As<HARDDRIVE_DEVICE_PATH>(Node);
  // The signature field is 16 bytes and its meaning depends on the type: an MBR disk uses the
  // first four as a number, a GPT partition uses all of them as a GUID. Each case leaves the text
  // open after a comma so that the start and size below can complete it.
  switch (Hd->SignatureType) {
    case SIGNATURE_TYPE_MBR:
      AppendText(Text, u"HD(%d,%s,0x%08x,", Hd->PartitionNumber, u"MBR", ReadUnaligned32(Hd->Signature));
      break;
    case SIGNATURE_TYPE_GUID:
      AppendText(Text, u"HD(%d,%s,%g,", Hd->PartitionNumber, u"GPT", Hd->Signature);
      break;
    default:
      // With an unknown signature type the bytes cannot be interpreted, so the type number is
      // shown and a 0 holds the signature's place.
      AppendText(Text, u"HD(%d,%d,0,", Hd->PartitionNumber, Hd->SignatureType);
      break;
  }
  AppendText(Text, u"0x%lx,0x%lx)", Hd->PartitionStart, Hd->PartitionSize);
}

VOID CdromToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const CDROM_DEVICE_PATH *Cd = As<CDROM_DEVICE_PATH>(Node);
  // The display form names the boot entry alone; the full form adds where the image lies on the
  // disc.
  if (DisplayOnly) {
    AppendText(Text, u"CDROM(0x%x)", Cd->BootEntry);
  } else {
    AppendText(Text, u"CDROM(0x%x,0x%lx,0x%lx)", Cd->BootEntry, Cd->PartitionStart, Cd->PartitionSize);
  }
}

VOID MediaProtocolToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  AppendText(Text, u"Media(%g)", &As<MEDIA_PROTOCOL_DEVICE_PATH>(Node)->Protocol);
}

VOID FilePathToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  // A file path is printed bare, without a name or parentheses. It goes through "%s" and not as
  // the format itself, because a percent sign in a file name would otherwise be taken as a
  // directive.
  AppendText(Text, u"%s", NodeUnicodeString(Node, Length, SIZE_OF_FILEPATH_DEVICE_PATH));
}

VOID FvToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  AppendText(Text, u"Fv(%g)", &As<MEDIA_FW_VOL_DEVICE_PATH>(Node)->FvName);
}

VOID FvFileToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  AppendText(Text, u"FvFile(%g)", &As<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>(Node)->FvFileName);
}

VOID RelativeOffsetToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH *Range = As<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>(Node);
  AppendText(Text, u"Offset(0x%lx,0x%lx)", Range->StartingOffset, Range->EndingOffset);
}

VOID RamDiskToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const MEDIA_RAM_DISK_DEVICE_PATH *Disk = As<MEDIA_RAM_DISK_DEVICE_PATH>(Node);
  // The two addresses are not stored as plain 64-bit fields in the record, so they are assembled
  // with the unaligned reader.
  UINT64 Start = ReadUnaligned64(Disk->StartingAddr);
  UINT64 End = ReadUnaligned64(Disk->EndingAddr);
  // Two disk types have a name of their own and need no GUID in the text; other types are shown as
  // RamDisk with the GUID last.
  if (CompareGuid(&Disk->TypeGuid, &gEfiPersistentVirtualDiskGuid)) {
    AppendText(Text, u"PersistentVirtualDisk(0x%lx,0x%lx,%d)", Start, End, Disk->Instance);
  } else if (CompareGuid(&Disk->TypeGuid, &gEfiPersistentVirtualCdGuid)) {
    AppendText(Text, u"PersistentVirtualCD(0x%lx,0x%lx,%d)", Start, End, Disk->Instance);
  } else {
    AppendText(Text, u"RamDisk(0x%lx,0x%lx,%d,%g)", Start, End, Disk->Instance, &Disk->TypeGuid);
  }
}

// ---- BBS and end ------------------------------------------------------------

VOID BbsToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const BBS_BBS_DEVICE_PATH *Bbs = As<BBS_BBS_DEVICE_PATH>(Node);
  // The description begins at the String member, which is part of the declared record. Starting at
  // sizeof, as other converters do for trailing data, would skip its first character.
  UINTN Offset = OFFSET_OF(BBS_BBS_DEVICE_PATH, String);
  const CHAR8 *Description = NodeString(Node, Length, &Offset);
  static constexpr const CHAR16 *TypeNames[] = {nullptr, u"Floppy", u"HD", u"CDROM", u"PCMCIA", u"USB", u"Network"};
  // The range test must come before the lookup. Index 0 has no name, so types 0 and 7 and above
  // print as numbers, while type 5 prints "USB".
  if (Bbs->DeviceType < ArrayCount(TypeNames) && TypeNames[Bbs->DeviceType] != nullptr) {
    AppendText(Text, u"BBS(%s,%a", TypeNames[Bbs->DeviceType], Description);
  } else {
    AppendText(Text, u"BBS(0x%x,%a", Bbs->DeviceType, Description);
  }
  AppendText(Text, u")");
}

// The comma separates the instances of a multi-instance path. DevicePathToTextWithin recognises
// this converter by its address and adds no slash before the comma or after it.
VOID EndInstanceToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) { AppendText(Text, u","); }

// Any node without an entry of its own (or too short for its record).
VOID GenericToText(POOL_TEXT *Text, VOID *Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  static constexpr const CHAR16 *TypeNames[] = {nullptr, u"HardwarePath", u"AcpiPath", u"Msg", u"MediaPath", u"BbsPath"};
  const EFI_DEVICE_PATH_PROTOCOL *Header = As<EFI_DEVICE_PATH_PROTOCOL>(Node);
  // The type is the index into the names, so type 4 with subtype 9 starts "MediaPath(9". Type 0
  // and values past the table use the Path form, which also shows the type number.
  if (Header->Type < ArrayCount(TypeNames) && TypeNames[Header->Type] != nullptr) {
    AppendText(Text, u"%s(%d", TypeNames[Header->Type], Header->SubType);
  } else {
    AppendText(Text, u"Path(%d,%d", Header->Type, Header->SubType);
  }
  // Everything after the four-byte header is dumped as hexadecimal, so no content of an
  // unrecognised node is lost. A node that is just a header gets no comma.
  if (Length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    AppendText(Text, u",");
    AppendHexBytes(Text, static_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), Length - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
  AppendText(Text, u")");
}

// FindConverter scans these rows in order and decides on the first with the right type and
// subtype, so a second row for the same pair would never be used. MinLength has to cover all
// fields the converter reads without testing Length. The node that ends the entire path has no
// row, because the walk stops there before the lookup.
constexpr DEVICE_PATH_TO_TEXT_ENTRY mToTextTable[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), PciToText},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, sizeof(PCCARD_DEVICE_PATH), PcCardToText},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH), MemMapToText},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), VendorToText},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH), ControllerToText},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, sizeof(BMC_DEVICE_PATH), BmcToText},
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH), AcpiToText},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, sizeof(ACPI_EXTENDED_HID_DEVICE_PATH), AcpiExToText},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, sizeof(ACPI_ADR_DEVICE_PATH), AcpiAdrToText},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, sizeof(ATAPI_DEVICE_PATH), AtapiToText},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH), ScsiToText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, sizeof(FIBRECHANNEL_DEVICE_PATH), FibreToText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, sizeof(FIBRECHANNELEX_DEVICE_PATH), FibreExToText},
    {MESSAGING_DEVICE_PATH, MSG_SASEX_DP, sizeof(SASEX_DEVICE_PATH), SasExToText},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH), NvmeToText},
    {MESSAGING_DEVICE_PATH, MSG_UFS_DP, sizeof(UFS_DEVICE_PATH), UfsToText},
    {MESSAGING_DEVICE_PATH, MSG_SD_DP, sizeof(SD_DEVICE_PATH), SdToText},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, sizeof(F1394_DEVICE_PATH), F1394ToText},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH), UsbToText},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH), UsbWwidToText},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH), LogicalUnitToText},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH), UsbClassToText},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH), SataToText},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, sizeof(I2O_DEVICE_PATH), I2oToText},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH), MacAddrToText},
    // The older IPv4 layout ends after StaticIpAddress; the IPv6 form reads
    // up to IpAddressOrigin.
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, OFFSET_OF(IPv4_DEVICE_PATH, GatewayIpAddress), Ipv4ToText},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, OFFSET_OF(IPv6_DEVICE_PATH, PrefixLength), Ipv6ToText},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, sizeof(INFINIBAND_DEVICE_PATH), InfinibandToText},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH), UartToText},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), VendorToText},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, sizeof(ISCSI_DEVICE_PATH), IscsiToText},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH), VlanToText},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(URI_DEVICE_PATH), UriToText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, sizeof(BLUETOOTH_DEVICE_PATH), BluetoothToText},
    {MESSAGING_DEVICE_PATH, MSG_WIFI_DP, sizeof(WIFI_DEVICE_PATH), WifiToText},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH), HardDriveToText},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH), CdromToText},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), VendorToText},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof(MEDIA_PROTOCOL_DEVICE_PATH), MediaProtocolToText},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH, FilePathToText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH), FvToText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), FvFileToText},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), RelativeOffsetToText},
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH), RamDiskToText},
    {BBS_DEVICE_PATH, BBS_BBS_DP, OFFSET_OF(BBS_BBS_DEVICE_PATH, String), BbsToText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, EndInstanceToText},
};
// Adding or removing a row needs this number changed as well, which catches a row dropped or
// doubled by accident.
static_assert(ArrayCount(mToTextTable) == 46);

// A known node that is too short gets the same generic form as an unknown one. A Pci node of five
// bytes, one less than its record, prints as "HardwarePath(1," and the hexadecimal of its fifth
// byte.
DEVICE_PATH_TO_TEXT FindConverter(UINT8 Type, UINT8 SubType, UINTN Length) {
  for (const DEVICE_PATH_TO_TEXT_ENTRY &Entry : mToTextTable) {
    if (Entry.Type == Type && Entry.SubType == SubType) {
      return Length >= Entry.MinLength ? Entry.Function : GenericToText;
    }
  }
  return GenericToText;
}

// Frees the text and clears its sizes but leaves Failed as it is; AppendText sets that flag itself
// afterwards.
VOID ReleaseText(POOL_TEXT *Text) {
  FreePool(Text->Str);
  Text->Str = nullptr;
  Text->Count = 0;
  Text->Capacity = 0;
}

}  // namespace

// The first allocation of a text: 64 characters.
constexpr UINTN mTextStartBytes = 64 * sizeof(CHAR16);

// Formats one piece onto the end of the text and returns the start of the whole text, or null on
// failure. The buffer may move on a later append, so a returned pointer is good just until then.
// Count is in characters without the terminator, Capacity is in bytes.
CHAR16 *AppendText(POOL_TEXT *Text, const CHAR16 *Format, ...) {
  // A failure is lasting: later appends do nothing. That lets a converter issue a row of appends
  // unchecked while DevicePathToTextWithin tests Failed once at the end.
  if (Text == nullptr || Text->Failed) {
    return nullptr;
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  // The arguments are walked twice, first to measure and then to print. Measuring uses up its
  // list, so it works on a copy and leaves Marker fresh for the printing.
  VA_LIST Counting;
  VA_COPY(Counting, Marker);
  UINTN Length = PrintUnicodeLength(Format, Counting);
  VA_END(Counting);

  UINTN Needed = 0;
  UINTN Grown = 0;
  // Needed starts as characters, gains one for the terminator and ends as bytes: Count 10 and
  // Length 5 give 16 characters, 32 bytes. An overflow in one of the steps counts as a failure, so
  // a wrapped small size is never allocated.
  bool Fits = SafeAdd<UINTN>(Text->Count, Length, &Needed) && SafeAdd<UINTN>(Needed, 1, &Needed) && SafeMult<UINTN>(Needed, sizeof(CHAR16), &Needed);
  if (Fits && Text->Capacity < Needed) {
    // The capacity doubles (from 64 characters), so that a text built from
    // n pieces is moved O(log n) times in all; only the characters written
    // are moved, and nothing is zero-filled.
    Grown = Text->Capacity < mTextStartBytes ? mTextStartBytes : Text->Capacity;
    // Doubling goes on until the piece fits: from 128 bytes with 300 needed it passes 256 and
    // stops at 512. The multiplication is checked too, which ends the loop when the size can no
    // longer grow.
    while (Fits && Grown < Needed) {
      Fits = SafeMult<UINTN>(Grown, 2, &Grown);
    }
    CHAR16 *Grown16 = Fits ? static_cast<CHAR16 *>(AllocatePool(Grown)) : nullptr;
    if (Grown16 == nullptr) {
      Fits = false;
    } else {
      if (Text->Str != nullptr) {
        // One more than Count is copied so that the terminator moves along. The old buffer is
        // freed after the copy, and Str is replaced only once the new one is in hand.
        CopyMem(Grown16, Text->Str, (Text->Count + 1) * sizeof(CHAR16));
        FreePool(Text->Str);
      } else {
        Grown16[0] = 0;
      }
      Text->Str = Grown16;
      Text->Capacity = Grown;
    }
  }
  // A partial text is worse than none here, so the whole text is dropped and the flag set. Marker
  // is ended on this path as well as on the normal one.
  if (!Fits) {
    VA_END(Marker);
    ReleaseText(Text);
    Text->Failed = TRUE;
    return nullptr;
  }
  // Printing starts on the old terminator and overwrites it. The room passed is in bytes, which is
  // why Count is scaled before it is subtracted from Capacity.
  PrintUnicodeList(Text->Str + Text->Count, Text->Capacity - Text->Count * sizeof(CHAR16), Format, Marker);
  VA_END(Marker);
  Text->Count += Length;
  return Text->Str;
}

// Walks the nodes and joins their texts. A MaxSize of 0 means no bound; otherwise the walk stays
// within that many bytes. A truncated or malformed node ends the walk and the text so far is
// returned. Null means a null path or a failed allocation, and the result is a pool buffer passed
// on to the caller.
CHAR16 *DevicePathToTextWithin(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  if (DevicePath == nullptr) {
    return nullptr;
  }
  POOL_TEXT Text = {};
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(DevicePath);
  UINTN Left = MaxSize;
  // The eight-byte alignment suits the widest fields the converters read directly, and the extra
  // bytes make room for the zero tail.
  alignas(8) UINT8 Local[mLocalNodeBytes + mNodeTail];

  for (;;) {
    // With a bound, a whole header must remain before its type and length bytes are read.
    if (MaxSize != 0 && Left < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    UINT8 Type = Node[0];
    UINT8 SubType = Node[1];
    // Nodes are packed one after another, so a node of odd length leaves the next one at an odd
    // address and the length field may be unaligned.
    UINTN Length = ReadUnaligned16(Node + 2);
    // A length below the header size cannot be right, and a length of 0 would keep the loop on the
    // same node forever. A length beyond Left would make the copy read past the bound.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || (MaxSize != 0 && Length > Left)) {
      break;
    }
    if (Type == END_DEVICE_PATH_TYPE && SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      break;
    }

    DEVICE_PATH_TO_TEXT Converter = FindConverter(Type, SubType, Length);
    // A slash goes between nodes, but not at the start, before an instance comma or after one. Two
    // nodes give "PciRoot(0x0)/Pci(0x1,0x0)", and the first node of a second instance follows the
    // comma directly. Str is valid here because a failed append has already left the loop.
    if (Text.Count != 0 && Converter != EndInstanceToText && Text.Str[Text.Count - 1] != u',') {
      AppendText(&Text, u"/");
    }
    UINT8 *Copy = Length <= mLocalNodeBytes ? Local : static_cast<UINT8 *>(AllocatePool(Length + mNodeTail));
    // The text built so far is released too, so the caller gets either a complete result or null.
    if (Copy == nullptr) {
      ReleaseText(&Text);
      return nullptr;
    }
    CopyMem(Copy, Node, Length);
    // The stack buffer is reused, so without this step the tail could hold bytes of an earlier,
    // longer node and a string could run on into them.
    ZeroMem(Copy + Length, mNodeTail);
    Converter(&Text, Copy, Length, DisplayOnly, AllowShortcuts);
    // The copy is freed before the failure test below, so a large node does not leak when its
    // converter runs out of memory.
    if (Copy != Local) {
      FreePool(Copy);
    }
    // AppendText has already released the string when it set this flag, so there is nothing left
    // to free.
    if (Text.Failed) {
      return nullptr;
    }
    Node += Length;
    // Without a bound Left stays at 0 and is not consulted; with one, the check above has shown
    // that Length does not exceed it, so it cannot wrap.
    Left -= MaxSize != 0 ? Length : 0;
  }

  // A path that starts with its end node has produced no text. An allocated empty string keeps
  // that case apart from the null of a failure and can be freed like other results.
  if (Text.Str == nullptr) {
    return static_cast<CHAR16 *>(AllocateZeroPool(sizeof(CHAR16)));
  }
  return Text.Str;
}

CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  // Passing 0 turns the bound off, so the path has to be properly terminated: the walk goes on
  // until it meets the end node or a length shorter than a header.
  return DevicePathToTextWithin(DevicePath, 0, DisplayOnly, AllowShortcuts);
}
