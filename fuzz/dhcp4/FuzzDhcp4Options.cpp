// DHCP messages from outside: an arbitrary message (as a server's reply
// arrives) through the option parser, the option lookup and the packet
// builder with the message as seed. Every option handed out must lie
// wholly inside the message, a built packet must parse again, and nothing
// may be left in pool memory.
//
// Input: [option-list room][delete code][append code][append length][message...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "platform/core/Platform.h"
#include "platform/drivers/dhcp4/Dhcp4Driver.h"

namespace {

void CheckParse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 Room, bool MustParse) {
  UINT32 Count = Room;
  std::vector<EFI_DHCP4_PACKET_OPTION *> List(Room + 1, nullptr);
  EFI_STATUS Status = Dhcp4Parse(This, Packet, &Count, Room == 0 ? nullptr : List.data());
  if (MustParse && Status != EFI_SUCCESS && Status != EFI_BUFFER_TOO_SMALL) {
    fuzz::Fail("a built packet does not parse: " + std::to_string(Status));
  }
  if (Status == EFI_BUFFER_TOO_SMALL && Count <= Room) {
    fuzz::Fail("too small, yet the count fits the room");
  }
  if (Status != EFI_SUCCESS) {
    return;
  }
  if (Count > Room) {
    fuzz::Fail("more options reported than there was room for");
  }
  const UINT8 *Begin = reinterpret_cast<const UINT8 *>(&Packet->Dhcp4);
  const UINT8 *End = Begin + Packet->Length;
  for (UINT32 I = 0; I < Count; I++) {
    const UINT8 *Option = reinterpret_cast<const UINT8 *>(List[I]);
    if (Option < Begin || Option + 2 > End || Option + 2 + List[I]->Length > End) {
      fuzz::Fail("an option outside the message");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 4 || Size > 65536) {
    return 0;
  }
  host::Platform *P = &fuzz::BeginInput();
  const UINT32 Room = Data[0] % 64;
  UINT8 DeleteCode = Data[1];
  const UINT8 AppendCode = Data[2];
  const UINT8 AppendLength = Data[3];
  const UINT8 *Message = Data + 4;
  const UINT32 Length = UINT32(Size - 4);
  // The protocol pointer is only checked for presence by these calls.
  EFI_DHCP4_PROTOCOL Protocol = {};

  EFI_DHCP4_PACKET *Packet = Dhcp4AllocatePacket(Length);
  if (Packet == nullptr) {
    fuzz::EndInput();
    return 0;
  }
  if (Length != 0) {
    memcpy(&Packet->Dhcp4, Message, Length);
  }
  Packet->Length = Length;
  CheckParse(&Protocol, Packet, Room, false);
  for (UINT32 Code = 0; Code < 256; Code += 53) {
    const UINT8 *Found = Dhcp4FindOption(Message, Length, UINT8(Code));
    if (Found != nullptr && (Found < Message || Found + 2 > Message + Length || Found + 2 + Found[1] > Message + Length)) {
      fuzz::Fail("a found option outside the message");
    }
  }

  std::vector<UINT8> Append(2 + AppendLength, 0x5A);
  Append[0] = AppendCode;
  Append[1] = AppendLength;
  EFI_DHCP4_PACKET_OPTION *AppendList[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Append.data())};
  EFI_DHCP4_PACKET *Built = nullptr;
  // The appended option is the caller's own, not outside input: pad, end
  // and the overload option (which changes how the fields are read) are
  // not something a caller appends.
  UINT32 AppendCount = (AppendCode == 0 || AppendCode == 52 || AppendCode == 255) ? 0 : 1;
  EFI_STATUS Status = Dhcp4Build(&Protocol, Packet, 1, &DeleteCode, AppendCount,
                                 AppendList, &Built);
  if (Status == EFI_SUCCESS) {
    if (Built == nullptr) {
      fuzz::Fail("built without a packet");
    }
    CheckParse(&Protocol, Built, 64, true);
    FreePool(Built);
  } else if (Built != nullptr) {
    fuzz::Fail("failed build handed out a packet");
  }
  FreePool(Packet);

  fuzz::EndInput();
  return 0;
}
