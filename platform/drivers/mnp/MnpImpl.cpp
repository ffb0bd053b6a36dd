// The Managed Network protocol members, the receive path (Simple Network
// to the children's filters and tokens) and the transmit path.
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "platform/drivers/HostCheck.h"
#include "platform/drivers/mnp/MnpDriver.h"

namespace {

// Moves frames between Simple Network and the children. A poll, from the timer or from a child,
// reads frames into MNP_FRAME buffers; MnpDispatchFrame queues a wrap for each child that takes
// one, MnpDeliver pairs wraps with posted tokens, and the recycle event brings wrap and buffer
// back for reuse. Transmit gathers the fragments into a driver buffer and completes its token
// before returning. Child and service state is worked on at TPL_CALLBACK, while the lists the
// recycle notification also edits need TPL_NOTIFY. The Polling flag keeps one poll from starting
// inside another.
constexpr UINT32 kEthernetHeaderSize = 14;

VOID EFIAPI MnpRecycleNotify(EFI_EVENT Event, VOID *Context);

// The child behind This, or NULL when This is none of ours.
MNP_INSTANCE *InstanceOf(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  if (This == NULL) {
    return NULL;
  }
  MNP_INSTANCE *Instance = RecordFromMember(This, &MNP_INSTANCE::Mnp);
  return Instance->Signature == MNP_INSTANCE_SIGNATURE ? Instance : NULL;
}

// The child behind This; EFI_NOT_STARTED until it is configured.
EFI_STATUS ConfiguredInstance(EFI_MANAGED_NETWORK_PROTOCOL *This, MNP_INSTANCE **Instance) {
  *Instance = InstanceOf(This);
  if (*Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return (*Instance)->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

// The number of address bytes to compare or copy. A mode value of 0, or one larger than
// EFI_MAC_ADDRESS can hold, falls back to 6, so callers stay inside the address: 6 gives 6, and 0
// or 40 also give 6.
UINT32 HwSize(MNP_SERVICE *Service) {
  UINT32 Size = Service->Snp->Mode->HwAddressSize;
  return Size == 0 || Size > sizeof(EFI_MAC_ADDRESS) ? 6 : Size;
}

BOOLEAN IsBroadcast(MNP_SERVICE *Service, const UINT8 *Address) {
  return CompareMem(Address, Service->BroadcastAddress.Addr, HwSize(Service)) == 0;
}

// Serves both a child's own list and the service's shared one. Only the first Size bytes count, so
// whatever a caller left in the unused tail of the address does not matter.
MNP_GROUP *FindGroup(LIST_ENTRY *List, const EFI_MAC_ADDRESS *Address, UINT32 Size) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, List) {
    MNP_GROUP *Group = RecordFromMember(Entry, &MNP_GROUP::Link);
    if (CompareMem(Group->Address.Addr, Address->Addr, Size) == 0) {
      return Group;
    }
  }
  return NULL;
}

// Takes a child's group off its list and drops the child's share of the
// service-wide group.
VOID LeaveGroup(MNP_SERVICE *Service, MNP_GROUP *Mine) {
  MNP_GROUP *Shared = FindGroup(&Service->Groups, &Mine->Address, HwSize(Service));
  // With two children in a group the count is 2: the first to leave makes it 1 and the shared
  // entry stays, the second makes it 0 and frees it. The device filters are not touched here; the
  // caller refreshes them when it has finished leaving groups.
  if (Shared != NULL && --Shared->RefCnt == 0) {
    RemoveEntryList(&Shared->Link);
    Service->GroupCount--;
    FreePool(Shared);
  }
  RemoveEntryList(&Mine->Link);
  FreePool(Mine);
}

// Drops a child's hold on a frame; the last one keeps the buffer for the
// next receive (or frees it beyond the kept number). Runs at TPL_NOTIFY (the
// recycle notification) or with it raised.
VOID ReleaseFrame(MNP_FRAME *Frame) {
  // A NULL frame is normal: a recycled wrap has already given its frame up when FreeWrap comes to
  // it.
  if (Frame == NULL || --Frame->RefCnt != 0) {
    return;
  }
  MNP_SERVICE *Service = Frame->Service;
  if (Service->FreeFrameCount < PcdMnpFreeFramesKept) {
    Frame->NextFree = Service->FreeFrames;
    Service->FreeFrames = Frame;
    Service->FreeFrameCount++;
  } else {
    FreePool(Frame);
  }
}

// A frame buffer for the next receive or copy: a kept one, or a new one.
MNP_FRAME *MnpNewFrame(MNP_SERVICE *Service) {
  // The recycle notification puts frames on this list at TPL_NOTIFY and could otherwise cut in
  // between reading the head and moving it.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  MNP_FRAME *Frame = Service->FreeFrames;
  if (Frame != NULL) {
    Service->FreeFrames = Frame->NextFree;
    Service->FreeFrameCount--;
  }
  gBS->RestoreTPL(OldTpl);
  if (Frame == NULL) {
    // Data is declared with one byte, so the size is the offset of Data plus the link's full
    // frame. All frames of a service are equally large, which is why a kept one fits the next use.
    Frame = static_cast<MNP_FRAME *>(AllocatePool(OFFSET_OF(MNP_FRAME, Data) + Service->RxBufferSize));
    if (Frame == NULL) {
      return NULL;
    }
  }
  Frame->Service = Service;
  // Nobody holds the frame yet. MnpDispatchFrame sets the count to 1 when a child takes it, and
  // MnpPutFrame does so when it is handed back.
  Frame->RefCnt = 0;
  Frame->Length = 0;
  return Frame;
}

// Gives back a frame buffer no child took.
VOID MnpPutFrame(MNP_FRAME *Frame) {
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  // ReleaseFrame decrements before it tests. From 0 the count would wrap round and the buffer
  // would never be given back, so it is set to 1 first.
  Frame->RefCnt = 1;
  ReleaseFrame(Frame);
  gBS->RestoreTPL(OldTpl);
}

// Frees a wrap whose frame was never handed to a caller (or whose caller
// is gone for good).
VOID FreeWrap(MNP_RXDATA_WRAP *Wrap) {
  // The wrap must already be off its list. Its event is closed first, because the event's context
  // is this record and a later signal would reach freed memory.
  if (Wrap->RxData.RecycleEvent != NULL) {
    gBS->CloseEvent(Wrap->RxData.RecycleEvent);
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  ReleaseFrame(Wrap->Frame);
  gBS->RestoreTPL(OldTpl);
  Wrap->Signature = 0;
  FreePool(Wrap);
}

// A receive record with its recycle event: the oldest recycled one once
// the window of recycled records is full, or a new one.
MNP_RXDATA_WRAP *MnpNewWrap(MNP_SERVICE *Service) {
  MNP_RXDATA_WRAP *Wrap = NULL;
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  // Records are reused only once 64 are held, so a recycled one stays recognisable for a while if
  // its event is signalled again. Reaching that count also means the list is not empty.
  if (Service->RecycledCount >= PcdMnpRecycledWrapsKept) {
    Wrap = RecordFromMember(GetFirstNode(&Service->Recycled), &MNP_RXDATA_WRAP::Link);
    RemoveEntryList(&Wrap->Link);
    Service->RecycledCount--;
  }
  gBS->RestoreTPL(OldTpl);
  if (Wrap != NULL) {
    EFI_EVENT RecycleEvent = Wrap->RxData.RecycleEvent;
    // Clears the old frame's details but carries the event over. Its context is still this same
    // wrap, so no new event is needed.
    ZeroMem(&Wrap->RxData, sizeof(Wrap->RxData));
    Wrap->RxData.RecycleEvent = RecycleEvent;
    return Wrap;
  }
  Wrap = AllocateZeroRecord<MNP_RXDATA_WRAP>();
  if (Wrap == NULL) {
    return NULL;
  }
  // The wrap is the event's context, which is how MnpRecycleNotify finds the frame that the caller
  // is done with.
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, MnpRecycleNotify, Wrap, &Wrap->RxData.RecycleEvent))) {
    FreePool(Wrap);
    return NULL;
  }
  return Wrap;
}

// Expects TPL_CALLBACK, which is enough here since the recycle notification does not touch this
// list. A reused record still holds its old Token, which MnpReceive overwrites.
MNP_TOKEN_ITEM *MnpNewItem(MNP_SERVICE *Service) {
  if (IsListEmpty(&Service->SpareItems)) {
    return AllocateZeroRecord<MNP_TOKEN_ITEM>();
  }
  MNP_TOKEN_ITEM *Item = RecordFromMember(GetFirstNode(&Service->SpareItems), &MNP_TOKEN_ITEM::Link);
  RemoveEntryList(&Item->Link);
  Service->SpareItemCount--;
  return Item;
}

// Takes a token record off its list and keeps it for the next Receive.
VOID MnpDropItem(MNP_SERVICE *Service, MNP_TOKEN_ITEM *Item) {
  // The record may be freed below, so callers copy Item->Token out before they call this.
  RemoveEntryList(&Item->Link);
  if (Service->SpareItemCount < PcdMnpSpareTokenItems) {
    InsertHeadList(&Service->SpareItems, &Item->Link);
    Service->SpareItemCount++;
  } else {
    FreePool(Item);
  }
}

// The caller is done with a delivered frame. Runs at TPL_NOTIFY.
VOID EFIAPI MnpRecycleNotify(EFI_EVENT Event, VOID *Context) {
  MNP_RXDATA_WRAP *Wrap = static_cast<MNP_RXDATA_WRAP *>(Context);
  if (Wrap == NULL || Wrap->Signature != MNP_RXWRAP_SIGNATURE) {
    return;
  }
  // A wrap goes from Queued to Delivered to Recycled, and only a signal in the Delivered state
  // does any work. The other two states are reported and leave the lists as they are.
  if (Wrap->State == MnpWrapRecycled) {
    HostCheckReport("MNP: receive data recycled twice");
    return;
  }
  if (Wrap->State != MnpWrapDelivered) {
    HostCheckReport("MNP: receive data recycled before it was delivered");
    return;
  }
  MNP_SERVICE *Service = Wrap->Service;
  // The wrap is on its child's Delivered list or, after the child was reset, on the service's
  // Orphans. Unlinking is the same for both, so the child need not exist any more.
  RemoveEntryList(&Wrap->Link);
  ReleaseFrame(Wrap->Frame);
  // Cleared so that a later FreeWrap of this record does not release the frame a second time.
  Wrap->Frame = NULL;
  Wrap->State = MnpWrapRecycled;
  Wrap->Instance = NULL;
  // Kept a while with its event open, so that a second signal is caught
  // rather than landing on freed memory.
  InsertTailList(&Service->Recycled, &Wrap->Link);
  Service->RecycledCount++;
  // Trims the window from the oldest end: with 64 records held, adding one makes 65 and the oldest
  // is freed along with its event.
  while (Service->RecycledCount > PcdMnpRecycledWrapsKept) {
    MNP_RXDATA_WRAP *Old = RecordFromMember(GetFirstNode(&Service->Recycled), &MNP_RXDATA_WRAP::Link);
    RemoveEntryList(&Old->Link);
    Service->RecycledCount--;
    FreeWrap(Old);
  }
}

// The status is stored before the signal because the event's notification may read it at once. The
// token belongs to the caller again after the signal and is not touched any more.
VOID CompleteToken(EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
}

// Pairs queued frames with posted tokens.
VOID MnpDeliver(MNP_INSTANCE *Instance) {
  // Both lists are used first in, first out, so the oldest frame goes to the token posted first.
  // It ends as soon as either list is empty; the rest waits for the next poll or Receive.
  while (!IsListEmpty(&Instance->Queued) && !IsListEmpty(&Instance->RxTokens)) {
    MNP_RXDATA_WRAP *Wrap = RecordFromMember(GetFirstNode(&Instance->Queued), &MNP_RXDATA_WRAP::Link);
    MNP_TOKEN_ITEM *Item = RecordFromMember(GetFirstNode(&Instance->RxTokens), &MNP_TOKEN_ITEM::Link);
    // Copied out first, since dropping the item may free it. The item is off the list before the
    // event is signalled, so MnpReceive will accept the same token again.
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Item->Token;
    MnpDropItem(Instance->Service, Item);
    // The move to Delivered and the change of state happen as one step for the recycle
    // notification, which edits that list and tests that state.
    EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
    RemoveEntryList(&Wrap->Link);
    Instance->QueuedCount--;
    Wrap->State = MnpWrapDelivered;
    InsertTailList(&Instance->Delivered, &Wrap->Link);
    gBS->RestoreTPL(OldTpl);
    Instance->Service->Stats.FramesDelivered++;
    // The state is already Delivered when the caller first sees this pointer, so even an immediate
    // recycle is accepted.
    Token->Packet.RxData = &Wrap->RxData;
    CompleteToken(Token, EFI_SUCCESS);
  }
}

// With Only set to NULL all of the child's receive tokens are aborted, otherwise just the matching
// one. Found may be NULL for a caller that does not need the answer.
VOID AbortRxTokens(MNP_INSTANCE *Instance, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Only, BOOLEAN *Found) {
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  // Dropping an item relinks it into the spare list or frees it, so the next entry has to be
  // fetched beforehand.
  LIST_FOR_EACH_SAFE(Entry, Next, &Instance->RxTokens) {
    MNP_TOKEN_ITEM *Item = RecordFromMember(Entry, &MNP_TOKEN_ITEM::Link);
    if (Only != NULL && Item->Token != Only) {
      continue;
    }
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Item->Token;
    MnpDropItem(Instance->Service, Item);
    if (Found != NULL) {
      *Found = TRUE;
    }
    Token->Packet.RxData = NULL;
    CompleteToken(Token, EFI_ABORTED);
  }
}

// Queued wraps were never shown to the caller, so they are freed directly and do not pass through
// the window of recycled records.
VOID FlushQueued(MNP_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->Queued)) {
    MNP_RXDATA_WRAP *Wrap = RecordFromMember(GetFirstNode(&Instance->Queued), &MNP_RXDATA_WRAP::Link);
    RemoveEntryList(&Wrap->Link);
    Instance->QueuedCount--;
    Instance->Service->Stats.Drops[MnpDropFlushed]++;
    FreeWrap(Wrap);
  }
}

// Does this child take a frame? Sets the flags the receive data carries.
BOOLEAN MnpMatch(MNP_INSTANCE *Instance, const UINT8 *Frame, UINT16 Type, BOOLEAN Broadcast, BOOLEAN Multicast,
                 BOOLEAN ToUs, BOOLEAN *Promiscuous) {
  EFI_MANAGED_NETWORK_CONFIG_DATA *Config = &Instance->Config;
  *Promiscuous = FALSE;
  // A filter of 0 takes every type. A mismatch ends the matter even for a promiscuous child: with
  // filter 0x0800, a frame of type 0x0806 is refused whatever the other settings say.
  if (Config->ProtocolTypeFilter != 0 && Config->ProtocolTypeFilter != Type) {
    return FALSE;
  }
  BOOLEAN Accept = FALSE;
  if (Broadcast) {
    Accept = Config->EnableBroadcastReceive;
  } else if (Multicast) {
    // The enable flag alone is not enough; the child must also have joined the group. The
    // destination address is the first thing in the frame, so it is copied from there.
    if (Config->EnableMulticastReceive) {
      EFI_MAC_ADDRESS Address = {};
      CopyMem(Address.Addr, Frame, HwSize(Instance->Service));
      Accept = FindGroup(&Instance->Groups, &Address, HwSize(Instance->Service)) != NULL;
    }
  } else if (ToUs) {
    Accept = Config->EnableUnicastReceive;
  }
  // The flag is raised only for frames that no ordinary rule let in. A frame sent to the station's
  // own address reaches a child with both unicast and promiscuous enabled with the flag still
  // FALSE.
  if (!Accept && Config->EnablePromiscuousReceive) {
    Accept = TRUE;
    *Promiscuous = TRUE;
  }
  return Accept;
}

// Hands one frame from the wire to every child that accepts it. Spare is
// the frame buffer Data was received into (null when none could be had):
// the first child to take the frame gets it as it is, every further child
// a copy of its own, since receivers may rewrite the data they are handed
// (the IPv4 driver turns headers to host order in place). A spare nobody
// took is kept for the next receive.
VOID MnpDispatchFrame(MNP_SERVICE *Service, const UINT8 *Data, UINT32 Length, MNP_FRAME *Spare) {
  EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  UINT32 Header = Mode->MediaHeaderSize == 0 ? kEthernetHeaderSize : Mode->MediaHeaderSize;
  UINT32 Hw = HwSize(Service);
  // The header must have room for two addresses and a two-byte type, 2 * 6 + 2 = 14 for Ethernet.
  // The length test also protects the header reads below and the later subtraction of Header from
  // Length.
  if (Length < Header || Header < 2 * Hw + 2) {
    Service->Stats.Drops[MnpDropRunt]++;
    if (Spare != NULL) {
      MnpPutFrame(Spare);
    }
    return;
  }
  // The type is the last two header bytes, high byte first: 0x08 and 0x00 give 0x0800.
  UINT16 Type = UINT16((Data[Header - 2] << 8) | Data[Header - 1]);
  BOOLEAN Broadcast = IsBroadcast(Service, Data);
  // The lowest bit of the first byte marks a group address. An all-ones broadcast has it set too,
  // so broadcast has to be ruled out first.
  BOOLEAN Multicast = !Broadcast && (Data[0] & 1) != 0;
  BOOLEAN ToUs = !Broadcast && !Multicast && CompareMem(Data, Mode->CurrentAddress.Addr, Hw) == 0;
  EFI_TIME Stamp = {};
  BOOLEAN Stamped = FALSE;
  UINTN Takers = 0;

  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Instances) {
    MNP_INSTANCE *Instance = RecordFromMember(Entry, &MNP_INSTANCE::Link);
    BOOLEAN Promiscuous;
    // A child that is being destroyed can still be on the list while the drivers above it are
    // stopped; it gets nothing more.
    if (!Instance->Configured || Instance->Destroyed || !MnpMatch(Instance, Data, Type, Broadcast, Multicast, ToUs, &Promiscuous)) {
      continue;
    }
    // Counted before memory is asked for, so a frame lost for want of a buffer is not also counted
    // as having no receiver.
    Takers++;
    MNP_FRAME *Frame = Spare;
    if (Frame != NULL) {
      Spare = NULL;
    } else {
      Frame = MnpNewFrame(Service);
      if (Frame == NULL) {
        Service->Stats.Drops[MnpDropNoMemory]++;
        continue;
      }
      CopyMem(Frame->Data, Data, Length);
      // Counts only the copies made because several children took the frame. A first taker that
      // needs a copy because there was no spare buffer is left out.
      if (Takers > 1) {
        Service->Stats.FramesCopied++;
      }
    }
    Frame->Length = Length;
    // Makes room before the new wrap is added: a queue of 128 falls to 127 and returns to 128, so
    // the limit holds.
    if (Instance->QueuedCount >= PcdMnpMaxQueuedFramesPerChild) {
      // The child is not reading: the oldest frame gives way.
      MNP_RXDATA_WRAP *Oldest = RecordFromMember(GetFirstNode(&Instance->Queued), &MNP_RXDATA_WRAP::Link);
      RemoveEntryList(&Oldest->Link);
      Instance->QueuedCount--;
      Service->Stats.Drops[MnpDropQueueFull]++;
      FreeWrap(Oldest);
    }
    MNP_RXDATA_WRAP *Wrap = MnpNewWrap(Service);
    if (Wrap == NULL) {
      Service->Stats.Drops[MnpDropNoMemory]++;
      // The wrap could not be had, so the frame is still without a holder and goes back here.
      MnpPutFrame(Frame);
      continue;
    }
    Wrap->Signature = MNP_RXWRAP_SIGNATURE;
    Wrap->Service = Service;
    Wrap->Instance = Instance;
    // Stamped with the service clock, against which MnpPollTimerNotify later measures the frame's
    // age.
    Wrap->QueuedAt = Service->ClockUs;
    Wrap->State = MnpWrapQueued;
    Frame->RefCnt = 1;  // the frame is this child's alone
    Wrap->Frame = Frame;
    EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = &Wrap->RxData;
    if (Instance->Config.EnableReceiveTimestamps) {
      // The clock is read at most once for a frame, when the first child that wants a timestamp
      // comes up; later children get the same value.
      if (!Stamped && gRT != NULL && gRT->GetTime != NULL) {
        gRT->GetTime(&Stamp, NULL);
        Stamped = TRUE;
      }
      Rx->Timestamp = Stamp;
    }
    Rx->PacketLength = Length;
    Rx->HeaderLength = Header;
    Rx->AddressLength = Hw;
    // For a full Ethernet frame of 1514 bytes with a 14-byte header this is 1500.
    Rx->DataLength = Length - Header;
    Rx->BroadcastFlag = Broadcast;
    Rx->MulticastFlag = Multicast;
    Rx->PromiscuousFlag = Promiscuous;
    Rx->ProtocolType = Type;
    // The pointers lead into the child's own frame buffer, so they hold only until the caller
    // signals the recycle event. DestinationAddress and MediaHeader are the same place, as the
    // header starts with the destination.
    Rx->DestinationAddress = Frame->Data;
    Rx->SourceAddress = Frame->Data + Hw;
    Rx->MediaHeader = Frame->Data;
    Rx->PacketData = Frame->Data + Header;
    InsertTailList(&Instance->Queued, &Wrap->Link);
    Instance->QueuedCount++;
  }
  if (Takers == 0) {
    Service->Stats.Drops[MnpDropNoReceiver]++;
  }
  if (Spare != NULL) {
    MnpPutFrame(Spare);
  }
}

// Reads what Simple Network has received; returns the number of frames.
// Each frame goes straight into a frame buffer (or the service's own
// buffer when none can be had, and is then copied for each child).
UINTN MnpReceiveFrames(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  UINTN Count = 0;
  // The limit of 64 rounds keeps a busy link from holding the processor at TPL_CALLBACK. Dropped
  // oversize frames use up rounds as well.
  for (UINTN Round = 0; Round < PcdMnpMaxFramesPerPoll; Round++) {
    // The buffer for the next frame is kept from one poll to the next, so
    // that a poll that finds nothing costs no buffer.
    if (Service->NextFrame == NULL) {
      Service->NextFrame = MnpNewFrame(Service);
    }
    MNP_FRAME *Frame = Service->NextFrame;
    UINT8 *Buffer = Frame != NULL ? Frame->Data : Service->RxBuffer;
    UINTN HeaderSize = 0;
    // Receive treats the size as both input and output, so it is set again for every round.
    UINTN BufferSize = Service->RxBufferSize;
    EFI_STATUS Status = Snp->Receive(Snp, &HeaderSize, &BufferSize, Buffer, NULL, NULL, NULL);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // Larger than the link allows: take it off the device and drop it.
      if (BufferSize <= Service->RxBufferSize || BufferSize > PcdMnpMaxOversizeDrain) {
        break;
      }
      VOID *Drain = AllocatePool(BufferSize);
      if (Drain == NULL) {
        break;
      }
      Snp->Receive(Snp, NULL, &BufferSize, Drain, NULL, NULL, NULL);
      FreePool(Drain);
      Service->Stats.Drops[MnpDropOversize]++;
      continue;
    }
    // The usual way out is EFI_NOT_READY, when the device has nothing waiting; other errors end
    // the poll as well.
    if (EFI_ERROR(Status)) {
      break;
    }
    // A success that reports more bytes than the buffer was offered for is not passed on, since
    // the length would reach past the buffer.
    if (BufferSize > Service->RxBufferSize) {
      Service->Stats.Drops[MnpDropOversize]++;
      continue;
    }
    Count++;
    Service->Stats.FramesReceived++;
    // From here MnpDispatchFrame owns the buffer, either giving it to a child or keeping it for
    // reuse. Clearing the field makes the next round fetch another one.
    Service->NextFrame = NULL;
    MnpDispatchFrame(Service, Buffer, UINT32(BufferSize), Frame);
  }
  return Count;
}

// Takes back the transmit buffers Simple Network is done with.
VOID MnpRecycleTxBuffers(MNP_SERVICE *Service) {
  // Each GetStatus call hands back at most one finished buffer, so it is asked repeatedly, up to
  // 32 times, until it has none to give.
  for (UINTN Round = 0; Round < PcdMnpTxBufferCount * 2; Round++) {
    VOID *TxBuf = NULL;
    if (EFI_ERROR(Service->Snp->GetStatus(Service->Snp, NULL, &TxBuf)) || TxBuf == NULL) {
      return;
    }
    LIST_ENTRY *Entry;
    LIST_FOR_EACH(Entry, &Service->TxBuffers) {
      MNP_TX_BUFFER *Buffer = RecordFromMember(Entry, &MNP_TX_BUFFER::Link);
      // Simple Network returns the address it was given to send, which is Data and not the start
      // of the record. An address that matches no buffer is ignored.
      if (Buffer->Data == TxBuf) {
        Buffer->AtDevice = FALSE;
        break;
      }
    }
  }
}

MNP_TX_BUFFER *MnpGetTxBuffer(MNP_SERVICE *Service) {
  // Takes an idle buffer if there is one, adds a new one while fewer than 16 exist, and otherwise
  // asks the device for finished ones and looks again. NULL means that memory ran out or that all
  // 64 attempts found the buffers still at the device.
  for (UINTN Attempt = 0; Attempt < PcdMnpTxRecycleAttempts; Attempt++) {
    UINTN Count = 0;
    LIST_ENTRY *Entry;
    LIST_FOR_EACH(Entry, &Service->TxBuffers) {
      MNP_TX_BUFFER *Buffer = RecordFromMember(Entry, &MNP_TX_BUFFER::Link);
      if (!Buffer->AtDevice) {
        // The buffer is not marked as taken. MnpTransmit sets AtDevice only after the device
        // accepts it, so the caller must stay at TPL_CALLBACK until then.
        return Buffer;
      }
      Count++;
    }
    if (Count < PcdMnpTxBufferCount) {
      MNP_TX_BUFFER *Buffer = static_cast<MNP_TX_BUFFER *>(AllocateZeroPool(OFFSET_OF(MNP_TX_BUFFER, Data) + Service->TxBufferSize));
      if (Buffer == NULL) {
        return NULL;
      }
      InsertTailList(&Service->TxBuffers, &Buffer->Link);
      return Buffer;
    }
    MnpRecycleTxBuffers(Service);
  }
  return NULL;
}

// Checks a transmit request against the link; EFI_SUCCESS when it can go.
EFI_STATUS MnpCheckTxData(MNP_SERVICE *Service, EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData) {
  EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  if (TxData->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // There are two forms of request. With HeaderLength 0 the driver builds the header and needs a
  // destination; otherwise the fragments start with a ready-made header, whose length must be
  // exactly the link's.
  if (TxData->HeaderLength == 0 && TxData->DestinationAddress == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (TxData->HeaderLength != 0 && TxData->HeaderLength != Mode->MediaHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  // FragmentCount entries, the first declared in the record, the rest behind it.
  const EFI_MANAGED_NETWORK_FRAGMENT_DATA *Fragments = TxData->FragmentTable;
  // Summed in 64 bits, so that large 32-bit fragment lengths cannot wrap round to a plausible
  // total.
  UINT64 Total = 0;
  for (UINT16 Index = 0; Index < TxData->FragmentCount; Index++) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA *Fragment = Fragments + Index;
    if (Fragment->FragmentLength == 0 || Fragment->FragmentBuffer == NULL) {
      return EFI_INVALID_PARAMETER;
    }
    Total += Fragment->FragmentLength;
  }
  // With a ready-made header, 14 + 1500 bytes of fragments must match HeaderLength 14 and
  // DataLength 1500. With HeaderLength 0 the fragments hold the data alone.
  if (Total != UINT64(TxData->DataLength) + TxData->HeaderLength) {
    return EFI_INVALID_PARAMETER;
  }
  // Together with the check of the total, this keeps the gathered frame within TxBufferSize, which
  // is the media header plus the largest packet.
  if (TxData->DataLength > Mode->MaxPacketSize) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// ---- Members --------------------------------------------------------------

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  // Both outputs are optional. They are filled in for an unconfigured child too, so
  // EFI_NOT_STARTED still comes with usable mode data.
  MNP_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (MnpConfigData != NULL) {
    CopyMem(MnpConfigData, &Instance->Config, sizeof(*MnpConfigData));
  }
  if (SnpModeData != NULL) {
    MnpFillMode(Instance->Service, SnpModeData);
  }
  EFI_STATUS Status = Instance->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData) {
  MNP_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (MnpConfigData == NULL) {
    MnpResetInstance(Instance);
  } else {
    // Configuring again replaces the settings but keeps posted tokens and joined groups. Queued
    // frames are kept as well unless the new settings ask for the flush.
    if (Instance->Configured && MnpConfigData->FlushQueuesOnReset) {
      FlushQueued(Instance);
    }
    CopyMem(&Instance->Config, MnpConfigData, sizeof(Instance->Config));
    Instance->Configured = TRUE;
  }
  // The device filter and the timer serve all children together, so both are worked out afresh
  // after one child changes.
  EFI_STATUS Status = MnpConfigureReceiveFilters(Instance->Service);
  MnpUpdatePolling(Instance->Service);
  gBS->RestoreTPL(OldTpl);
  // A device that cannot filter still delivers; software filtering copes.
  return Status == EFI_DEVICE_ERROR ? Status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS *IpAddress,
                                  EFI_MAC_ADDRESS *MacAddress) {
  if (This == NULL || IpAddress == NULL || MacAddress == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_INSTANCE *Instance;
  EFI_STATUS Checked = ConfiguredInstance(This, &Instance);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  if (Ipv6Flag) {
    // An IPv6 multicast address starts with the byte 0xFF; others have no group MAC address.
    if (IpAddress->v6.Addr[0] != 0xFF) {
      return EFI_INVALID_PARAMETER;
    }
    ZeroMem(MacAddress, sizeof(*MacAddress));
    MacAddress->Addr[0] = 0x33;
    MacAddress->Addr[1] = 0x33;
    // The address is 33 33 followed by the last four bytes of the IPv6 address: an address ending
    // in FF 00 00 01 gives 33 33 FF 00 00 01.
    CopyMem(&MacAddress->Addr[2], &IpAddress->v6.Addr[12], 4);
    return EFI_SUCCESS;
  }
  // Accepts first bytes from 224 to 239, the IPv4 multicast range; 224 is 0xE0 and 239 is 0xEF.
  if ((IpAddress->v4.Addr[0] & 0xF0) != 0xE0) {
    return EFI_INVALID_PARAMETER;
  }
  ZeroMem(MacAddress, sizeof(*MacAddress));
  MacAddress->Addr[0] = 0x01;
  MacAddress->Addr[1] = 0x00;
  MacAddress->Addr[2] = 0x5E;
  // Only the low 23 bits of the IPv4 address fit, so the top bit of the second byte is lost. The
  // bytes 239, 129, 2, 3 give 01 00 5E 01 02 03, and so do 239, 1, 2, 3; a receiver may therefore
  // see frames of groups it did not join.
  MacAddress->Addr[3] = IpAddress->v4.Addr[1] & 0x7F;
  MacAddress->Addr[4] = IpAddress->v4.Addr[2];
  MacAddress->Addr[5] = IpAddress->v4.Addr[3];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS *MacAddress) {
  // Leaving with no address means leaving every group the child has joined; only a join must name
  // one.
  if (This == NULL || (JoinFlag && MacAddress == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (MacAddress != NULL && (MacAddress->Addr[0] & 1) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  MNP_SERVICE *Service = Instance->Service;
  UINT32 Size = HwSize(Service);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  if (JoinFlag) {
    // A second join by the same child is refused, so each child adds at most one to the shared
    // count and one leave undoes it.
    if (FindGroup(&Instance->Groups, MacAddress, Size) != NULL) {
      Status = EFI_ALREADY_STARTED;
    } else {
      MNP_GROUP *Mine = AllocateZeroRecord<MNP_GROUP>();
      MNP_GROUP *Shared = FindGroup(&Service->Groups, MacAddress, Size);
      BOOLEAN NewShared = Shared == NULL;
      if (NewShared) {
        Shared = AllocateZeroRecord<MNP_GROUP>();
      }
      // Both records are in hand before either list is changed, so running out of memory leaves
      // the groups as they were. An existing shared entry belongs to other children too and is not
      // freed here.
      if (Mine == NULL || Shared == NULL) {
        if (Mine != NULL) {
          FreePool(Mine);
        }
        if (NewShared && Shared != NULL) {
          FreePool(Shared);
        }
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        CopyMem(Mine->Address.Addr, MacAddress->Addr, Size);
        InsertTailList(&Instance->Groups, &Mine->Link);
        if (NewShared) {
          CopyMem(Shared->Address.Addr, MacAddress->Addr, Size);
          InsertTailList(&Service->Groups, &Shared->Link);
          Service->GroupCount++;
        }
        // The first child to join brings a new shared entry from 0 to 1, the next one makes it 2.
        // LeaveGroup counts down the same way.
        Shared->RefCnt++;
        MnpConfigureReceiveFilters(Service);
      }
    }
  } else {
    BOOLEAN Any = FALSE;
    LIST_ENTRY *Entry;
    LIST_ENTRY *Next;
    // LeaveGroup frees the entry being looked at, hence the walk that fetches the next one first.
    LIST_FOR_EACH_SAFE(Entry, Next, &Instance->Groups) {
      MNP_GROUP *Mine = RecordFromMember(Entry, &MNP_GROUP::Link);
      if (MacAddress != NULL && CompareMem(Mine->Address.Addr, MacAddress->Addr, Size) != 0) {
        continue;
      }
      Any = TRUE;
      LeaveGroup(Service, Mine);
    }
    // Leaving a named group that was not joined is an error, while leaving all groups without
    // having any succeeds. The filters are refreshed once, after the last group is gone.
    if (!Any && MacAddress != NULL) {
      Status = EFI_NOT_FOUND;
    } else if (Any) {
      MnpConfigureReceiveFilters(Service);
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  // Bad arguments are returned directly and the event is not signalled. Once the checks are passed
  // the call returns EFI_SUCCESS, and the outcome of the send is found in Token->Status.
  if (This == NULL || Token == NULL || Token->Event == NULL || Token->Packet.TxData == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_INSTANCE *Instance;
  EFI_STATUS Checked = ConfiguredInstance(This, &Instance);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  MNP_SERVICE *Service = Instance->Service;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  EFI_STATUS Status = MnpCheckTxData(Service, TxData);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  // The presence flag means something only on devices that can detect media, so a device without
  // that ability is always tried.
  if (Mode->MediaPresentSupported && !Mode->MediaPresent) {
    gBS->RestoreTPL(OldTpl);
    CompleteToken(Token, EFI_NO_MEDIA);
    return EFI_SUCCESS;
  }
  MNP_TX_BUFFER *Buffer = MnpGetTxBuffer(Service);
  if (Buffer == NULL) {
    gBS->RestoreTPL(OldTpl);
    CompleteToken(Token, EFI_NOT_READY);
    return EFI_SUCCESS;
  }
  UINT32 Header = Mode->MediaHeaderSize;
  UINT32 Hw = HwSize(Service);
  UINT8 *Out = Buffer->Data;
  UINT32 Length = 0;
  if (TxData->HeaderLength == 0) {
    // On Ethernet the destination fills bytes 0 to 5, the source 6 to 11 and the type 12 and 13,
    // high byte first. The station's current address stands in when the caller names no source.
    CopyMem(Out, TxData->DestinationAddress->Addr, Hw);
    CopyMem(Out + Hw, (TxData->SourceAddress != NULL ? TxData->SourceAddress : &Mode->CurrentAddress)->Addr, Hw);
    Out[Header - 2] = UINT8(TxData->ProtocolType >> 8);
    Out[Header - 1] = UINT8(TxData->ProtocolType);
    Length = Header;
  }
  const EFI_MANAGED_NETWORK_FRAGMENT_DATA *Fragments = TxData->FragmentTable;
  // Appends after the header built above, or from offset 0 when the fragments bring their own.
  // MnpCheckTxData has already made sure that the sum fits the buffer.
  for (UINT16 Index = 0; Index < TxData->FragmentCount; Index++) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA *Fragment = Fragments + Index;
    CopyMem(Out + Length, Fragment->FragmentBuffer, Fragment->FragmentLength);
    Length += Fragment->FragmentLength;
  }
  // EFI_NOT_READY means the device's transmit queue is full, so finished buffers are taken back
  // and the send is tried again. There are 64 such retries, 65 calls in all, before the status is
  // given to the token.
  for (UINTN Attempt = 0;; Attempt++) {
    // A header size of 0 tells Simple Network that the buffer already contains the complete media
    // header.
    Status = Snp->Transmit(Snp, 0, Length, Out, NULL, NULL, NULL);
    if (Status != EFI_NOT_READY || Attempt >= PcdMnpTxRecycleAttempts) {
      break;
    }
    MnpRecycleTxBuffers(Service);
  }
  if (!EFI_ERROR(Status)) {
    // Must be set before the recycling below. The device may already be finished with this buffer,
    // and a mark set afterwards would overwrite its return and keep the buffer out of use.
    Buffer->AtDevice = TRUE;
    Service->Stats.FramesSent++;
    MnpRecycleTxBuffers(Service);
  }
  gBS->RestoreTPL(OldTpl);
  // The frame is with the device (or refused by it): the token completes now.
  CompleteToken(Token, Status);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (This == NULL || Token == NULL || Token->Event == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_INSTANCE *Instance;
  EFI_STATUS Checked = ConfiguredInstance(This, &Instance);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Instance->RxTokens) {
    MNP_TOKEN_ITEM *Item = RecordFromMember(Entry, &MNP_TOKEN_ITEM::Link);
    // A pending token may not be posted twice, nor may its event be shared with another token,
    // since one signal could not tell which of them completed.
    if (Item->Token == Token || Item->Token->Event == Token->Event) {
      gBS->RestoreTPL(OldTpl);
      return EFI_ACCESS_DENIED;
    }
  }
  MNP_TOKEN_ITEM *Item = MnpNewItem(Instance->Service);
  if (Item == NULL) {
    gBS->RestoreTPL(OldTpl);
    return EFI_OUT_OF_RESOURCES;
  }
  Item->Token = Token;
  // Set before the token is linked, because MnpDeliver below may complete it at once and write the
  // final values.
  Token->Status = EFI_NOT_READY;
  Token->Packet.RxData = NULL;
  InsertTailList(&Instance->RxTokens, &Item->Link);
  // Frames that arrived while no token was posted are waiting in the queue, so the token's event
  // can be signalled before this call returns.
  MnpDeliver(Instance);
  MnpDispatchDpc();
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MNP_INSTANCE *Instance;
  EFI_STATUS Checked = ConfiguredInstance(This, &Instance);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  BOOLEAN Found = FALSE;
  // A NULL token cancels all of the child's receive tokens, and that succeeds even when there are
  // none.
  AbortRxTokens(Instance, Token, &Found);
  MnpDispatchDpc();
  gBS->RestoreTPL(OldTpl);
  // Transmit tokens complete inside Transmit, so only receive tokens can
  // still be pending.
  return (Token == NULL || Found) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  MNP_INSTANCE *Instance;
  EFI_STATUS Checked = ConfiguredInstance(This, &Instance);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  MNP_SERVICE *Service = Instance->Service;
  UINTN Frames = 0;
  // A poll already under way is walking the lists and may have led to this call. Starting another
  // inside it is avoided, and the caller gets EFI_NOT_READY.
  if (!Service->Polling) {
    Service->Polling = TRUE;
    Frames = MnpReceiveFrames(Service);
    MnpRecycleTxBuffers(Service);
    LIST_ENTRY *Entry;
    // The frames just read may be for other children too, so each of them has its tokens served.
    LIST_FOR_EACH(Entry, &Service->Instances) {
      MnpDeliver(RecordFromMember(Entry, &MNP_INSTANCE::Link));
    }
    Service->Polling = FALSE;
  }
  // Runs after Polling is cleared, so a deferred call that polls again gets a real poll.
  MnpDispatchDpc();
  gBS->RestoreTPL(OldTpl);
  // Success tells that the link delivered frames, not that one of them was for this child.
  return Frames != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace

// ---- Service-wide work ----------------------------------------------------

VOID MnpFillMode(MNP_SERVICE *Service, EFI_SIMPLE_NETWORK_MODE *Mode) {
  CopyMem(Mode, Service->Snp->Mode, sizeof(*Mode));
  CopyMem(&Mode->BroadcastAddress, &Service->BroadcastAddress, sizeof(Mode->BroadcastAddress));
}


// Expects a zeroed record, which leaves the child unconfigured with empty counts. Linking it into
// the service is left to MnpCreateChild.
VOID MnpInitializeInstance(MNP_SERVICE *Service, MNP_INSTANCE *Instance) {
  Instance->Signature = MNP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Mnp.GetModeData = MnpGetModeData;
  Instance->Mnp.Configure = MnpConfigure;
  Instance->Mnp.McastIpToMac = MnpMcastIpToMac;
  Instance->Mnp.Groups = MnpGroups;
  Instance->Mnp.Transmit = MnpTransmit;
  Instance->Mnp.Receive = MnpReceive;
  Instance->Mnp.Cancel = MnpCancel;
  Instance->Mnp.Poll = MnpPoll;
  InitializeListHead(&Instance->RxTokens);
  InitializeListHead(&Instance->Queued);
  InitializeListHead(&Instance->Delivered);
  InitializeListHead(&Instance->Groups);
  Instance->Config.ReceivedQueueTimeoutValue = PcdMnpDefaultReceivedQueueTimeoutUs;
}

// Callers hold TPL_CALLBACK and must refresh the receive filters and the timer afterwards, as
// neither is done here.
VOID MnpResetInstance(MNP_INSTANCE *Instance) {
  MNP_SERVICE *Service = Instance->Service;
  AbortRxTokens(Instance, NULL, NULL);
  FlushQueued(Instance);
  // Delivered frames are still in the caller's hands and cannot be freed. They move to Orphans,
  // from where the recycle notification can still take them; it edits the same lists, hence
  // TPL_NOTIFY.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  while (!IsListEmpty(&Instance->Delivered)) {
    MNP_RXDATA_WRAP *Wrap = RecordFromMember(GetFirstNode(&Instance->Delivered), &MNP_RXDATA_WRAP::Link);
    RemoveEntryList(&Wrap->Link);
    Wrap->Instance = NULL;
    InsertTailList(&Service->Orphans, &Wrap->Link);
  }
  gBS->RestoreTPL(OldTpl);
  while (!IsListEmpty(&Instance->Groups)) {
    LeaveGroup(Service, RecordFromMember(GetFirstNode(&Instance->Groups), &MNP_GROUP::Link));
  }
  Instance->Configured = FALSE;
  // Puts the settings back to what MnpInitializeInstance gives a new child, including the default
  // queue timeout.
  ZeroMem(&Instance->Config, sizeof(Instance->Config));
  Instance->Config.ReceivedQueueTimeoutValue = PcdMnpDefaultReceivedQueueTimeoutUs;
}

// Meant for the end of the service: it frees records whose callers may still hold pointers, and
// empties the window of recycled ones as well. Intact frames go back to FreeFrames, so
// MnpReleaseSpares has to follow.
VOID MnpReleaseOrphans(MNP_SERVICE *Service, BOOLEAN Report) {
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  if (Report && !IsListEmpty(&Service->Orphans)) {
    HostCheckReport("MNP: receive data never recycled");
  }
  while (!IsListEmpty(&Service->Orphans)) {
    MNP_RXDATA_WRAP *Wrap = RecordFromMember(GetFirstNode(&Service->Orphans), &MNP_RXDATA_WRAP::Link);
    RemoveEntryList(&Wrap->Link);
    FreeWrap(Wrap);
  }
  while (!IsListEmpty(&Service->Recycled)) {
    MNP_RXDATA_WRAP *Wrap = RecordFromMember(GetFirstNode(&Service->Recycled), &MNP_RXDATA_WRAP::Link);
    RemoveEntryList(&Wrap->Link);
    FreeWrap(Wrap);
  }
  Service->RecycledCount = 0;
  gBS->RestoreTPL(OldTpl);
}

VOID MnpReleaseSpares(MNP_SERVICE *Service) {
  // The buffer waiting for the next receive is on no list, so it has to be freed by itself.
  if (Service->NextFrame != NULL) {
    FreePool(Service->NextFrame);
    Service->NextFrame = NULL;
  }
  while (Service->FreeFrames != NULL) {
    MNP_FRAME *Frame = Service->FreeFrames;
    Service->FreeFrames = Frame->NextFree;
    FreePool(Frame);
  }
  Service->FreeFrameCount = 0;
  while (!IsListEmpty(&Service->SpareItems)) {
    MNP_TOKEN_ITEM *Item = RecordFromMember(GetFirstNode(&Service->SpareItems), &MNP_TOKEN_ITEM::Link);
    RemoveEntryList(&Item->Link);
    FreePool(Item);
  }
  Service->SpareItemCount = 0;
}

EFI_STATUS EFIAPI MnpGetStats(MNP_STATS_PROTOCOL *This, UINTN *Size, MNP_STATS *Stats) {
  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_SERVICE *Service = RecordFromMember(This, &MNP_SERVICE::StatsProtocol);
  if (Service->Signature != MNP_SERVICE_SIGNATURE) {
    return EFI_INVALID_PARAMETER;
  }
  return LinkStatsCopy(&Service->Stats, sizeof(Service->Stats), Size, Stats);
}

VOID MnpReleaseTxBuffers(MNP_SERVICE *Service) {
  MnpRecycleTxBuffers(Service);
  while (!IsListEmpty(&Service->TxBuffers)) {
    MNP_TX_BUFFER *Buffer = RecordFromMember(GetFirstNode(&Service->TxBuffers), &MNP_TX_BUFFER::Link);
    RemoveEntryList(&Buffer->Link);
    FreePool(Buffer);
  }
}

EFI_STATUS MnpConfigureReceiveFilters(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  UINT32 Enable = 0;
  BOOLEAN AnyConfigured = FALSE;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Instances) {
    MNP_INSTANCE *Instance = RecordFromMember(Entry, &MNP_INSTANCE::Link);
    // An unconfigured child has no say in the filter. The device gets the union of what the others
    // want, and MnpMatch narrows it down again for each child.
    if (!Instance->Configured) {
      continue;
    }
    AnyConfigured = TRUE;
    if (Instance->Config.EnableUnicastReceive) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
    }
    if (Instance->Config.EnableBroadcastReceive) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
    }
    if (Instance->Config.EnablePromiscuousReceive) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
    }
  }
  EFI_MAC_ADDRESS List[MAX_MCAST_FILTER_CNT];
  UINTN Count = 0;
  if (AnyConfigured && Service->GroupCount != 0) {
    // The list is used only when the groups fit both the device's limit and the local array. With
    // a device limit of 8, eight groups are listed, while nine switch to receiving all multicast
    // frames.
    if (Service->GroupCount <= Mode->MaxMCastFilterCount && Service->GroupCount <= MAX_MCAST_FILTER_CNT) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
      LIST_FOR_EACH(Entry, &Service->Groups) {
        List[Count++] = RecordFromMember(Entry, &MNP_GROUP::Link)->Address;
      }
    } else {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
    }
  }
  // Ask only for what the device can do; what it cannot filter, the
  // children's own filters still sort out.
  if ((Enable & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) && !(Mode->ReceiveFilterMask & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST)) {
    Enable = (Enable & ~EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
  }
  Enable &= Mode->ReceiveFilterMask;
  // Names every supported filter that nobody wants, so old ones are switched off: a mask of 0x1F
  // with 0x05 enabled gives 0x1A to disable.
  UINT32 Disable = Mode->ReceiveFilterMask & ~Enable;
  // The address list is sent only if the multicast bit survived the mask; otherwise the device is
  // told to clear the list it has.
  BOOLEAN ResetMCast = (Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0;
  EFI_STATUS Status = Snp->ReceiveFilters(Snp, Enable, Disable, ResetMCast, ResetMCast ? 0 : Count, ResetMCast ? NULL : List);
  // The fallback is tried only if a multicast mode was asked for and the device can be
  // promiscuous. EFI_UNSUPPORTED goes back as it is, and MnpConfigure does not treat it as a
  // failure.
  if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED && (Mode->ReceiveFilterMask & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) &&
      (Enable & (EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST))) {
    // The device refused the multicast list: take everything instead.
    Enable = (Enable & ~(EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST)) |
             EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
    Status = Snp->ReceiveFilters(Snp, Enable, Mode->ReceiveFilterMask & ~Enable, TRUE, 0, NULL);
  }
  return Status;
}

VOID MnpUpdatePolling(MNP_SERVICE *Service) {
  BOOLEAN Want = FALSE;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Instances) {
    MNP_INSTANCE *Instance = RecordFromMember(Entry, &MNP_INSTANCE::Link);
    // One configured child that has not turned background polling off is enough to keep the timer
    // running for all.
    if (Instance->Configured && !Instance->Config.DisableBackgroundPolling) {
      Want = TRUE;
    }
  }
  if (Want == Service->PollTimerOn || Service->PollTimer == NULL) {
    return;
  }
  // The period of 100000 units of 100 ns is 10 ms. The flag follows only a successful change, so
  // after a failure the next call tries again.
  if (!EFI_ERROR(gBS->SetTimer(Service->PollTimer, Want ? TimerPeriodic : TimerCancel, Want ? PcdMnpPollPeriod : 0))) {
    Service->PollTimerOn = Want;
  }
}

// The periodic poll: receive, deliver, age queued frames, run deferred work.
VOID EFIAPI MnpPollTimerNotify(EFI_EVENT Event, VOID *Context) {
  MNP_SERVICE *Service = static_cast<MNP_SERVICE *>(Context);
  if (Service == NULL || Service->Signature != MNP_SERVICE_SIGNATURE || Service->Polling) {
    return;
  }
  Service->Polling = TRUE;
  // The service clock moves on by 10 ms per run and is not read from hardware. It stands still
  // while the timer is off, so queued frames do not age then.
  Service->ClockUs += PcdMnpPollPeriodUs;
  MnpReceiveFrames(Service);
  MnpRecycleTxBuffers(Service);
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Instances) {
    MNP_INSTANCE *Instance = RecordFromMember(Entry, &MNP_INSTANCE::Link);
    // Delivery comes before ageing, so a frame for which a token is already waiting is handed over
    // and not dropped as too old.
    MnpDeliver(Instance);
    UINT32 Timeout = Instance->Config.ReceivedQueueTimeoutValue != 0 ? Instance->Config.ReceivedQueueTimeoutValue
                                                                     : PcdMnpDefaultReceivedQueueTimeoutUs;
    LIST_ENTRY *Wrapped;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Wrapped, Next, &Instance->Queued) {
      MNP_RXDATA_WRAP *Wrap = RecordFromMember(Wrapped, &MNP_RXDATA_WRAP::Link);
      // The queue is in order of arrival, so the first frame that is young enough ends the walk.
      // With the default of 10 s, a frame queued at 5000000 is dropped once the clock reaches
      // 15000000, 1000 ticks later.
      if (Service->ClockUs - Wrap->QueuedAt < Timeout) {
        break;
      }
      RemoveEntryList(&Wrap->Link);
      Instance->QueuedCount--;
      Service->Stats.Drops[MnpDropQueueTimeout]++;
      FreeWrap(Wrap);
    }
  }
  Service->Polling = FALSE;
  MnpDispatchDpc();
}
