// DHCP options: the bounded walk over a message's option fields (with the
// overload of the file and server name fields), and the Parse and Build
// members that callers use on packets.
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "platform/drivers/dhcp4/Dhcp4Driver.h"

namespace {

// Walks the tag-length-value options of a DHCP message and uses that one walk to validate, search,
// list and rebuild them. Callers first turn a packet into a message pointer, which checks its
// recorded sizes; the walk then checks the fixed part and the magic before it hands each option to
// a visitor. Visitors keep their state in a small context struct and return FALSE to end the walk.
// Parse and Build both run two passes over the same bytes, one to count or measure and one to
// store, so the message must not change between them.
constexpr UINT32 kServerNameOffset = 44;
constexpr UINT32 kServerNameSize = 64;
constexpr UINT32 kFileOffset = 108;
constexpr UINT32 kFileSize = 128;

// Walks one field. Overload receives the value of an overload option when
// it is not NULL (the options field only).
EFI_STATUS WalkField(const UINT8 *Field, UINT32 Size, DHCP4_OPTION_VISITOR Visit, VOID *Context, UINT8 *Overload,
                     BOOLEAN *Stopped) {
  UINT32 Index = 0;
  while (Index < Size) {
    UINT8 Code = Field[Index];
    if (Code == DHCP4_TAG_PAD) {
      Index++;
      continue;
    }
    if (Code == DHCP4_TAG_END) {
      return EFI_SUCCESS;
    }
    // Index is below Size here, so the subtraction cannot wrap.
    if (Size - Index < 2) {
      return EFI_INVALID_PARAMETER;  // no room for the length byte
    }
    UINT32 Length = Field[Index + 1];
    // Compared with the remaining space rather than by adding to Index. With Size 10 and Index 6,
    // two data bytes fit, so a Length of 3 is rejected.
    if (Length > Size - Index - 2) {
      return EFI_INVALID_PARAMETER;  // data past the end of the field
    }
    // The value is a bit mask: 1 selects the file field, 2 the server name field, 3 both. A NULL
    // Overload means one of those fields is being walked, where a further overload option is an
    // error. The option itself still goes to the visitor.
    if (Code == DHCP4_TAG_OVERLOAD) {
      if (Overload == NULL || Length != 1 || Field[Index + 2] < 1 || Field[Index + 2] > 3) {
        return EFI_INVALID_PARAMETER;
      }
      *Overload = Field[Index + 2];
    }
    if (!Visit(Field + Index, Context)) {
      *Stopped = TRUE;
      return EFI_SUCCESS;
    }
    // Skips code, length and data: an option with 4 data bytes at index 0 puts the next one at
    // index 6.
    Index += 2 + Length;
  }
  // A field whose options end exactly at Size is accepted without an end tag.
  return EFI_SUCCESS;
}

struct FIND_CONTEXT {
  UINT8 Code;
  const UINT8 *Found;
};

// Stops at the first match, so a later duplicate is not seen and the bytes after the match are not
// checked.
BOOLEAN FindVisitor(const UINT8 *Option, VOID *Context) {
  FIND_CONTEXT *Find = static_cast<FIND_CONTEXT *>(Context);
  if (Option[0] == Find->Code) {
    Find->Found = Option;
    return FALSE;
  }
  return TRUE;
}

struct COLLECT_CONTEXT {
  UINT32 Count;
  UINT32 Capacity;
  EFI_DHCP4_PACKET_OPTION **List;
};

// Counts even when nothing can be stored, which lets one visitor serve both passes of Parse. The
// stored pointers refer into the message itself.
BOOLEAN CollectVisitor(const UINT8 *Option, VOID *Context) {
  COLLECT_CONTEXT *Collect = static_cast<COLLECT_CONTEXT *>(Context);
  if (Collect->List != NULL && Collect->Count < Collect->Capacity) {
    Collect->List[Collect->Count] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(const_cast<UINT8 *>(Option));
  }
  Collect->Count++;
  return TRUE;
}

BOOLEAN AcceptAll(const UINT8 *, VOID *) { return TRUE; }

// Build's copy of the seed's options: deleted and replaced ones are left out.
struct COPY_CONTEXT {
  UINT32 DeleteCount;
  const UINT8 *DeleteList;
  UINT32 AppendCount;
  EFI_DHCP4_PACKET_OPTION **AppendList;
  UINT8 *Out;     // NULL while measuring
  UINT32 Length;  // bytes kept so far
};

// Reads the append entries without a NULL check; Build has already rejected NULL entries before
// any copy starts.
BOOLEAN Listed(const COPY_CONTEXT *Copy, UINT8 Code) {
  for (UINT32 Index = 0; Index < Copy->DeleteCount; Index++) {
    if (Copy->DeleteList[Index] == Code) {
      return TRUE;
    }
  }
  for (UINT32 Index = 0; Index < Copy->AppendCount; Index++) {
    if (Copy->AppendList[Index]->OpCode == Code) {
      return TRUE;  // replaced by the appended option
    }
  }
  return FALSE;
}

BOOLEAN CopyVisitor(const UINT8 *Option, VOID *Context) {
  COPY_CONTEXT *Copy = static_cast<COPY_CONTEXT *>(Context);
  if (Listed(Copy, Option[0])) {
    return TRUE;
  }
  // Code and length bytes plus data: a length byte of 4 gives 6 bytes.
  UINT32 Size = 2u + Option[1];
  if (Copy->Out != NULL) {
    CopyMem(Copy->Out + Copy->Length, Option, Size);
  }
  Copy->Length += Size;
  return TRUE;
}

}  // namespace

// The length test must come before the compare, which reads the four magic bytes after the header.
BOOLEAN Dhcp4MessageLooksValid(const UINT8 *Message, UINT32 Length) {
  return Message != NULL && Length >= DHCP4_FIXED_SIZE && CompareMem(Message + DHCP4_HEADER_SIZE, DHCP4_MAGIC, 4) == 0;
}

EFI_STATUS Dhcp4WalkOptions(const UINT8 *Message, UINT32 Length, DHCP4_OPTION_VISITOR Visit, VOID *Context) {
  if (!Dhcp4MessageLooksValid(Message, Length)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Overload = 0;
  BOOLEAN Stopped = FALSE;
  EFI_STATUS Status = WalkField(Message + DHCP4_FIXED_SIZE, Length - DHCP4_FIXED_SIZE, Visit, Context, &Overload, &Stopped);
  // A visitor that stops ends the whole walk with success, so the overloaded fields are then not
  // read.
  if (EFI_ERROR(Status) || Stopped) {
    return Status;
  }
  // The file field is read before the server name field.
  if ((Overload & 1) != 0) {
    Status = WalkField(Message + kFileOffset, kFileSize, Visit, Context, NULL, &Stopped);
    if (EFI_ERROR(Status) || Stopped) {
      return Status;
    }
  }
  if ((Overload & 2) != 0) {
    Status = WalkField(Message + kServerNameOffset, kServerNameSize, Visit, Context, NULL, &Stopped);
  }
  return Status;
}

// Returns a pointer to the option's code byte inside Message, or NULL when it is absent or the
// walk fails before reaching it.
const UINT8 *Dhcp4FindOption(const UINT8 *Message, UINT32 Length, UINT8 Code) {
  FIND_CONTEXT Find = {Code, NULL};
  if (EFI_ERROR(Dhcp4WalkOptions(Message, Length, FindVisitor, &Find))) {
    return NULL;
  }
  return Find.Found;
}

// Size is tested against the offset first, so that the subtraction in the Length test cannot wrap.
const UINT8 *Dhcp4PacketMessage(const EFI_DHCP4_PACKET *Packet) {
  if (Packet == NULL || Packet->Size < OFFSET_OF(EFI_DHCP4_PACKET, Dhcp4) ||
      Packet->Length > Packet->Size - OFFSET_OF(EFI_DHCP4_PACKET, Dhcp4)) {
    return NULL;
  }
  return reinterpret_cast<const UINT8 *>(&Packet->Dhcp4);
}

// MessageSize counts message bytes only; the packet's leading fields are added here. Length stays
// 0 until the caller has filled in the message.
EFI_DHCP4_PACKET *Dhcp4AllocatePacket(UINT32 MessageSize) {
  UINT32 Size = UINT32(OFFSET_OF(EFI_DHCP4_PACKET, Dhcp4)) + MessageSize;
  EFI_DHCP4_PACKET *Packet = static_cast<EFI_DHCP4_PACKET *>(AllocateZeroPool(Size));
  if (Packet != NULL) {
    Packet->Size = Size;
    Packet->Length = 0;
  }
  return Packet;
}

// The list entries point into Packet, so they are usable only as long as it is.
EFI_STATUS EFIAPI Dhcp4Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 *OptionCount,
                             EFI_DHCP4_PACKET_OPTION *PacketOptionList[]) {
  if (This == NULL || Packet == NULL || OptionCount == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Message = Dhcp4PacketMessage(Packet);
  if (Message == NULL || !Dhcp4MessageLooksValid(Message, Packet->Length)) {
    return EFI_INVALID_PARAMETER;
  }
  // Count first, so that a malformed list hands out nothing.
  COLLECT_CONTEXT Collect = {0, 0, NULL};
  EFI_STATUS Status = Dhcp4WalkOptions(Message, Packet->Length, CollectVisitor, &Collect);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Needed = Collect.Count;
  // With 5 options and room for 3, the caller gets 5 back in OptionCount and can retry with a
  // larger list.
  if (Needed > *OptionCount || (Needed != 0 && PacketOptionList == NULL)) {
    *OptionCount = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  Collect = {0, Needed, PacketOptionList};
  // The status can be ignored, since the first pass succeeded over the same bytes.
  Dhcp4WalkOptions(Message, Packet->Length, CollectVisitor, &Collect);
  *OptionCount = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Build(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *SeedPacket, UINT32 DeleteCount, UINT8 *DeleteList,
                             UINT32 AppendCount, EFI_DHCP4_PACKET_OPTION *AppendList[], EFI_DHCP4_PACKET **NewPacket) {
  if (This == NULL || SeedPacket == NULL || NewPacket == NULL || (DeleteCount != 0 && DeleteList == NULL) ||
      (AppendCount != 0 && AppendList == NULL) || DeleteCount > 255 || AppendCount > 255) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Seed = Dhcp4PacketMessage(SeedPacket);
  // This full walk also covers overloaded fields, so the two copy passes below can ignore their
  // status.
  if (Seed == NULL || !Dhcp4MessageLooksValid(Seed, SeedPacket->Length) ||
      EFI_ERROR(Dhcp4WalkOptions(Seed, SeedPacket->Length, AcceptAll, NULL))) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Appended = 0;
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    EFI_DHCP4_PACKET_OPTION *Option = AppendList[Index];
    if (Option == NULL || Option->OpCode == DHCP4_TAG_PAD || Option->OpCode == DHCP4_TAG_END) {
      return EFI_INVALID_PARAMETER;
    }
    // Cannot overflow: at most 255 options of 2 + 255 bytes make 65535.
    Appended += 2u + Option->Length;
  }
  COPY_CONTEXT Copy = {DeleteCount, DeleteList, AppendCount, AppendList, NULL, 0};
  // Only the options field is rebuilt; the file and server name fields
  // (and an overload option naming them) are kept as they are.
  BOOLEAN Stopped = FALSE;
  UINT8 Overload = 0;
  // Measuring pass: Out is NULL, so only Length grows. Padding and the end tag never reach the
  // visitor and are not counted.
  WalkField(Seed + DHCP4_FIXED_SIZE, SeedPacket->Length - DHCP4_FIXED_SIZE, CopyVisitor, &Copy, &Overload, &Stopped);
  UINT32 Kept = Copy.Length;
  // The extra byte is for the end tag. Keeping 9 bytes and appending 6 gives the fixed size plus
  // 16.
  UINT32 MessageSize = DHCP4_FIXED_SIZE + Kept + Appended + 1;
  EFI_DHCP4_PACKET *Packet = Dhcp4AllocatePacket(MessageSize);
  if (Packet == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Out = reinterpret_cast<UINT8 *>(&Packet->Dhcp4);
  CopyMem(Out, Seed, DHCP4_FIXED_SIZE);
  Copy.Out = Out + DHCP4_FIXED_SIZE;
  // Must be reset, because Length is also the write position in the second pass.
  Copy.Length = 0;
  WalkField(Seed + DHCP4_FIXED_SIZE, SeedPacket->Length - DHCP4_FIXED_SIZE, CopyVisitor, &Copy, &Overload, &Stopped);
  UINT32 Offset = DHCP4_FIXED_SIZE + Copy.Length;
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    UINT32 Size = 2u + AppendList[Index]->Length;
    CopyMem(Out + Offset, AppendList[Index], Size);
    Offset += Size;
  }
  // The seed's own end tag was not copied, so the new list is closed here.
  Out[Offset++] = DHCP4_TAG_END;
  Packet->Length = Offset;
  *NewPacket = Packet;
  return EFI_SUCCESS;
}
