// A UEFI application on the IPv4 driver's children, for real firmware: it
// waits for the controller's default address (the driver's default DHCP
// policy), pings a host, answers UDP echo, and can stay up for a while so
// that a peer can ping it. Load options (words, any order):
//   ping=A.B.C.D   the host to ping (default 10.0.2.2, QEMU's gateway)
//   count=N        echo requests (default 3), size=BYTES (default 56)
//   serve=SECONDS  stay up that long after the ping run (default 0)
//   udp=PORT       answer UDP echo on PORT while up (default 7)
#include "network/services/Ip4Services.h"
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"
#include "lib/print/PrintLib.h"
#include "lib/uefi/Protocol/Ip4Config2.h"
#include "lib/uefi/Protocol/LoadedImage.h"
#include "lib/uefi/Protocol/SimpleNetwork.h"

namespace {

struct PROBE_OPTIONS {
  UINT32 Target = (10u << 24) | (0u << 16) | (2u << 8) | 2u;
  UINT32 Count = 3;
  UINT32 Size = 56;
  UINT32 ServeSeconds = 0;
  UINT16 UdpPort = 7;
};

struct PROBE_STATE {
  BOOLEAN HaveAddress;
  BOOLEAN PingDone;
  UINT32 Received;
};

VOID Say(const CHAR16 *Format, ...) {
  CHAR16 Line[256];
  VA_LIST Marker;
  VA_START(Marker, Format);
  PrintUnicodeList(Line, sizeof(Line), Format, Marker);
  VA_END(Marker);
  gST->ConOut->OutputString(gST->ConOut, Line);
}

VOID OnAddress(VOID *Context, UINT32 Address, UINT32 Prefix) {
  auto *State = static_cast<PROBE_STATE *>(Context);
  if (!State->HaveAddress) {
    Say(u"quorlin probe: address %d.%d.%d.%d/%d\r\n", Address >> 24, (Address >> 16) & 0xFF, (Address >> 8) & 0xFF, Address & 0xFF, Prefix);
  }
  State->HaveAddress = TRUE;
}

VOID OnReply(VOID *Context, UINT32 From, UINT32 Bytes, UINT16 Sequence) {
  static_cast<PROBE_STATE *>(Context)->Received++;
  Say(u"quorlin probe: reply from %d.%d.%d.%d: bytes=%d seq=%d\r\n", From >> 24, (From >> 16) & 0xFF, (From >> 8) & 0xFF, From & 0xFF, Bytes, Sequence);
}

VOID OnPingDone(VOID *Context, UINT32 Sent, UINT32 Received) {
  static_cast<PROBE_STATE *>(Context)->PingDone = TRUE;
  Say(u"quorlin probe: %d sent, %d received\r\n", Sent, Received);
}

VOID OnFailed(VOID *Context, const CHAR8 *What, EFI_STATUS Status) { Say(u"quorlin probe: %a: %r\r\n", What, Status); }

// Reads "name=value" words of the load options.
VOID ParseOptions(EFI_HANDLE ImageHandle, PROBE_OPTIONS *Options) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded))) ||
      Loaded->LoadOptions == nullptr || Loaded->LoadOptionsSize < sizeof(CHAR16)) {
    return;
  }
  UINTN Length = Loaded->LoadOptionsSize / sizeof(CHAR16);
  CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroPool((Length + 1) * sizeof(CHAR16)));
  if (Text == nullptr) {
    return;
  }
  CopyMem(Text, Loaded->LoadOptions, Length * sizeof(CHAR16));
  for (CHAR16 *Word = Text; *Word != u'\0';) {
    CHAR16 *End = Word;
    while (*End != u'\0' && *End != u' ') {
      End++;
    }
    BOOLEAN Last = *End == u'\0';
    *End = u'\0';
    CHAR16 *Value = StrStr(Word, u"=");
    if (Value != nullptr) {
      *Value++ = u'\0';
      if (StrCmp(Word, u"ping") == 0) {
        EFI_IPv4_ADDRESS Address;
        if (!RETURN_ERROR(StrToIpv4Address(Value, nullptr, &Address, nullptr))) {
          Options->Target = Ip4ToHost(Address);
        }
      } else if (StrCmp(Word, u"count") == 0) {
        Options->Count = UINT32(StrDecimalToUintn(Value));
      } else if (StrCmp(Word, u"size") == 0) {
        Options->Size = UINT32(StrDecimalToUintn(Value));
      } else if (StrCmp(Word, u"serve") == 0) {
        Options->ServeSeconds = UINT32(StrDecimalToUintn(Value));
      } else if (StrCmp(Word, u"udp") == 0) {
        Options->UdpPort = UINT16(StrDecimalToUintn(Value));
      }
    }
    Word = Last ? End : End + 1;
  }
  FreePool(Text);
}

// The controller's default address, once its configuration has one.
BOOLEAN DefaultAddress(EFI_IP4_CONFIG2_PROTOCOL *Config2, PROBE_STATE *State) {
  if (Config2 == nullptr) {
    return FALSE;
  }
  UINTN Size = 0;
  if (Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return FALSE;
  }
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocateZeroPool(Size));
  if (Info == nullptr) {
    return FALSE;
  }
  BOOLEAN Have = FALSE;
  if (!EFI_ERROR(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info))) {
    UINT32 Address = Ip4ToHost(Info->StationAddress);
    UINT32 Mask = Ip4ToHost(Info->SubnetMask);
    if (Address != 0) {
      UINT32 Prefix = 0;
      for (UINT32 Bits = Mask; (Bits & 0x80000000u) != 0; Bits <<= 1) {
        Prefix++;
      }
      OnAddress(State, Address, Prefix);
      Have = TRUE;
    }
  }
  FreePool(Info);
  return Have;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = LibInitializeTables(ImageHandle, SystemTable);
  if (EFI_ERROR(Status) || EFI_ERROR(Status = DpcLibInitialize())) {
    return Status;
  }
  // The probe may serve for longer than the five minutes the boot manager
  // gives an application before its watchdog resets the machine.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  PROBE_OPTIONS Options;
  ParseOptions(ImageHandle, &Options);
  // A driver loaded after the controllers were connected binds only when
  // they are connected again, as a boot manager's connect-all would.
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_STATUS Connect = gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
      Say(u"quorlin probe: connecting network controller %d: %r\r\n", Index, Connect);
    }
    FreePool(Handles);
  }
  Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiIp4ServiceBindingProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    Say(u"quorlin probe: no IPv4 service: %r\r\n", Status);
    return Status;
  }
  EFI_HANDLE Controller = Handles[0];
  FreePool(Handles);
  Say(u"quorlin probe: IPv4 service found\r\n");

  PROBE_STATE State = {};
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config2));
  IP4_SERVICE_EVENTS Events = {&State, OnAddress, OnReply, OnPingDone, OnFailed};
  IP4_STATION Default = {0, 0, 0};
  UDP_ECHO_SERVICE *Echo = nullptr;
  Status = UdpEchoStart(Controller, ImageHandle, &Default, Options.UdpPort, &Events, &Echo);
  if (EFI_ERROR(Status)) {
    Say(u"quorlin probe: udp echo: %r\r\n", Status);
    return Status;
  }
  PING_OPTIONS Ping = {Options.Target, Options.Count, Options.Size, 200};
  PING_SERVICE *Pinger = nullptr;
  EFI_EVENT Tick = nullptr;
  Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Tick);
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(Tick, TimerPeriodic, 100000);  // 10 ms
  }
  if (EFI_ERROR(Status)) {
    UdpEchoStop(Echo);
    return Status;
  }
  // Time is counted in ticks: the address comes within a minute or never.
  UINT64 Ticks = 0;
  UINT64 ServeUntil = 0;
  while (Ticks < 6000 + UINT64(Options.ServeSeconds) * 100) {
    UINTN Index = 0;
    gBS->WaitForEvent(1, &Tick, &Index);
    DpcDispatch();
    Ticks++;
    if (!State.HaveAddress && Ticks % 10 == 0) {
      DefaultAddress(Config2, &State);
    }
    if (State.HaveAddress && Pinger == nullptr && !State.PingDone) {
      if (EFI_ERROR(PingStart(Controller, ImageHandle, &Default, &Ping, &Events, &Pinger))) {
        break;
      }
    }
    if (Pinger != nullptr && PingFinished(Pinger)) {
      PingStop(Pinger);
      Pinger = nullptr;
      State.PingDone = TRUE;
      ServeUntil = Ticks + UINT64(Options.ServeSeconds) * 100;
      if (Options.ServeSeconds != 0) {
        Say(u"quorlin probe: serving for %d s\r\n", Options.ServeSeconds);
      }
    }
    if (State.PingDone && Ticks >= ServeUntil) {
      break;
    }
  }
  if (Pinger != nullptr) {
    PingStop(Pinger);
  }
  Say(u"quorlin probe: %d udp datagrams echoed\r\n", UINTN(UdpEchoCount(Echo)));
  UdpEchoStop(Echo);
  gBS->CloseEvent(Tick);
  if (!State.HaveAddress) {
    Say(u"quorlin probe: no address\r\n");
    return EFI_NO_MAPPING;
  }
  return State.Received == Options.Count ? EFI_SUCCESS : EFI_TIMEOUT;
}
