// The TFTP client of one child: the request with its options, the option
// acknowledgement checked against what was asked, DATA received in
// windows (lock-step is a window of one) straight into the caller's
// buffer, ACKs, DATA sent for a write, retransmission on time-out, and the
// transfer identifier check that answers strangers with an ERROR.
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "lib/uefi/Protocol/Ip4.h"
#include "platform/drivers/mtftp4/Mtftp4Driver.h"

namespace {

BOOLEAN SameAddress(const EFI_IPv4_ADDRESS &A, const EFI_IPv4_ADDRESS &B) { return CompareMem(A.Addr, B.Addr, 4) == 0; }
BOOLEAN IsZero(const EFI_IPv4_ADDRESS &A) { return IsZeroBuffer(A.Addr, 4); }

// Statuses a UDP receive ends with when an ICMP error came back.
BOOLEAN IsIcmpStatus(EFI_STATUS Status) {
  return Status == EFI_ICMP_ERROR || Status == EFI_NETWORK_UNREACHABLE || Status == EFI_HOST_UNREACHABLE ||
         Status == EFI_PROTOCOL_UNREACHABLE || Status == EFI_PORT_UNREACHABLE;
}

BOOLEAN Running(MTFTP4_INSTANCE *I) { return I->Transfer.Op != Mtftp4OpNone; }

// A free transmit slot with room for Length bytes, or NULL.
MTFTP4_TX *TakeSlot(MTFTP4_INSTANCE *I, UINT32 Length) {
  for (UINT32 Pass = 0; Pass < 2; Pass++) {
    for (UINT32 Index = 0; Index < PcdMtftp4TxSlots; Index++) {
      MTFTP4_TX *Tx = &I->Tx[Index];
      if (Tx->Busy && Tx->Token.Status != EFI_NOT_READY) {
        Tx->Busy = FALSE;
      }
      if (Tx->Busy) {
        continue;
      }
      if (Tx->Capacity < Length) {
        UINT8 *Data = static_cast<UINT8 *>(AllocatePool(Length));
        if (Data == NULL) {
          return NULL;
        }
        if (Tx->Data != NULL) {
          FreePool(Tx->Data);
        }
        Tx->Data = Data;
        Tx->Capacity = Length;
      }
      return Tx;
    }
    // All in flight: let the link finish some.
    I->Udp->Poll(I->Udp);
  }
  return NULL;
}

// Sends Length bytes to Address:Port. A packet that cannot go out now is
// as good as lost: the time-out sends it again.
EFI_STATUS SendTo(MTFTP4_INSTANCE *I, const UINT8 *Data, UINT32 Length, const EFI_IPv4_ADDRESS &Address, UINT16 Port) {
  MTFTP4_TX *Tx = TakeSlot(I, Length);
  if (Tx == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Tx->Data, Data, Length);
  ZeroMem(&Tx->Session, sizeof(Tx->Session));
  Tx->Session.DestinationAddress = Address;
  Tx->Session.DestinationPort = Port;
  Tx->TxData.UdpSessionData = &Tx->Session;
  Tx->TxData.GatewayAddress = NULL;
  if (I->Transfer.HasGateway && Running(I)) {
    Tx->Gateway = I->Transfer.Gateway;
    Tx->TxData.GatewayAddress = &Tx->Gateway;
  }
  Tx->TxData.DataLength = Length;
  Tx->TxData.FragmentCount = 1;
  Tx->TxData.FragmentTable[0].FragmentLength = Length;
  Tx->TxData.FragmentTable[0].FragmentBuffer = Tx->Data;
  Tx->Token.Status = EFI_NOT_READY;
  Tx->Token.Packet.TxData = &Tx->TxData;
  Tx->Busy = TRUE;
  EFI_STATUS Status = I->Udp->Transmit(I->Udp, &Tx->Token);
  if (EFI_ERROR(Status)) {
    Tx->Busy = FALSE;
  }
  return Status;
}

EFI_STATUS SendToServer(MTFTP4_INSTANCE *I, const UINT8 *Data, UINT32 Length) {
  MTFTP4_TRANSFER &T = I->Transfer;
  return SendTo(I, Data, Length, T.Server, T.Tid != 0 ? T.Tid : T.ServerPort);
}

VOID SendError(MTFTP4_INSTANCE *I, const EFI_IPv4_ADDRESS &Address, UINT16 Port, UINT16 Code, const CHAR8 *Message) {
  UINT8 Packet[64];
  UINT32 Length = Mtftp4BuildError(Packet, sizeof(Packet), Code, Message);
  SendTo(I, Packet, Length, Address, Port);
}

VOID SendAck(MTFTP4_INSTANCE *I) {
  MTFTP4_TRANSFER &T = I->Transfer;
  UINT8 Packet[4];
  Mtftp4Write16(Packet, EFI_MTFTP4_OPCODE_ACK);
  Mtftp4Write16(Packet + 2, UINT16(T.Blocks));
  T.AckedBlocks = T.Blocks;
  T.LastAck = I->Ticks;
  SendToServer(I, Packet, sizeof(Packet));
}

// Ends the transfer with Status, telling the server (when it has answered)
// with an ERROR of Code.
VOID Abort(MTFTP4_INSTANCE *I, EFI_STATUS Status, UINT16 Code, const CHAR8 *Message) {
  MTFTP4_TRANSFER &T = I->Transfer;
  if (T.Tid != 0) {
    SendError(I, T.Server, T.Tid, Code, Message);
  }
  Mtftp4EndTransfer(I, Status);
}

VOID NoteProgress(MTFTP4_INSTANCE *I) {
  I->Transfer.LastActivity = I->Ticks;
  I->Transfer.Tries = 1;
}

// Copies Length bytes from Offset of a received datagram to Destination.
VOID CopyFromFragments(const EFI_UDP4_RECEIVE_DATA *Rx, UINT32 Offset, UINT8 *Destination, UINT32 Length) {
  for (UINT32 Index = 0; Index < Rx->FragmentCount && Length != 0; Index++) {
    const EFI_UDP4_FRAGMENT_DATA &F = Rx->FragmentTable[Index];
    if (Offset >= F.FragmentLength) {
      Offset -= F.FragmentLength;
      continue;
    }
    UINT32 Piece = Min(F.FragmentLength - Offset, Length);
    CopyMem(Destination, static_cast<const UINT8 *>(F.FragmentBuffer) + Offset, Piece);
    Destination += Piece;
    Length -= Piece;
    Offset = 0;
  }
}

// The datagram as one contiguous packet: its only fragment, or a copy in
// the transfer's scratch buffer. NULL when it is larger than any TFTP
// packet or its fragments do not add up.
UINT8 *Contiguous(MTFTP4_INSTANCE *I, const EFI_UDP4_RECEIVE_DATA *Rx) {
  if (Rx->FragmentCount == 1 && Rx->FragmentTable[0].FragmentLength == Rx->DataLength) {
    return static_cast<UINT8 *>(Rx->FragmentTable[0].FragmentBuffer);
  }
  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < Rx->FragmentCount; Index++) {
    Sum += Rx->FragmentTable[Index].FragmentLength;
  }
  MTFTP4_TRANSFER &T = I->Transfer;
  if (Sum != Rx->DataLength || Rx->DataLength > T.ScratchSize) {
    return NULL;
  }
  CopyFromFragments(Rx, 0, T.Scratch, Rx->DataLength);
  return T.Scratch;
}

// Runs the caller's packet check; FALSE when the transfer ended (the
// check refused the packet, or the caller reset the child from it).
BOOLEAN CheckPacket(MTFTP4_INSTANCE *I, UINT8 *Packet, UINT32 Length) {
  MTFTP4_TRANSFER &T = I->Transfer;
  EFI_MTFTP4_TOKEN *Token = T.Token;
  if (Token->CheckPacket == NULL) {
    return TRUE;
  }
  I->CallbackDepth++;
  EFI_STATUS Status = Token->CheckPacket(&I->Mtftp4, Token, UINT16(Length), reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet));
  I->CallbackDepth--;
  if (!Running(I) || T.Token != Token) {
    return FALSE;
  }
  if (EFI_ERROR(Status)) {
    Abort(I, EFI_ABORTED, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "transfer stopped by the client");
    return FALSE;
  }
  return TRUE;
}

// Sends the write's next block (from the caller's buffer or its
// PacketNeeded callback) and keeps it for retransmission.
VOID SendNextBlock(MTFTP4_INSTANCE *I) {
  MTFTP4_TRANSFER &T = I->Transfer;
  EFI_MTFTP4_TOKEN *Token = T.Token;
  UINT32 Length = 0;
  if (Token->Buffer != NULL) {
    UINT64 Left = Token->BufferSize - T.Bytes;
    Length = UINT32(Min<UINT64>(Left, T.BlockSize));
    CopyMem(T.Block + MTFTP4_HEADER_SIZE, static_cast<UINT8 *>(Token->Buffer) + T.Bytes, Length);
  } else {
    UINT16 Given = 0;
    VOID *Data = NULL;
    I->CallbackDepth++;
    EFI_STATUS Status = Token->PacketNeeded(&I->Mtftp4, Token, &Given, &Data);
    I->CallbackDepth--;
    if (!Running(I) || T.Token != Token) {
      return;
    }
    if (EFI_ERROR(Status) || Given > T.BlockSize || (Given != 0 && Data == NULL)) {
      Abort(I, EFI_ERROR(Status) ? EFI_ABORTED : EFI_INVALID_PARAMETER, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "no data to send");
      return;
    }
    Length = Given;
    CopyMem(T.Block + MTFTP4_HEADER_SIZE, Data, Length);
  }
  Mtftp4Write16(T.Block, EFI_MTFTP4_OPCODE_DATA);
  Mtftp4Write16(T.Block + 2, UINT16(T.Blocks + 1));
  T.BlockLength = MTFTP4_HEADER_SIZE + Length;
  T.LastBlockSent = Length < T.BlockSize;
  NoteProgress(I);
  SendToServer(I, T.Block, T.BlockLength);
}

// The server's first answer to a request that carried options was not an
// option acknowledgement: it ignores options, so RFC 1350 values hold.
VOID TakeDefaults(MTFTP4_TRANSFER &T) {
  T.BlockSize = MTFTP4_DEFAULT_BLOCK_SIZE;
  T.WindowSize = 1;
  T.TsizeKnown = FALSE;
  T.Negotiated = TRUE;
}

VOID HandleOack(MTFTP4_INSTANCE *I, UINT8 *Packet, UINT32 Length) {
  MTFTP4_TRANSFER &T = I->Transfer;
  if (T.Negotiated) {
    // Our ACK of the acknowledgement was lost: the server sends it again.
    if (T.Op != Mtftp4OpWrite && T.Blocks == 0) {
      SendAck(I);
    }
    return;
  }
  if (!T.OptionsSent) {
    Abort(I, EFI_PROTOCOL_ERROR, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "no options were asked for");
    return;
  }
  MTFTP4_OPTION_VALUES Agreed;
  if (EFI_ERROR(Mtftp4CheckOack(Packet, Length, &T.Asked, T.Op == Mtftp4OpWrite, T.Token->OptionList, T.Token->OptionCount, &Agreed))) {
    Abort(I, EFI_PROTOCOL_ERROR, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "bad option acknowledgement");
    return;
  }
  if (!CheckPacket(I, Packet, Length)) {
    return;
  }
  if (T.Op == Mtftp4OpInfo) {
    T.Reply = static_cast<EFI_MTFTP4_PACKET *>(AllocateCopyPool(Length, Packet));
    T.ReplyLength = Length;
    // Only the options were wanted: the transfer ends here.
    Abort(I, T.Reply != NULL ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "option query only");
    return;
  }
  T.Negotiated = TRUE;
  T.BlockSize = (Agreed.Present & Bit<UINT32>(Mtftp4OptBlksize)) != 0 ? Agreed.BlockSize : MTFTP4_DEFAULT_BLOCK_SIZE;
  T.WindowSize = (Agreed.Present & Bit<UINT32>(Mtftp4OptWindowsize)) != 0 ? Agreed.WindowSize : 1;
  if ((Agreed.Present & Bit<UINT32>(Mtftp4OptTimeout)) != 0) {
    T.TimeoutTicks = Agreed.Timeout * PcdMtftp4TicksPerSecond;
  }
  if ((Agreed.Present & Bit<UINT32>(Mtftp4OptTsize)) != 0 && T.Op != Mtftp4OpWrite) {
    T.TsizeKnown = TRUE;
    T.Tsize = Agreed.Tsize;
    EFI_MTFTP4_TOKEN *Token = T.Token;
    if (Token->BufferSize != 0 && T.Tsize > Token->BufferSize) {
      Token->BufferSize = T.Tsize;
      Abort(I, EFI_BUFFER_TOO_SMALL, EFI_MTFTP4_ERRORCODE_DISK_FULL, "file larger than the buffer");
      return;
    }
  }
  NoteProgress(I);
  if (T.Op == Mtftp4OpWrite) {
    SendNextBlock(I);
  } else {
    SendAck(I);
  }
}

VOID HandleData(MTFTP4_INSTANCE *I, const EFI_UDP4_RECEIVE_DATA *Rx, UINT8 *Packet, UINT32 Length) {
  MTFTP4_TRANSFER &T = I->Transfer;
  if (T.Op == Mtftp4OpWrite) {
    return;
  }
  if (T.Op == Mtftp4OpInfo) {
    // The server ignores options and has started sending the file.
    Abort(I, EFI_UNSUPPORTED, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "option query only");
    return;
  }
  if (Length < MTFTP4_HEADER_SIZE) {
    return;
  }
  if (!T.Negotiated) {
    TakeDefaults(T);
  }
  UINT16 Block = Mtftp4Read16(Packet + 2);
  INT32 Distance = Mtftp4BlockDistance(Block, UINT16(T.Blocks + 1));
  if (Distance < 0) {
    // A block already taken. Only the one last acknowledged is answered
    // (the server missed that ACK), and only when it comes a while after
    // that ACK: a copy that crossed the ACK, or a duplicate on the way,
    // never sets off a second stream of data.
    if (Distance == -1 && T.Blocks != 0 && T.Blocks == T.AckedBlocks && UINT32(I->Ticks - T.LastAck) >= PcdMtftp4ReAckTicks) {
      SendAck(I);
    }
    return;
  }
  if (Distance > 0) {
    // Blocks went missing inside a window: one ACK of the last block in
    // order makes the server go on from there.
    if (T.WindowSize > 1 && !T.GapAcked) {
      T.GapAcked = TRUE;
      SendAck(I);
    }
    return;
  }
  UINT32 DataLength = Length - MTFTP4_HEADER_SIZE;
  if (DataLength > T.BlockSize) {
    Abort(I, EFI_PROTOCOL_ERROR, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "block larger than agreed");
    return;
  }
  if (!CheckPacket(I, Packet, Length)) {
    return;
  }
  EFI_MTFTP4_TOKEN *Token = T.Token;
  if (Token->BufferSize != 0) {
    if (T.Bytes + DataLength > Token->BufferSize) {
      // Nothing past the buffer is written; the caller learns the size
      // when the server announced one, else how much is known so far.
      Token->BufferSize = T.TsizeKnown ? T.Tsize : T.Bytes + DataLength;
      Abort(I, EFI_BUFFER_TOO_SMALL, EFI_MTFTP4_ERRORCODE_DISK_FULL, "file larger than the buffer");
      return;
    }
    UINT8 *Destination = static_cast<UINT8 *>(Token->Buffer) + T.Bytes;
    if (Rx != NULL) {
      CopyFromFragments(Rx, MTFTP4_HEADER_SIZE, Destination, DataLength);
    } else {
      CopyMem(Destination, Packet + MTFTP4_HEADER_SIZE, DataLength);
    }
  }
  T.Bytes += DataLength;
  T.Blocks++;
  T.GapAcked = FALSE;
  NoteProgress(I);
  if (T.TsizeKnown && T.Bytes > T.Tsize) {
    Abort(I, EFI_PROTOCOL_ERROR, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "more data than the announced size");
    return;
  }
  if (DataLength < T.BlockSize) {
    if (T.TsizeKnown && T.Bytes != T.Tsize) {
      Abort(I, EFI_PROTOCOL_ERROR, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "less data than the announced size");
      return;
    }
    SendAck(I);
    Token->BufferSize = T.Bytes;
    Mtftp4EndTransfer(I, EFI_SUCCESS);
    return;
  }
  if (T.Blocks - T.AckedBlocks >= T.WindowSize) {
    SendAck(I);
  }
}

VOID HandleAck(MTFTP4_INSTANCE *I, UINT8 *Packet, UINT32 Length) {
  MTFTP4_TRANSFER &T = I->Transfer;
  if (T.Op != Mtftp4OpWrite || Length < MTFTP4_HEADER_SIZE) {
    return;
  }
  UINT16 Block = Mtftp4Read16(Packet + 2);
  if (!T.Negotiated) {
    // ACK 0 answers the request itself: no options were taken.
    if (Block != 0) {
      return;
    }
    if (!CheckPacket(I, Packet, Length)) {
      return;
    }
    TakeDefaults(T);
    SendNextBlock(I);
    return;
  }
  // Only the ACK of the block in flight moves the transfer; a duplicate
  // ACK is ignored, so a delayed ACK never doubles the data stream.
  if (T.BlockLength == 0 || Block != UINT16(T.Blocks + 1)) {
    return;
  }
  if (!CheckPacket(I, Packet, Length)) {
    return;
  }
  T.Blocks++;
  T.Bytes += T.BlockLength - MTFTP4_HEADER_SIZE;
  if (T.LastBlockSent) {
    T.Token->BufferSize = T.Bytes;
    Mtftp4EndTransfer(I, EFI_SUCCESS);
    return;
  }
  SendNextBlock(I);
}

VOID HandleError(MTFTP4_INSTANCE *I, UINT8 *Packet, UINT32 Length) {
  MTFTP4_TRANSFER &T = I->Transfer;
  if (Length < MTFTP4_HEADER_SIZE) {
    return;
  }
  // A server that refuses the options of a request (RFC 2347): ask again
  // without them, once, from a fresh transfer identifier.
  if (!T.Negotiated && T.OptionsSent && Mtftp4Read16(Packet + 2) == EFI_MTFTP4_ERRORCODE_REQUEST_DENIED && T.Op != Mtftp4OpInfo) {
    T.OptionsSent = FALSE;
    T.Tid = 0;
    NoteProgress(I);
    SendToServer(I, T.Request, T.PlainLength);
    return;
  }
  // The caller sees the server's message through its packet check (and,
  // for an option query, in the reply it gets).
  EFI_MTFTP4_TOKEN *Token = T.Token;
  if (Token->CheckPacket != NULL) {
    I->CallbackDepth++;
    Token->CheckPacket(&I->Mtftp4, Token, UINT16(Length), reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet));
    I->CallbackDepth--;
    if (!Running(I) || T.Token != Token) {
      return;
    }
  }
  if (T.Op == Mtftp4OpInfo) {
    T.Reply = static_cast<EFI_MTFTP4_PACKET *>(AllocateCopyPool(Length, Packet));
    T.ReplyLength = T.Reply != NULL ? Length : 0;
  }
  Mtftp4EndTransfer(I, EFI_TFTP_ERROR);
}

// One datagram that reached the child's port.
VOID HandleDatagram(MTFTP4_INSTANCE *I, const EFI_UDP4_RECEIVE_DATA *Rx) {
  MTFTP4_TRANSFER &T = I->Transfer;
  const EFI_UDP4_SESSION_DATA &From = Rx->UdpSession;
  if (!Running(I)) {
    return;
  }
  // Transfer identifiers (RFC 1350): only the server's address, and once
  // it answered only its port, belong to the transfer; anyone else is told
  // and changes nothing.
  if (!SameAddress(From.SourceAddress, T.Server) || (T.Tid != 0 && From.SourcePort != T.Tid)) {
    if (From.SourcePort != 0) {
      SendError(I, From.SourceAddress, From.SourcePort, EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID, "unknown transfer ID");
    }
    return;
  }
  UINT8 *Packet = Contiguous(I, Rx);
  UINT32 Length = Rx->DataLength;
  if (Packet == NULL || Length < 2 || From.SourcePort == 0) {
    return;
  }
  UINT16 OpCode = Mtftp4Read16(Packet);
  if (OpCode != EFI_MTFTP4_OPCODE_DATA && OpCode != EFI_MTFTP4_OPCODE_ACK && OpCode != EFI_MTFTP4_OPCODE_OACK &&
      OpCode != EFI_MTFTP4_OPCODE_ERROR) {
    return;
  }
  if (T.Tid == 0) {
    T.Tid = From.SourcePort;
  }
  switch (OpCode) {
    case EFI_MTFTP4_OPCODE_OACK:
      HandleOack(I, Packet, Length);
      break;
    case EFI_MTFTP4_OPCODE_DATA:
      HandleData(I, Rx->FragmentCount == 1 ? NULL : Rx, Packet, Length);
      break;
    case EFI_MTFTP4_OPCODE_ACK:
      HandleAck(I, Packet, Length);
      break;
    default:
      HandleError(I, Packet, Length);
      break;
  }
}

// A completed receive: handled, given back, and the next one posted.
BOOLEAN HandleReceive(MTFTP4_INSTANCE *I) {
  if (!I->RxPosted || I->RxToken.Status == EFI_NOT_READY) {
    return FALSE;
  }
  I->RxPosted = FALSE;
  EFI_STATUS Status = I->RxToken.Status;
  EFI_UDP4_RECEIVE_DATA *Rx = I->RxToken.Packet.RxData;
  if (Status == EFI_SUCCESS && Rx != NULL) {
    HandleDatagram(I, Rx);
    gBS->SignalEvent(Rx->RecycleSignal);
  } else if (IsIcmpStatus(Status) && Running(I) && I->Transfer.Tid == 0) {
    // The request itself came back undeliverable.
    Mtftp4EndTransfer(I, EFI_ICMP_ERROR);
  }
  if (I->UdpConfigured && Status != EFI_ABORTED) {
    Mtftp4PostReceive(I);
  }
  return TRUE;
}

// The time-out of the packet awaiting an answer: the caller's time-out
// callback, then the packet again or the end.
BOOLEAN HandleTimeout(MTFTP4_INSTANCE *I) {
  MTFTP4_TRANSFER &T = I->Transfer;
  if (!Running(I) || UINT32(I->Ticks - T.LastActivity) < T.TimeoutTicks) {
    return FALSE;
  }
  EFI_MTFTP4_TOKEN *Token = T.Token;
  if (Token->TimeoutCallback != NULL) {
    I->CallbackDepth++;
    EFI_STATUS Status = Token->TimeoutCallback(&I->Mtftp4, Token);
    I->CallbackDepth--;
    if (!Running(I) || T.Token != Token) {
      return TRUE;
    }
    if (EFI_ERROR(Status)) {
      Abort(I, EFI_ABORTED, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "transfer stopped by the client");
      return TRUE;
    }
  }
  if (T.Tries >= T.TryCount) {
    Abort(I, EFI_TIMEOUT, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "timed out");
    return TRUE;
  }
  T.Tries++;
  T.LastActivity = I->Ticks;
  if (T.Tid == 0 || !T.Negotiated) {
    // No answer yet: the request again (a new transfer identifier may
    // answer it).
    T.Tid = 0;
    SendToServer(I, T.Request, T.OptionsSent ? T.RequestLength : T.PlainLength);
  } else if (T.Op == Mtftp4OpWrite) {
    SendToServer(I, T.Block, T.BlockLength);
  } else {
    // RFC 7440: the last block received in order is acknowledged again.
    SendAck(I);
  }
  return TRUE;
}

// The window asked when the caller names none: the platform's setting when
// it has a sound one (at most 32 frames in flight), else the build's.
UINT32 DefaultWindow() {
  UINT16 Window = 0;
  UINTN Size = sizeof(Window);
  if (gRT != NULL && !EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(PcdMtftp4WindowVariable), &gMtftp4SettingsGuid, NULL, &Size, &Window)) &&
      Size == sizeof(Window) && Window != 0 && Window <= PcdMtftp4MaxDefaultWindowSize) {
    return Window;
  }
  return PcdMtftp4DefaultWindowSize;
}

// The request, scratch and block buffers of a transfer.
VOID FreeTransferBuffers(MTFTP4_TRANSFER &T) {
  UINT8 *Buffers[] = {T.Request, T.Scratch, T.Block};
  for (UINT8 *Buffer : Buffers) {
    if (Buffer != NULL) {
      FreePool(Buffer);
    }
  }
}

}  // namespace

EFI_STATUS Mtftp4PostReceive(MTFTP4_INSTANCE *I) {
  if (I->RxPosted || !I->UdpConfigured) {
    return EFI_SUCCESS;
  }
  I->RxToken.Status = EFI_NOT_READY;
  I->RxToken.Packet.RxData = NULL;
  EFI_STATUS Status = I->Udp->Receive(I->Udp, &I->RxToken);
  if (!EFI_ERROR(Status)) {
    I->RxPosted = TRUE;
  }
  return Status;
}

VOID EFIAPI Mtftp4RxNotify(EFI_EVENT, VOID *Context) {
  auto *I = static_cast<MTFTP4_INSTANCE *>(Context);
  // The receive posted again by HandleReceive may complete at once (a
  // datagram was queued) and signal this event while its notification
  // runs, a signal some firmware (U-Boot) drops: every completion found is
  // taken here.
  while (I->BlockingDepth == 0 && HandleReceive(I)) {
  }
}

VOID EFIAPI Mtftp4TimerNotify(EFI_EVENT, VOID *Context) {
  auto *I = static_cast<MTFTP4_INSTANCE *>(Context);
  I->Ticks = I->Ticks + 1;
  if (I->BlockingDepth == 0 && I->Transfer.Op != Mtftp4OpNone) {
    gBS->SignalEvent(I->WorkEvent);
  }
}

VOID EFIAPI Mtftp4WorkNotify(EFI_EVENT, VOID *Context) {
  auto *I = static_cast<MTFTP4_INSTANCE *>(Context);
  if (I->BlockingDepth == 0 && I->CallbackDepth == 0) {
    Mtftp4DoWork(I);
  }
}

VOID EFIAPI Mtftp4TxNotify(EFI_EVENT, VOID *Context) {
  auto *Tx = static_cast<MTFTP4_TX *>(Context);
  Tx->Busy = FALSE;
}

BOOLEAN Mtftp4DoWork(MTFTP4_INSTANCE *I) {
  BOOLEAN Busy = HandleReceive(I);
  return HandleTimeout(I) || Busy;
}

EFI_STATUS Mtftp4StartTransfer(MTFTP4_INSTANCE *I, MTFTP4_OPERATION Op, EFI_MTFTP4_TOKEN *Token) {
  EFI_STATUS Status = Mtftp4EnsureUdp(I);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MTFTP4_TRANSFER &T = I->Transfer;
  ZeroMem(&T, sizeof(T));
  const EFI_MTFTP4_CONFIG_DATA &C = I->Config;
  const EFI_MTFTP4_OVERRIDE_DATA *O = Token->OverrideData;
  T.Server = O != NULL && !IsZero(O->ServerIp) ? O->ServerIp : C.ServerIp;
  T.ServerPort = O != NULL && O->ServerPort != 0 ? O->ServerPort : C.InitialServerPort != 0 ? C.InitialServerPort : MTFTP4_DEFAULT_SERVER_PORT;
  if (O != NULL && !IsZero(O->GatewayIp)) {
    T.Gateway = O->GatewayIp;
    T.HasGateway = TRUE;
  }
  T.TryCount = O != NULL && O->TryCount != 0 ? O->TryCount : C.TryCount;
  UINT32 Timeout = O != NULL && O->TimeoutValue != 0 ? O->TimeoutValue : C.TimeoutValue;
  T.TimeoutTicks = Timeout * PcdMtftp4TicksPerSecond;

  // What is asked: the caller's options, and for a read the largest block
  // that fits the link, the transfer size and a window, unless named.
  UINT32 Unknown;
  Status = Mtftp4ReadRequestOptions(Token->OptionList, Token->OptionCount, &T.Asked, &Unknown);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MTFTP4_OPTION_VALUES Extra;
  ZeroMem(&Extra, sizeof(Extra));
  if (Op == Mtftp4OpRead || Op == Mtftp4OpDirectory || Op == Mtftp4OpWrite) {
    EFI_IP4_MODE_DATA IpMode;
    ZeroMem(&IpMode, sizeof(IpMode));
    I->Udp->GetModeData(I->Udp, NULL, &IpMode, NULL, NULL);
    // The IPv4 payload one frame carries, less the UDP and TFTP headers.
    UINT32 Overhead = PcdMtftp4UdpHeader + MTFTP4_HEADER_SIZE;
    UINT32 Fit = IpMode.MaxPacketSize > Overhead ? IpMode.MaxPacketSize - Overhead : 0;
    if (Fit > MTFTP4_DEFAULT_BLOCK_SIZE) {
      Extra.Present |= Bit<UINT32>(Mtftp4OptBlksize);
      Extra.BlockSize = Min(Fit, PcdMtftp4MaxDefaultBlockSize);
    }
  }
  if (Op == Mtftp4OpRead || Op == Mtftp4OpDirectory) {
    Extra.Present |= Bit<UINT32>(Mtftp4OptTsize);
    Extra.Tsize = 0;
    Extra.WindowSize = DefaultWindow();
    if (Extra.WindowSize > 1) {
      Extra.Present |= Bit<UINT32>(Mtftp4OptWindowsize);
    }
  }
  Extra.Present &= ~T.Asked.Present;

  UINT16 OpCode = Op == Mtftp4OpWrite ? EFI_MTFTP4_OPCODE_WRQ : Op == Mtftp4OpDirectory ? EFI_MTFTP4_OPCODE_DIR : EFI_MTFTP4_OPCODE_RRQ;
  T.Request = static_cast<UINT8 *>(AllocatePool(MTFTP4_MAX_REQUEST_SIZE));
  T.Scratch = static_cast<UINT8 *>(AllocatePool(MTFTP4_MAX_PACKET_SIZE));
  if (T.Request == NULL || T.Scratch == NULL) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Fail;
  }
  T.ScratchSize = MTFTP4_MAX_PACKET_SIZE;
  T.PlainLength = Mtftp4BuildRequest(T.Request, MTFTP4_MAX_REQUEST_SIZE, OpCode, Token->Filename, Token->ModeStr, NULL, 0, NULL);
  T.RequestLength = Mtftp4BuildRequest(T.Request, MTFTP4_MAX_REQUEST_SIZE, OpCode, Token->Filename, Token->ModeStr, Token->OptionList,
                                       Token->OptionCount, &Extra);
  if (T.RequestLength == 0) {
    // The client's own options do not fit beside a long name: without them.
    Extra.Present = 0;
    T.RequestLength = Mtftp4BuildRequest(T.Request, MTFTP4_MAX_REQUEST_SIZE, OpCode, Token->Filename, Token->ModeStr, Token->OptionList,
                                         Token->OptionCount, NULL);
  }
  if (T.PlainLength == 0 || T.RequestLength == 0) {
    Status = EFI_INVALID_PARAMETER;
    goto Fail;
  }
  T.Asked.Present |= Extra.Present;
  if ((Extra.Present & Bit<UINT32>(Mtftp4OptBlksize)) != 0) {
    T.Asked.BlockSize = Extra.BlockSize;
  }
  if ((Extra.Present & Bit<UINT32>(Mtftp4OptWindowsize)) != 0) {
    T.Asked.WindowSize = Extra.WindowSize;
  }
  T.OptionsSent = T.RequestLength > T.PlainLength;
  T.BlockSize = MTFTP4_DEFAULT_BLOCK_SIZE;
  T.WindowSize = 1;
  if (Op == Mtftp4OpWrite) {
    UINT32 Largest = Max(T.Asked.BlockSize, MTFTP4_DEFAULT_BLOCK_SIZE);
    T.Block = static_cast<UINT8 *>(AllocatePool(MTFTP4_HEADER_SIZE + Largest));
    if (T.Block == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
      goto Fail;
    }
  }
  Status = Mtftp4PostReceive(I);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = gBS->SetTimer(I->Timer, TimerPeriodic, PcdMtftp4TickPeriod);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  T.Op = Op;
  T.Token = Token;
  Token->Status = EFI_NOT_READY;
  NoteProgress(I);
  // A request that cannot go out now goes again at the time-out.
  SendToServer(I, T.Request, T.RequestLength);
  return EFI_SUCCESS;

Fail:
  FreeTransferBuffers(T);
  ZeroMem(&T, sizeof(T));
  return Status;
}

EFI_STATUS Mtftp4WaitTransfer(MTFTP4_INSTANCE *I, EFI_TPL CallerTpl) {
  EFI_MTFTP4_TOKEN *Token = I->Transfer.Token;
  I->BlockingDepth++;
  UINT32 Idle = 0;
  while (Running(I) && I->Transfer.Token == Token) {
    I->Udp->Poll(I->Udp);
    if (Mtftp4DoWork(I)) {
      Idle = 0;
      continue;
    }
    // Nothing came in: a short pause at the caller's level, so that the
    // rest of the firmware runs too. The pause grows only once the link
    // has been quiet for a while (a server that does not answer), so a
    // live transfer sees each packet within microseconds.
    UINT32 Pause = PcdMtftp4IdleStallUs;
    if (++Idle > PcdMtftp4IdleRounds) {
      UINT32 Shift = Min<UINT32>(Idle - PcdMtftp4IdleRounds, 7);
      Pause = Min<UINT32>(PcdMtftp4IdleStallUs << Shift, PcdMtftp4MaxIdleStallUs);
    }
    gBS->RestoreTPL(CallerTpl);
    gBS->Stall(Pause);
    gBS->RaiseTPL(TPL_CALLBACK);
  }
  I->BlockingDepth--;
  return Token->Status;
}

VOID Mtftp4EndTransfer(MTFTP4_INSTANCE *I, EFI_STATUS Status) {
  MTFTP4_TRANSFER &T = I->Transfer;
  if (T.Op == Mtftp4OpNone) {
    return;
  }
  gBS->SetTimer(I->Timer, TimerCancel, 0);
  EFI_MTFTP4_TOKEN *Token = T.Token;
  FreeTransferBuffers(T);
  EFI_MTFTP4_PACKET *Reply = T.Reply;
  UINT32 ReplyLength = T.ReplyLength;
  ZeroMem(&T, sizeof(T));
  // An option query's reply stays for GetInfo to hand over.
  T.Reply = Reply;
  T.ReplyLength = ReplyLength;
  Token->Status = Status;
  if (Token->Event != NULL) {
    gBS->SignalEvent(Token->Event);
  }
}

VOID Mtftp4FreeTxSlots(MTFTP4_INSTANCE *I) {
  for (UINT32 Index = 0; Index < PcdMtftp4TxSlots; Index++) {
    MTFTP4_TX *Tx = &I->Tx[Index];
    if (Tx->Token.Event != NULL) {
      gBS->CloseEvent(Tx->Token.Event);
      Tx->Token.Event = NULL;
    }
    if (Tx->Data != NULL) {
      FreePool(Tx->Data);
      Tx->Data = NULL;
    }
    Tx->Capacity = 0;
    Tx->Busy = FALSE;
  }
}
