/*
 * Turns text such as "PciRoot(0)/Pci(0x1F,2)/\EFI\a.efi" into a binary UEFI device path.
 * DevicePathFromText cuts the text at separators and hands each piece to ParseNode, which splits
 * it into a name and arguments, picks a builder by name and gets back one node from the pool. The
 * node is appended to a growing path and then freed, so intermediate nodes don't outlive their
 * step. A null result stands for any failure, malformed text and lack of memory alike, and one bad
 * node discards the whole path. DevicePathNodeFromText takes the same route for a single node, and
 * both entry points are published through the protocol table at the end.
 */
#include "lib/devpath/DevicePathFromText.h"

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"

namespace {

// The node text split into its name and up to MAX_ARGS comma-separated
// arguments, each a NUL-terminated copy inside Storage.
constexpr UINTN MAX_ARGS = 8;
// Counts the terminator, so the longest node text accepted is 511 characters. The limit holds for
// each node, not for a whole path.
constexpr UINTN MAX_NODE_TEXT = 512;

// Name and Args point into Storage, so a copy of this record would still refer to the original's
// text, and the record must stay allocated until the builder has finished.
struct NODE_TEXT {
  CHAR16 Storage[MAX_NODE_TEXT];
  CHAR16 *Name;
  CHAR16 *Args[MAX_ARGS];
  UINTN ArgCount;
};

BOOLEAN IsSpace(CHAR16 Char) { return Char == u' ' || Char == u'\t'; }

// Works in place: trailing blanks are overwritten with terminators and the result points into the
// same buffer, so " 0x1 " becomes "0x1". Text made only of blanks yields a pointer to its
// terminator, an empty string.
CHAR16 *Trim(CHAR16 *Text) {
  while (IsSpace(*Text)) {
    Text++;
  }
  UINTN Length = StrLen(Text);
  while (Length > 0 && IsSpace(Text[Length - 1])) {
    Text[--Length] = u'\0';
  }
  return Text;
}

// Splits "Name(a,b,c)" into name and arguments. A text without a
// parenthesised form is not a node of a known kind (Name is then NULL).
BOOLEAN SplitNode(const CHAR16 *Text, UINTN Length, NODE_TEXT *Node) {
  // A length equal to MAX_NODE_TEXT is refused too, because the terminator needs the last slot.
  if (Length >= MAX_NODE_TEXT) {
    return FALSE;
  }
  CopyMem(Node->Storage, Text, Length * sizeof(CHAR16));
  Node->Storage[Length] = u'\0';
  Node->Name = nullptr;
  Node->ArgCount = 0;
  // A ')' before any '(' is a typing error, not a file name.
  for (UINTN Index = 0; Index < Length && Node->Storage[Index] != u'('; Index++) {
    if (Node->Storage[Index] == u')') {
      return FALSE;
    }
  }
  CHAR16 *Open = nullptr;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Node->Storage[Index] == u'(') {
      Open = &Node->Storage[Index];
      break;
    }
    // Only letters, digits and '-' may stand before the '('. Anything else, such as the backslash
    // in "\EFI\a(1).efi", makes the text a file name, which is reported as success with Name left
    // null.
    if (!((Node->Storage[Index] >= u'A' && Node->Storage[Index] <= u'Z') || (Node->Storage[Index] >= u'a' && Node->Storage[Index] <= u'z') ||
          (Node->Storage[Index] >= u'0' && Node->Storage[Index] <= u'9') || Node->Storage[Index] == u'-')) {
      return TRUE;
    }
  }
  // No '(' at all, nothing before it, or text after the closing ')' also means a file name:
  // "setup(1).efi" ends in 'i' and is one, whereas "setup(1)" is taken as a node named "setup".
  if (Open == nullptr || Open == Node->Storage || Node->Storage[Length - 1] != u')') {
    return TRUE;
  }
  *Open = u'\0';
  // With both parentheses overwritten by terminators, "Pci(1,0)" becomes two strings in Storage,
  // "Pci" and "1,0".
  Node->Storage[Length - 1] = u'\0';
  Node->Name = Node->Storage;
  CHAR16 *Cursor = Open + 1;
  // Without this test "Fv()" would count as having one empty argument instead of none, and
  // builders that check ArgCount would accept it.
  if (*Trim(Cursor) == u'\0') {
    return TRUE;
  }
  BOOLEAN Quoted = FALSE;
  CHAR16 *Start = Cursor;
  // Cuts at commas outside quotes. The quotes stay in the argument, which UsbWwidNode relies on,
  // and an empty position is kept: "1,,2" gives three arguments with the middle one empty.
  for (;; Cursor++) {
    if (*Cursor == u'"') {
      Quoted = !Quoted;
    } else if ((*Cursor == u',' && !Quoted) || *Cursor == u'\0') {
      if (Node->ArgCount == MAX_ARGS) {
        return FALSE;
      }
      // Must be read before the terminator is written over the character, since afterwards a comma
      // and the end of the text look the same.
      BOOLEAN Last = *Cursor == u'\0';
      *Cursor = u'\0';
      Node->Args[Node->ArgCount++] = Trim(Start);
      if (Last) {
        break;
      }
      Start = Cursor + 1;
    }
  }
  // An unclosed quote has swallowed the commas after it, so the arguments can't be relied on and
  // the node is refused.
  return !Quoted;
}

// A missing argument reads as empty text, so builders can ask for optional positions freely. Where
// a position is required they must check ArgCount themselves.
const CHAR16 *Arg(const NODE_TEXT &Node, UINTN Index) { return Index < Node.ArgCount ? Node.Args[Index] : u""; }

// Numbers: "0x" prefix for hexadecimal, decimal otherwise; the whole
// argument must be the number.
BOOLEAN ParseNumber(const CHAR16 *Text, UINT64 *Value) {
  // Empty text counts as zero and succeeds, so "Pci(,1)" means device 0. Callers that want another
  // default have to test for empty text first.
  if (*Text == u'\0') {
    *Value = 0;
    return TRUE;
  }
  CHAR16 *End = nullptr;
  RETURN_STATUS Status;
  if (Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) {
    Status = StrHexToUint64S(Text, &End, Value);
  } else {
    Status = StrDecimalToUint64S(Text, &End, Value);
  }
  // The parser stops quietly at the first character that isn't a digit, so the end position is
  // checked as well: "12ab" stops at 'a' and is refused.
  return !RETURN_ERROR(Status) && End != nullptr && *End == u'\0';
}

// T must be unsigned: the complement of zero, cast back to T, is then its largest value. For UINT8
// that is 255, so "256" is refused rather than cut to 0. The field is left unchanged on failure.
template <typename T>
BOOLEAN ParseField(const CHAR16 *Text, T *Field) {
  UINT64 Value = 0;
  if (!ParseNumber(Text, &Value) || Value > UINT64(T(~T(0)))) {
    return FALSE;
  }
  *Field = T(Value);
  return TRUE;
}

// "a.b.c.d", optionally followed by ":port" where Port is given.
BOOLEAN ParseIpv4(const CHAR16 *Text, EFI_IPv4_ADDRESS *Address, UINT16 *Port = nullptr) {
  if (*Text == u'\0') {
    ZeroMem(Address, sizeof(*Address));
    return TRUE;
  }
  CHAR16 *End = nullptr;
  if (RETURN_ERROR(StrToIpv4Address(Text, &End, Address, nullptr)) || End == nullptr) {
    return FALSE;
  }
  if (*End == u':' && Port != nullptr) {
    return ParseField(End + 1, Port);
  }
  return *End == u'\0';
}

// Returns the number of digits, or MAX_UINTN if any character isn't a hex digit. A "0x" prefix is
// refused because of its 'x'. Empty text gives 0, so callers decide for themselves whether missing
// data is acceptable.
UINTN HexDigits(const CHAR16 *Text) {
  UINTN Length = StrLen(Text);
  for (UINTN Index = 0; Index < Length; Index++) {
    CHAR16 C = Text[Index];
    if (!((C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F'))) {
      return MAX_UINTN;
    }
  }
  return Length;
}

// The length field in a node header has 16 bits. Checking the range before the cast keeps an
// oversized node from being created with a truncated length.
EFI_DEVICE_PATH_PROTOCOL *NewNode(UINT8 Type, UINT8 SubType, UINTN Length) {
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > MAX_UINT16) {
    return nullptr;
  }
  return CreateDeviceNode(Type, SubType, UINT16(Length));
}

// NODE must begin with the common header. Extra reserves bytes for variable data right after the
// fixed part, which builders reach as Node + 1.
template <typename NODE>
NODE *NewTypedNode(UINT8 Type, UINT8 SubType, UINTN Extra = 0) {
  return reinterpret_cast<NODE *>(NewNode(Type, SubType, sizeof(NODE) + Extra));
}

// Lets a builder release its half-filled node and report failure in one return statement.
EFI_DEVICE_PATH_PROTOCOL *Fail(VOID *Node) {
  FreePool(Node);
  return nullptr;
}

// Vendor nodes: a GUID, then optional vendor data as hexadecimal bytes.
EFI_DEVICE_PATH_PROTOCOL *VendorNode(const NODE_TEXT &Node, UINT8 Type, UINT8 SubType) {
  const CHAR16 *Data = Arg(Node, 1);
  UINTN Digits = HexDigits(Data);
  // Checked before allocating because the digit count sizes the node: "0A0B" has four digits and
  // needs two extra bytes. An omitted data argument gives zero digits and a node with the GUID
  // alone.
  if (Node.ArgCount < 1 || Node.ArgCount > 2 || Digits == MAX_UINTN || (Digits % 2) != 0) {
    return nullptr;
  }
  auto *Vendor = NewTypedNode<VENDOR_DEVICE_PATH>(Type, SubType, Digits / 2);
  if (Vendor == nullptr) {
    return nullptr;
  }
  if (RETURN_ERROR(StrToGuid(Arg(Node, 0), &Vendor->Guid)) ||
      (Digits != 0 && RETURN_ERROR(StrHexToBytes(Data, Digits, reinterpret_cast<UINT8 *>(Vendor + 1), Digits / 2)))) {
    return Fail(Vendor);
  }
  return &Vendor->Header;
}

EFI_DEVICE_PATH_PROTOCOL *PciNode(const NODE_TEXT &Node) {
  auto *Pci = NewTypedNode<PCI_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_PCI_DP);
  if (Pci == nullptr) {
    return nullptr;
  }
  // A PCI address has 5 bits for the device and 3 for the function, hence the limits of 31 and 7,
  // which are tighter than what ParseField checks.
  if (Node.ArgCount != 2 || !ParseField(Arg(Node, 0), &Pci->Device) || !ParseField(Arg(Node, 1), &Pci->Function) || Pci->Device > 0x1F ||
      Pci->Function > 7) {
    return Fail(Pci);
  }
  return &Pci->Header;
}

EFI_DEVICE_PATH_PROTOCOL *AcpiNode(UINT32 Hid, const CHAR16 *UidText) {
  auto *Acpi = NewTypedNode<ACPI_HID_DEVICE_PATH>(ACPI_DEVICE_PATH, ACPI_DP);
  if (Acpi == nullptr) {
    return nullptr;
  }
  Acpi->HID = Hid;
  if (!ParseField(UidText, &Acpi->UID)) {
    return Fail(Acpi);
  }
  return &Acpi->Header;
}

EFI_DEVICE_PATH_PROTOCOL *MemoryMappedNode(const NODE_TEXT &Node) {
  auto *Memory = NewTypedNode<MEMMAP_DEVICE_PATH>(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
  if (Memory == nullptr) {
    return nullptr;
  }
  // Parsed into locals and stored with the unaligned writers, because device path structures are
  // packed and their wide fields may not be aligned. Other builders here do the same.
  UINT32 MemoryType = 0;
  UINT64 Start = 0;
  UINT64 End = 0;
  if (Node.ArgCount != 3 || !ParseField(Arg(Node, 0), &MemoryType) || !ParseNumber(Arg(Node, 1), &Start) || !ParseNumber(Arg(Node, 2), &End)) {
    return Fail(Memory);
  }
  WriteUnaligned32(&Memory->MemoryType, MemoryType);
  WriteUnaligned64(&Memory->StartingAddress, Start);
  WriteUnaligned64(&Memory->EndingAddress, End);
  return &Memory->Header;
}

EFI_DEVICE_PATH_PROTOCOL *MacNode(const NODE_TEXT &Node) {
  auto *Mac = NewTypedNode<MAC_ADDR_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
  if (Mac == nullptr) {
    return nullptr;
  }
  UINTN Digits = HexDigits(Arg(Node, 0));
  // The order matters: StrHexToBytes runs only once the digit count is known to be even, not zero
  // and within the field. "001122334455" fills the first 6 bytes. The interface type may be left
  // out and is then 0.
  if (Node.ArgCount < 1 || Node.ArgCount > 2 || Digits == 0 || Digits == MAX_UINTN || Digits % 2 != 0 || Digits / 2 > sizeof(EFI_MAC_ADDRESS) ||
      RETURN_ERROR(StrHexToBytes(Arg(Node, 0), Digits, Mac->MacAddress.Addr, sizeof(EFI_MAC_ADDRESS))) || !ParseField(Arg(Node, 1), &Mac->IfType)) {
    return Fail(Mac);
  }
  return &Mac->Header;
}

EFI_DEVICE_PATH_PROTOCOL *Ipv4Node(const NODE_TEXT &Node) {
  auto *Ip = NewTypedNode<IPv4_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
  if (Ip == nullptr) {
    return nullptr;
  }
  UINT16 Protocol = 0;
  UINT16 RemotePort = 0;
  UINT16 LocalPort = 0;
  const CHAR16 *ProtocolText = Arg(Node, 1);
  BOOLEAN Ok = Node.ArgCount >= 1 && Node.ArgCount <= 6 && ParseIpv4(Arg(Node, 0), &Ip->RemoteIpAddress, &RemotePort);
  if (Ok) {
    if (StrCmp(ProtocolText, u"UDP") == 0) {
      // 17 and 6 are the IP protocol numbers of UDP and TCP. Other protocols are given as numbers,
      // and an omitted one becomes 0.
      Protocol = 17;
    } else if (StrCmp(ProtocolText, u"TCP") == 0) {
      Protocol = 6;
    } else {
      Ok = ParseField(ProtocolText, &Protocol);
    }
  }
  const CHAR16 *Origin = Arg(Node, 2);
  // An omitted origin is treated like "DHCP": neither writes StaticIpAddress. Any other word is
  // refused.
  if (Ok && StrCmp(Origin, u"Static") == 0) {
    Ip->StaticIpAddress = TRUE;
  } else if (Ok && *Origin != u'\0' && StrCmp(Origin, u"DHCP") != 0) {
    Ok = FALSE;
  }
  Ok = Ok && ParseIpv4(Arg(Node, 3), &Ip->LocalIpAddress, &LocalPort) && ParseIpv4(Arg(Node, 4), &Ip->GatewayIpAddress) && ParseIpv4(Arg(Node, 5), &Ip->SubnetMask);
  if (!Ok) {
    return Fail(Ip);
  }
  WriteUnaligned16(&Ip->Protocol, Protocol);
  WriteUnaligned16(&Ip->RemotePort, RemotePort);
  WriteUnaligned16(&Ip->LocalPort, LocalPort);
  return &Ip->Header;
}

// A negative FixedClass or FixedSubClass means that the value is taken from the text. Next tracks
// which argument comes next, so the same code serves the generic and the named forms.
EFI_DEVICE_PATH_PROTOCOL *UsbClassNode(const NODE_TEXT &Node, INTN FixedClass, INTN FixedSubClass) {
  auto *Usb = NewTypedNode<USB_CLASS_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
  if (Usb == nullptr) {
    return nullptr;
  }
  // Generic form: (vendor, product, class, subclass, protocol). Named
  // classes leave out the class (and for some the subclass).
  UINTN Next = 2;
  UINT16 Vendor = 0xFFFF;
  UINT16 Product = 0xFFFF;
  BOOLEAN Ok = ParseField(Arg(Node, 0), &Vendor) && ParseField(Arg(Node, 1), &Product);
  // ParseField turned an omitted ID into 0, so the match-any value 0xFFFF is put back. A written 0
  // stays 0.
  if (*Arg(Node, 0) == u'\0') {
    Vendor = 0xFFFF;
  }
  if (*Arg(Node, 1) == u'\0') {
    Product = 0xFFFF;
  }
  Usb->DeviceClass = 0xFF;
  Usb->DeviceSubClass = 0xFF;
  Usb->DeviceProtocol = 0xFF;
  if (FixedClass < 0) {
    // Testing for empty text first keeps the 0xFF default, which ParseField would otherwise
    // overwrite with 0.
    Ok = Ok && (*Arg(Node, Next) == u'\0' || ParseField(Arg(Node, Next), &Usb->DeviceClass));
    Next++;
  } else {
    Usb->DeviceClass = UINT8(FixedClass);
  }
  if (FixedSubClass < 0) {
    Ok = Ok && (*Arg(Node, Next) == u'\0' || ParseField(Arg(Node, Next), &Usb->DeviceSubClass));
    Next++;
  } else {
    Usb->DeviceSubClass = UINT8(FixedSubClass);
  }
  Ok = Ok && (*Arg(Node, Next) == u'\0' || ParseField(Arg(Node, Next), &Usb->DeviceProtocol));
  // Next is now the index of the protocol, the last argument allowed: 4 for UsbClass, 3 for
  // UsbHID, 2 for UsbIrdaBridge. That permits at most 5, 4 and 3 arguments.
  if (!Ok || Node.ArgCount > Next + 1) {
    return Fail(Usb);
  }
  WriteUnaligned16(&Usb->VendorId, Vendor);
  WriteUnaligned16(&Usb->ProductId, Product);
  return &Usb->Header;
}

EFI_DEVICE_PATH_PROTOCOL *UsbWwidNode(const NODE_TEXT &Node) {
  const CHAR16 *Serial = Arg(Node, 3);
  UINTN SerialLength = StrLen(Serial);
  // The serial number must be in quotes. The minimum of 2 keeps a lone quote from serving as both
  // the opening and the closing one, and also refuses a missing argument.
  if (SerialLength < 2 || Serial[0] != u'"' || Serial[SerialLength - 1] != u'"') {
    return nullptr;
  }
  Serial++;
  SerialLength -= 2;
  // Sized without a terminator: "AB12" in quotes is 6 characters, leaving 4 to store in 8 bytes. A
  // reader has to take the serial's length from the node length.
  auto *Usb = NewTypedNode<USB_WWID_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, SerialLength * sizeof(CHAR16));
  if (Usb == nullptr) {
    return nullptr;
  }
  UINT16 Vendor = 0;
  UINT16 Product = 0;
  UINT16 Interface = 0;
  if (Node.ArgCount != 4 || !ParseField(Arg(Node, 0), &Vendor) || !ParseField(Arg(Node, 1), &Product) || !ParseField(Arg(Node, 2), &Interface)) {
    return Fail(Usb);
  }
  WriteUnaligned16(&Usb->VendorId, Vendor);
  WriteUnaligned16(&Usb->ProductId, Product);
  WriteUnaligned16(&Usb->InterfaceNumber, Interface);
  CopyMem(Usb + 1, Serial, SerialLength * sizeof(CHAR16));
  return &Usb->Header;
}

EFI_DEVICE_PATH_PROTOCOL *HardDriveNode(const NODE_TEXT &Node) {
  auto *Hd = NewTypedNode<HARDDRIVE_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  if (Hd == nullptr) {
    return nullptr;
  }
  UINT32 Partition = 0;
  UINT64 Start = 0;
  UINT64 Size = 0;
  // The order is partition number, kind, signature, start, size. The signature is left for the
  // branches below, since its format depends on the kind.
  BOOLEAN Ok = Node.ArgCount == 5 && ParseField(Arg(Node, 0), &Partition) && ParseNumber(Arg(Node, 3), &Start) && ParseNumber(Arg(Node, 4), &Size);
  const CHAR16 *Kind = Arg(Node, 1);
  if (Ok && StrCmp(Kind, u"GPT") == 0) {
    Hd->MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    Hd->SignatureType = SIGNATURE_TYPE_GUID;
    EFI_GUID Guid;
    Ok = !RETURN_ERROR(StrToGuid(Arg(Node, 2), &Guid));
    CopyMem(Hd->Signature, &Guid, sizeof(Guid));
  } else if (Ok && StrCmp(Kind, u"MBR") == 0) {
    Hd->MBRType = MBR_TYPE_PCAT;
    Hd->SignatureType = SIGNATURE_TYPE_MBR;
    UINT32 Signature = 0;
    Ok = ParseField(Arg(Node, 2), &Signature);
    // An MBR signature has 32 bits and takes only the first four bytes of the field that a GUID
    // fills completely.
    WriteUnaligned32(Hd->Signature, Signature);
  } else if (Ok) {
    Ok = ParseField(Kind, &Hd->SignatureType);
  }
  if (!Ok) {
    return Fail(Hd);
  }
  WriteUnaligned32(&Hd->PartitionNumber, Partition);
  WriteUnaligned64(&Hd->PartitionStart, Start);
  WriteUnaligned64(&Hd->PartitionSize, Size);
  return &Hd->Header;
}

// Fv, FvFile and Media nodes are all a header followed by one GUID, so a single structure serves
// them and only the subtype differs.
EFI_DEVICE_PATH_PROTOCOL *GuidNode(const NODE_TEXT &Node, UINT8 SubType) {
  auto *Fv = NewTypedNode<MEDIA_FW_VOL_DEVICE_PATH>(MEDIA_DEVICE_PATH, SubType);
  if (Fv == nullptr) {
    return nullptr;
  }
  if (Node.ArgCount != 1 || RETURN_ERROR(StrToGuid(Arg(Node, 0), &Fv->FvName))) {
    return Fail(Fv);
  }
  return &Fv->Header;
}

EFI_DEVICE_PATH_PROTOCOL *OffsetNode(const NODE_TEXT &Node) {
  auto *Range = NewTypedNode<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP);
  if (Range == nullptr) {
    return nullptr;
  }
  UINT64 Start = 0;
  UINT64 End = 0;
  if (Node.ArgCount != 2 || !ParseNumber(Arg(Node, 0), &Start) || !ParseNumber(Arg(Node, 1), &End)) {
    return Fail(Range);
  }
  WriteUnaligned64(&Range->StartingOffset, Start);
  WriteUnaligned64(&Range->EndingOffset, End);
  return &Range->Header;
}

// The member pointer selects both the field to fill and, through FIELD, the range accepted: a
// 16-bit field refuses 65536. The value is stored with CopyMem because the field may be unaligned.
template <typename NODE, typename FIELD>
EFI_DEVICE_PATH_PROTOCOL *OneNumberNode(const NODE_TEXT &Node, UINT8 Type, UINT8 SubType, FIELD NODE::*Field) {
  auto *Result = NewTypedNode<NODE>(Type, SubType);
  if (Result == nullptr) {
    return nullptr;
  }
  FIELD Value = 0;
  if (Node.ArgCount != 1 || !ParseField(Arg(Node, 0), &Value)) {
    return Fail(Result);
  }
  CopyMem(&(Result->*Field), &Value, sizeof(Value));
  return &Result->Header;
}

EFI_DEVICE_PATH_PROTOCOL *UsbNode(const NODE_TEXT &Node) {
  auto *Usb = NewTypedNode<USB_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_USB_DP);
  if (Usb == nullptr) {
    return nullptr;
  }
  // These fields are filled in place, without locals, as the single bytes they hold have no
  // alignment to respect.
  if (Node.ArgCount != 2 || !ParseField(Arg(Node, 0), &Usb->ParentPortNumber) || !ParseField(Arg(Node, 1), &Usb->InterfaceNumber)) {
    return Fail(Usb);
  }
  return &Usb->Header;
}

EFI_DEVICE_PATH_PROTOCOL *SataNode(const NODE_TEXT &Node) {
  auto *Sata = NewTypedNode<SATA_DEVICE_PATH>(MESSAGING_DEVICE_PATH, MSG_SATA_DP);
  if (Sata == nullptr) {
    return nullptr;
  }
  UINT16 Values[3] = {};
  for (UINTN Index = 0; Index < 3; Index++) {
    if (Node.ArgCount != 3 || !ParseField(Arg(Node, Index), &Values[Index])) {
      return Fail(Sata);
    }
  }
  WriteUnaligned16(&Sata->HBAPortNumber, Values[0]);
  WriteUnaligned16(&Sata->PortMultiplierPortNumber, Values[1]);
  WriteUnaligned16(&Sata->Lun, Values[2]);
  return &Sata->Header;
}

// Path(type,subtype[,hexdata]): any node by its numbers. End nodes are not
// written this way: a path ends where its text ends.
EFI_DEVICE_PATH_PROTOCOL *GenericNode(const NODE_TEXT &Node) {
  UINT8 Type = 0;
  UINT8 SubType = 0;
  const CHAR16 *Data = Arg(Node, 2);
  UINTN Digits = HexDigits(Data);
  // An end node in the middle would make readers stop there and lose the rest of the path, so that
  // type is refused.
  if (Node.ArgCount < 2 || Node.ArgCount > 3 || !ParseField(Arg(Node, 0), &Type) || !ParseField(Arg(Node, 1), &SubType) ||
      Type == END_DEVICE_PATH_TYPE || Digits == MAX_UINTN || Digits % 2 != 0) {
    return nullptr;
  }
  // "Path(3,10,0011)" gives the 4-byte header plus 2 data bytes, 6 in all. Without data the node
  // is just its header.
  EFI_DEVICE_PATH_PROTOCOL *Result = NewNode(Type, SubType, sizeof(EFI_DEVICE_PATH_PROTOCOL) + Digits / 2);
  if (Result != nullptr && Digits != 0 && RETURN_ERROR(StrHexToBytes(Data, Digits, reinterpret_cast<UINT8 *>(Result + 1), Digits / 2))) {
    return Fail(Result);
  }
  return Result;
}

EFI_DEVICE_PATH_PROTOCOL *FilePathNode(const CHAR16 *Text, UINTN Length) {
  // Room is made for one character more than is copied: "\EFI" has 4 characters and gets space for
  // 5. The terminator isn't written here, so it depends on CreateDeviceNode returning zeroed
  // memory.
  auto *File = reinterpret_cast<FILEPATH_DEVICE_PATH *>(NewNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH + (Length + 1) * sizeof(CHAR16)));
  if (File == nullptr) {
    return nullptr;
  }
  CopyMem(File->PathName, Text, Length * sizeof(CHAR16));
  return &File->Header;
}

// The numbers are signed and 16 bits wide so that they can hold both byte values up to 255 and -1,
// which tells UsbClassNode to read the value from the text.
struct USB_CLASS_NAME {
  const CHAR16 *Name;
  INT16 Class;
  INT16 SubClass;
};

// The last three names share class 254 and are told apart by subclass, so their text gives neither
// number.
constexpr USB_CLASS_NAME mUsbClassNames[] = {
    {u"UsbAudio", 1, -1},          {u"UsbCDCControl", 2, -1},       {u"UsbHID", 3, -1},
    {u"UsbImage", 6, -1},          {u"UsbPrinter", 7, -1},          {u"UsbMassStorage", 8, -1},
    {u"UsbHub", 9, -1},            {u"UsbCDCData", 10, -1},         {u"UsbSmartCard", 11, -1},
    {u"UsbVideo", 14, -1},         {u"UsbDiagnostic", 220, -1},     {u"UsbWireless", 224, -1},
    {u"UsbDeviceFirmwareUpdate", 254, 1}, {u"UsbIrdaBridge", 254, 2}, {u"UsbTestAndMeasurement", 254, 3},
};

// Text need not end at Length, since SplitNode and FilePathNode both work by count. The caller
// owns the returned node and must free it.
EFI_DEVICE_PATH_PROTOCOL *ParseNode(const CHAR16 *Text, UINTN Length) {
  NODE_TEXT *Node = AllocateZeroRecord<NODE_TEXT>();
  if (Node == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Result = nullptr;
  if (!SplitNode(Text, Length, Node)) {
    Result = nullptr;
  } else if (Node->Name == nullptr) {
    // Built from the caller's text, not from trimmed arguments, so blanks in a file name are kept.
    Result = FilePathNode(Text, Length);
  } else {
    const CHAR16 *Name = Node->Name;
    if (StrCmp(Name, u"Pci") == 0) {
      Result = PciNode(*Node);
    } else if (StrCmp(Name, u"PciRoot") == 0 && Node->ArgCount == 1) {
      // AcpiNode sees only the UID text, so the argument count is tested in the condition.
      // "PciRoot()" therefore falls through to the USB table, matches nothing and yields null.
      Result = AcpiNode(EISA_PNP_ID(0x0A03), Arg(*Node, 0));
    } else if (StrCmp(Name, u"PcieRoot") == 0 && Node->ArgCount == 1) {
      Result = AcpiNode(EISA_PNP_ID(0x0A08), Arg(*Node, 0));
    } else if (StrCmp(Name, u"VenHw") == 0) {
      Result = VendorNode(*Node, HARDWARE_DEVICE_PATH, HW_VENDOR_DP);
    } else if (StrCmp(Name, u"VenMsg") == 0) {
      Result = VendorNode(*Node, MESSAGING_DEVICE_PATH, MSG_VENDOR_DP);
    } else if (StrCmp(Name, u"VenMedia") == 0) {
      Result = VendorNode(*Node, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP);
    } else if (StrCmp(Name, u"MemoryMapped") == 0) {
      Result = MemoryMappedNode(*Node);
    } else if (StrCmp(Name, u"Ctrl") == 0) {
      Result = OneNumberNode(*Node, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, &CONTROLLER_DEVICE_PATH::ControllerNumber);
    } else if (StrCmp(Name, u"MAC") == 0) {
      Result = MacNode(*Node);
    } else if (StrCmp(Name, u"IPv4") == 0) {
      Result = Ipv4Node(*Node);
    } else if (StrCmp(Name, u"Vlan") == 0) {
      Result = OneNumberNode(*Node, MESSAGING_DEVICE_PATH, MSG_VLAN_DP, &VLAN_DEVICE_PATH::VlanId);
    } else if (StrCmp(Name, u"USB") == 0) {
      Result = UsbNode(*Node);
    } else if (StrCmp(Name, u"UsbClass") == 0) {
      Result = UsbClassNode(*Node, -1, -1);
    } else if (StrCmp(Name, u"UsbWwid") == 0) {
      Result = UsbWwidNode(*Node);
    } else if (StrCmp(Name, u"Unit") == 0) {
      Result = OneNumberNode(*Node, MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, &DEVICE_LOGICAL_UNIT_DEVICE_PATH::Lun);
    } else if (StrCmp(Name, u"HD") == 0) {
      Result = HardDriveNode(*Node);
    } else if (StrCmp(Name, u"Fv") == 0) {
      Result = GuidNode(*Node, MEDIA_PIWG_FW_VOL_DP);
    } else if (StrCmp(Name, u"FvFile") == 0) {
      Result = GuidNode(*Node, MEDIA_PIWG_FW_FILE_DP);
    } else if (StrCmp(Name, u"Media") == 0) {
      Result = GuidNode(*Node, MEDIA_PROTOCOL_DP);
    } else if (StrCmp(Name, u"Offset") == 0) {
      Result = OffsetNode(*Node);
    } else if (StrCmp(Name, u"Sata") == 0) {
      Result = SataNode(*Node);
    } else if (StrCmp(Name, u"Path") == 0) {
      Result = GenericNode(*Node);
    } else {
      for (const USB_CLASS_NAME &Usb : mUsbClassNames) {
        if (StrCmp(Name, Usb.Name) == 0) {
          Result = UsbClassNode(*Node, Usb.Class, Usb.SubClass);
          break;
        }
      }
      // Any other "Name(...)" is refused: it is far more likely a mistyped
      // node than a file name, and a clear failure beats a wrong path.
    }
  }
  // Freed only now because the builders read arguments out of this record. The finished node holds
  // copies and doesn't point into it.
  FreePool(Node);
  return Result;
}

}  // namespace

// Compares the bare name, without parentheses and with case respected. Names repeats the names
// ParseNode tests for, so a node kind added there must be added here too; entries in the USB table
// are picked up by both.
BOOLEAN IsKnownNodeName(const CHAR16 *Name) {
  static constexpr const CHAR16 *Names[] = {u"Pci", u"PciRoot", u"PcieRoot", u"VenHw", u"VenMsg", u"VenMedia", u"MemoryMapped", u"Ctrl", u"MAC", u"IPv4",
                                            u"Vlan", u"USB", u"UsbClass", u"UsbWwid", u"Unit", u"HD", u"Fv", u"FvFile", u"Media", u"Offset", u"Sata", u"Path"};
  for (const CHAR16 *Known : Names) {
    if (StrCmp(Name, Known) == 0) {
      return TRUE;
    }
  }
  for (const USB_CLASS_NAME &Usb : mUsbClassNames) {
    if (StrCmp(Name, Usb.Name) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// The whole text is one node and '/' doesn't separate here: "a/b" gives a single file path node,
// where DevicePathFromText would make two.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathNodeFromText(const CHAR16 *TextDeviceNode) {
  if (TextDeviceNode == nullptr) {
    return nullptr;
  }
  // The bounded count stops after 512 characters, so an overlong text is refused without being
  // read to its end.
  UINTN Length = StrnLenS(TextDeviceNode, MAX_NODE_TEXT);
  if (Length == 0 || Length >= MAX_NODE_TEXT) {
    return nullptr;
  }
  // The node is returned followed by an end node, so that a caller may
  // also treat it as a path.
  EFI_DEVICE_PATH_PROTOCOL *Node = ParseNode(TextDeviceNode, Length);
  if (Node == nullptr) {
    return nullptr;
  }
  // Appending to a null path makes a new path holding a copy of the node, so the original is freed
  // whether or not this succeeded.
  EFI_DEVICE_PATH_PROTOCOL *Path = AppendDevicePathNode(nullptr, Node);
  FreePool(Node);
  return Path;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathFromText(const CHAR16 *TextDevicePath) {
  if (TextDevicePath == nullptr) {
    return nullptr;
  }
  const CHAR16 *Cursor = TextDevicePath;
  while (*Cursor == u' ') {
    Cursor++;
  }
  if (*Cursor == u'/') {
    Cursor++;  // texts may start with the separator
  }
  if (*Cursor == u'\0') {
    return nullptr;
  }
  // Two null arguments give a path with only an end node, a starting point that the loop can
  // extend and free like any later one.
  EFI_DEVICE_PATH_PROTOCOL *Path = AppendDevicePath(nullptr, nullptr);
  while (Path != nullptr && *Cursor != u'\0') {
    // A node ends at the next '/' outside parentheses and quotes.
    UINTN Depth = 0;
    BOOLEAN Quoted = FALSE;
    UINTN Length = 0;
    // For "PciRoot(0)/Pci(0x1F,2)" the first pass stops with Length 10, at the '/'. Slashes inside
    // parentheses or quotes are passed over.
    for (; Cursor[Length] != u'\0'; Length++) {
      CHAR16 C = Cursor[Length];
      if (C == u'"') {
        Quoted = !Quoted;
      } else if (!Quoted && C == u'(') {
        Depth++;
      } else if (!Quoted && C == u')' && Depth > 0) {
        Depth--;
      } else if (!Quoted && Depth == 0 && C == u'/') {
        break;
      }
    }
    // Refuses an unclosed quote or parenthesis, an empty node as in "a//b", and a separator with
    // nothing after it.
    if (Quoted || Depth != 0 || Length == 0 || (Cursor[Length] == u'/' && Cursor[Length + 1] == u'\0')) {
      FreePool(Path);
      return nullptr;
    }
    {
      EFI_DEVICE_PATH_PROTOCOL *Node = ParseNode(Cursor, Length);
      if (Node == nullptr) {
        FreePool(Path);
        return nullptr;
      }
      // The result is a new path and both inputs remain ours, so both are freed afterwards. If
      // memory runs out Longer is null, which ends the loop and is returned as the failure.
      EFI_DEVICE_PATH_PROTOCOL *Longer = AppendDevicePathNode(Path, Node);
      FreePool(Node);
      FreePool(Path);
      Path = Longer;
    }
    Cursor += Length;
    // Another node is certain to follow this separator, since a trailing one was refused above.
    if (*Cursor == u'/') {
      Cursor++;
    }
  }
  return Path;
}

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gDevicePathFromTextProtocol = {DevicePathNodeFromText, DevicePathFromText};
