// Loader 5: a TFTP download named by an IPv4 node and a file-path node
// after a controller with the MTFTPv4 service. The station address comes
// from the node or from DHCP; the file size from the server's "tsize"
// option when it answers one.
#include "boot/files/TftpLoader.h"

#include "boot/files/FileLoader.h"
#include "boot/files/LoaderConsole.h"
#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"
#include "lib/print/DevicePathToText.h"
#include "lib/uefi/Protocol/Dhcp4.h"
#include "network/lib/NetUtil.h"

namespace {

// The smallest IPv4 node (before gateway and subnet mask were added).
constexpr UINTN mIpv4NodeMinLength = 19;
constexpr UINTN mTftpDataHeader = 4;
constexpr UINTN mBarBackspaces = 53;
constexpr UINTN mCountBackspaces = 10;
constexpr UINT64 mCountStep = 51200;

// Option strings handed to MTFTP4 (its records take writable pointers).
CHAR8 mTsizeName[] = "tsize";
CHAR8 mTsizeQuery[] = "0";

BOOLEAN IsIpv4Node(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_IPv4_DP &&
         DevicePathNodeLength(Node) >= mIpv4NodeMinLength;
}

BOOLEAN IsFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_FILEPATH_DP;
}

VOID PrintRepeated(CHAR16 Char, UINTN Count) {
  CHAR16 Text[64];
  Count = Min(Count, ArrayCount(Text) - 1);
  for (UINTN I = 0; I < Count; I++) {
    Text[I] = Char;
  }
  Text[Count] = 0;
  LoaderPrint(u"%s", Text);
}

// The bar "[", TFTP_PROGRESS_BAR_WIDTH positions, "]": positions 1 to
// Length - 1 are "=", position Length is ">".
VOID BuildBar(CHAR16 (&Bar)[TFTP_PROGRESS_BAR_WIDTH + 3], UINTN Length) {
  Bar[0] = u'[';
  for (UINTN I = 1; I <= TFTP_PROGRESS_BAR_WIDTH; I++) {
    Bar[I] = u' ';
  }
  Bar[TFTP_PROGRESS_BAR_WIDTH + 1] = u']';
  Bar[TFTP_PROGRESS_BAR_WIDTH + 2] = 0;
  Length = Min(Length, TFTP_PROGRESS_BAR_WIDTH);
  for (UINTN I = 1; I < Length; I++) {
    Bar[I] = u'=';
  }
  if (Length > 0) {
    Bar[Length] = u'>';
  }
}

// Bar length for Bytes of FileSize; a server that sends more than it
// announced keeps the bar at its full width.
UINT64 BarLength(UINT64 Bytes, UINT64 FileSize) {
  UINT64 Length = Bytes >= FileSize ? TFTP_PROGRESS_BAR_WIDTH : Bytes * TFTP_PROGRESS_BAR_WIDTH / FileSize;
  return Min<UINT64>(Length, TFTP_PROGRESS_BAR_WIDTH);
}

// The size the server announces for FileName, 0 when it gives none.
UINT64 QueryFileSize(EFI_MTFTP4_PROTOCOL *Mtftp4, CHAR8 *FileName) {
  EFI_MTFTP4_OPTION Query = {reinterpret_cast<UINT8 *>(mTsizeName), reinterpret_cast<UINT8 *>(mTsizeQuery)};
  UINT32 PacketLength = 0;
  EFI_MTFTP4_PACKET *Packet = NULL;
  EFI_STATUS Status = Mtftp4->GetInfo(Mtftp4, NULL, reinterpret_cast<UINT8 *>(FileName), NULL, 1, &Query, &PacketLength, &Packet);
  if (EFI_ERROR(Status) || Packet == NULL) {
    return 0;
  }
  UINT64 Size = 0;
  UINT32 Count = 0;
  EFI_MTFTP4_OPTION *Options = NULL;
  Status = Mtftp4->ParseOptions(Mtftp4, PacketLength, Packet, &Count, &Options);
  if (!EFI_ERROR(Status) && Options != NULL) {
    Size = TftpAnnouncedSize(Options, Count);
  }
  if (Options != NULL) {
    FreePool(Options);
  }
  FreePool(Packet);
  return Size;
}

// The download file name: the text of the path from the file-path node
// on, narrowed to ASCII.
CHAR8 *DownloadFileName(const EFI_DEVICE_PATH_PROTOCOL *FileNode) {
  CHAR16 *Text = DevicePathToTextWithin(FileNode, GetDevicePathSize(FileNode), FALSE, FALSE);
  if (Text == NULL) {
    return NULL;
  }
  UINTN Length = StrLen(Text);
  auto *Name = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  if (Name != NULL) {
    for (UINTN I = 0; I < Length; I++) {
      Name[I] = CHAR8(Text[I]);
    }
    Name[Length] = 0;
  }
  FreePool(Text);
  return Name;
}

// A child of the service ServiceGuid on Handle with ProtocolGuid opened on
// it by driver.
EFI_STATUS OpenServiceChild(EFI_HANDLE Handle, EFI_GUID *ServiceGuid, EFI_GUID *ProtocolGuid, EFI_HANDLE *Child, VOID **Interface) {
  EFI_STATUS Status = NetServiceChildCreate(Handle, gImageHandle, ServiceGuid, Child);
  if (EFI_ERROR(Status)) {
    *Child = NULL;
    return Status;
  }
  return gBS->OpenProtocol(*Child, ProtocolGuid, Interface, gImageHandle, Handle, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

VOID CloseServiceChild(EFI_HANDLE Handle, EFI_GUID *ServiceGuid, EFI_GUID *ProtocolGuid, EFI_HANDLE Child) {
  if (Child == NULL) {
    return;
  }
  gBS->CloseProtocol(Child, ProtocolGuid, gImageHandle, Handle);
  NetServiceChildDestroy(Handle, gImageHandle, ServiceGuid, Child);
}

// Runs DHCP on Dhcp4 asking for the subnet mask and router. *Started
// tells whether this call started it (and so must stop it).
EFI_STATUS RunDhcp(EFI_DHCP4_PROTOCOL *Dhcp4, EFI_DHCP4_MODE_DATA *Mode, BOOLEAN *Started) {
  UINT8 ParameterRequest[] = {55, 2, 1, 3};
  EFI_DHCP4_PACKET_OPTION *OptionList[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(ParameterRequest)};
  EFI_DHCP4_CONFIG_DATA Config;
  ZeroMem(&Config, sizeof(Config));
  Config.OptionCount = 1;
  Config.OptionList = OptionList;
  EFI_STATUS Status = Dhcp4->Configure(Dhcp4, &Config);
  if (EFI_ERROR(Status) && Status != EFI_ACCESS_DENIED) {
    LoaderPrint(u"Error while configuring the DHCP4 protocol\n");
    return Status;
  }
  Status = Dhcp4->Start(Dhcp4, NULL);
  if (Status == EFI_ALREADY_STARTED) {
    Status = EFI_SUCCESS;
  } else if (EFI_ERROR(Status)) {
    LoaderPrint(u"DHCP configuration failed\n");
    return Status;
  } else {
    *Started = TRUE;
  }
  Status = Dhcp4->GetModeData(Dhcp4, Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Mode->State != Dhcp4Bound) {
    LoaderPrint(u"DHCP configuration failed\n");
    return EFI_TIMEOUT;
  }
  return EFI_SUCCESS;
}

// Downloads FileName into pages of growing size until it fits or the
// largest buffer is too small.
EFI_STATUS Download(EFI_MTFTP4_PROTOCOL *Mtftp4, CHAR8 *FileName, TFTP_PROGRESS *Progress, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                    UINTN *ImageSize) {
  UINT64 BufferSize = Progress->FileSize != 0 ? Progress->FileSize : PcdTftpMaxFileSize;
  UINT64 Largest = Progress->FileSize != 0 ? PcdTftpMaxAnnouncedFileSize : PcdTftpMaxFileSize;
  while (BufferSize <= Largest) {
    UINTN Pages = EFI_SIZE_TO_PAGES(UINTN(BufferSize));
    EFI_PHYSICAL_ADDRESS Address = *Image;
    EFI_STATUS Status = gBS->AllocatePages(Type, EfiBootServicesCode, Pages, &Address);
    if (EFI_ERROR(Status)) {
      LoaderPrint(u"Failed to allocate space for image\n");
      return Status;
    }
    Progress->BytesReceived = 0;
    Progress->BytesShown = 0;
    EFI_MTFTP4_TOKEN Token;
    ZeroMem(&Token, sizeof(Token));
    Token.Filename = reinterpret_cast<UINT8 *>(FileName);
    Token.BufferSize = BufferSize;
    Token.Buffer = reinterpret_cast<VOID *>(UINTN(Address));
    Token.Context = Progress;
    Token.CheckPacket = TftpProgressCallback;
    LoaderPrint(u"Downloading the file <%a> from the TFTP server\n", FileName);
    Status = Mtftp4->ReadFile(Mtftp4, &Token);
    LoaderPrint(u"\n");
    if (!EFI_ERROR(Status)) {
      // The pages are freed by the caller by the size it gets: an empty
      // file, or a size the buffer could not hold, is not a file.
      if (Token.BufferSize == 0) {
        Status = EFI_BAD_BUFFER_SIZE;
      } else if (Token.BufferSize > BufferSize) {
        Status = EFI_DEVICE_ERROR;
      } else {
        // The caller frees the pages by the file's size: the part of the
        // buffer the file did not need goes back now.
        UINTN Used = EFI_SIZE_TO_PAGES(UINTN(Token.BufferSize));
        if (Used < Pages) {
          gBS->FreePages(Address + EFI_PAGES_TO_SIZE(Used), Pages - Used);
        }
        *Image = Address;
        if (ImageSize != NULL) {
          *ImageSize = UINTN(Token.BufferSize);
        }
        return EFI_SUCCESS;
      }
    }
    gBS->FreePages(Address, Pages);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    LoaderPrint(u"Downloading failed, file larger than expected.\n");
    BufferSize = (BufferSize / TFTP_BUFFER_STEP + 1) * TFTP_BUFFER_STEP;
  }
  return EFI_BUFFER_TOO_SMALL;
}

}  // namespace

UINT64 TftpAnnouncedSize(const EFI_MTFTP4_OPTION *Options, UINT32 Count) {
  for (UINT32 I = 0; Options != NULL && I < Count; I++) {
    auto *Name = reinterpret_cast<const CHAR8 *>(Options[I].OptionStr);
    auto *Value = reinterpret_cast<const CHAR8 *>(Options[I].ValueStr);
    // Option names are case-insensitive (RFC 2347); "tsizes" is another option.
    if (Name == NULL || Value == NULL || AsciiStriCmp(Name, mTsizeName) != 0) {
      continue;
    }
    CHAR8 *End = NULL;
    UINT64 Parsed = 0;
    if (!RETURN_ERROR(AsciiStrDecimalToUint64S(Value, &End, &Parsed)) && End != Value && *End == 0) {
      return Parsed;
    }
    return 0;
  }
  return 0;
}

EFI_STATUS EFIAPI TftpProgressCallback(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, UINT16 PacketLen, EFI_MTFTP4_PACKET *Packet) {
  if (Token == NULL || Token->Context == NULL || Packet == NULL || PacketLen < mTftpDataHeader) {
    return EFI_SUCCESS;
  }
  auto *Progress = static_cast<TFTP_PROGRESS *>(Token->Context);
  if (NTOHS(ReadUnaligned16(&Packet->OpCode)) != EFI_MTFTP4_OPCODE_DATA) {
    return EFI_SUCCESS;
  }
  CHAR16 Bar[TFTP_PROGRESS_BAR_WIDTH + 3];
  if (Progress->BytesReceived == 0) {
    if (Progress->FileSize != 0) {
      BuildBar(Bar, 0);
      LoaderPrint(u"%s       0 Kb", Bar);
    } else {
      LoaderPrint(u"    0 Kb");
    }
  }
  Progress->BytesReceived += PacketLen - mTftpDataHeader;
  if (Progress->FileSize != 0) {
    UINT64 Length = BarLength(Progress->BytesReceived, Progress->FileSize);
    if (Length > BarLength(Progress->BytesShown, Progress->FileSize)) {
      PrintRepeated(u'\b', mBarBackspaces);
      BuildBar(Bar, UINTN(Length));
      LoaderPrint(u"%s %7d Kb", Bar, UINT32(Progress->BytesReceived / 1024));
      Progress->BytesShown = Progress->BytesReceived;
    }
  } else if (Progress->BytesReceived / mCountStep > Progress->BytesShown / mCountStep) {
    PrintRepeated(u'\b', mCountBackspaces);
    LoaderPrint(u"%7d Kb", UINT32(Progress->BytesReceived / 1024));
    Progress->BytesShown = Progress->BytesReceived;
  }
  return EFI_SUCCESS;
}

BOOLEAN TftpSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (RemainingDevicePath == NULL || IsDevicePathEnd(RemainingDevicePath) || !IsIpv4Node(RemainingDevicePath)) {
    return FALSE;
  }
  if (!IsFilePathNode(NextDevicePathNode(RemainingDevicePath))) {
    return FALSE;
  }
  VOID *Interface = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface))) {
    return FALSE;
  }
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiMtftp4ServiceBindingProtocolGuid, &Interface));
}

EFI_STATUS TftpLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                    EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  // The node as the full record; an older, shorter node has no gateway
  // and subnet mask.
  IPv4_DEVICE_PATH Node;
  ZeroMem(&Node, sizeof(Node));
  CopyMem(&Node, RemainingDevicePath, Min<UINTN>(DevicePathNodeLength(RemainingDevicePath), sizeof(Node)));
  const EFI_DEVICE_PATH_PROTOCOL *FileNode = NextDevicePathNode(RemainingDevicePath);
  BOOLEAN UseDhcp = Node.StaticIpAddress == FALSE;

  EFI_HANDLE Dhcp4Child = NULL;
  EFI_HANDLE Mtftp4Child = NULL;
  EFI_DHCP4_PROTOCOL *Dhcp4 = NULL;
  EFI_MTFTP4_PROTOCOL *Mtftp4 = NULL;
  BOOLEAN DhcpStarted = FALSE;
  CHAR8 *FileName = NULL;
  TFTP_PROGRESS *Progress = NULL;
  EFI_DHCP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  EFI_STATUS Status = EFI_SUCCESS;

  do {
    if (UseDhcp) {
      Status = OpenServiceChild(Handle, &gEfiDhcp4ServiceBindingProtocolGuid, &gEfiDhcp4ProtocolGuid, &Dhcp4Child, reinterpret_cast<VOID **>(&Dhcp4));
      if (EFI_ERROR(Status)) {
        LoaderPrint(u"Unable to open DHCP4 protocol\n");
        break;
      }
    }
    Status = OpenServiceChild(Handle, &gEfiMtftp4ServiceBindingProtocolGuid, &gEfiMtftp4ProtocolGuid, &Mtftp4Child, reinterpret_cast<VOID **>(&Mtftp4));
    if (EFI_ERROR(Status)) {
      LoaderPrint(u"Unable to open MTFTP4 protocol\n");
      break;
    }
    if (UseDhcp) {
      Status = RunDhcp(Dhcp4, &Mode, &DhcpStarted);
      if (EFI_ERROR(Status)) {
        break;
      }
    }

    EFI_MTFTP4_CONFIG_DATA Config;
    ZeroMem(&Config, sizeof(Config));
    Config.UseDefaultSetting = FALSE;
    if (UseDhcp) {
      Config.StationIp = Mode.ClientAddress;
      Config.SubnetMask = Mode.SubnetMask;
      Config.GatewayIp = Mode.RouterAddress;
    } else {
      Config.StationIp = Node.LocalIpAddress;
      Config.SubnetMask = Node.SubnetMask;
      Config.GatewayIp = Node.GatewayIpAddress;
    }
    Config.ServerIp = Node.RemoteIpAddress;
    Config.LocalPort = 0;
    Config.InitialServerPort = 0;
    Config.TryCount = TFTP_TRY_COUNT;
    Config.TimeoutValue = TFTP_TIMEOUT_SECONDS;
    Status = Mtftp4->Configure(Mtftp4, &Config);
    if (EFI_ERROR(Status)) {
      LoaderPrint(u"Error while configuring the MTFTP4 protocol\n");
      break;
    }

    FileName = DownloadFileName(FileNode);
    if (FileName == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    UINT64 FileSize = QueryFileSize(Mtftp4, FileName);
    Progress = AllocateZeroRecord<TFTP_PROGRESS>();
    if (Progress == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Progress->FileSize = FileSize;
    Status = Download(Mtftp4, FileName, Progress, Type, Image, ImageSize);
  } while (FALSE);

  if (DhcpStarted) {
    Dhcp4->Stop(Dhcp4);
  }
  CloseServiceChild(Handle, &gEfiDhcp4ServiceBindingProtocolGuid, &gEfiDhcp4ProtocolGuid, Dhcp4Child);
  if (FileName != NULL) {
    FreePool(FileName);
  }
  CloseServiceChild(Handle, &gEfiMtftp4ServiceBindingProtocolGuid, &gEfiMtftp4ProtocolGuid, Mtftp4Child);
  if (Progress != NULL) {
    FreePool(Progress);
  }
  if (EFI_ERROR(Status)) {
    *Image = 0;
    LoaderPrint(u"Failed to download the file - Error=%r\n", Status);
  }
  return Status;
}
