// The network boot controller: DHCPv4 and MTFTPv4 service bindings, PXE
// load file and base code.
#include "platform/netboot/NetbootController.h"

#include <cstring>
#include <list>

#include "lib/uefi/DevicePath.h"
#include "lib/uefi/Protocol/Dhcp4.h"
#include "lib/uefi/Protocol/LoadFile.h"
#include "lib/uefi/Protocol/Mtftp4.h"
#include "lib/uefi/Protocol/PxeBaseCode.h"
#include "lib/uefi/Protocol/ServiceBinding.h"
#include "platform/bootdevices/DevicePathText.h"
#include "platform/netboot/TftpClient.h"

namespace host {

// Simulates a network boot controller in the host: firmware protocol tables whose members cast
// This back to a record and reach the controller through its Owner. The two service bindings
// create DHCPv4 and MTFTPv4 children, kept in lists until they are destroyed or the controller
// goes. A DHCP child only moves between states and answers from the options, while an MTFTP child
// turns its configuration and each call into a request for TftpRead. Load file and PXE base code
// share PxeMode.Started. Create or Attach must install the tables first, and the destructor
// uninstalls them while their records still exist.
struct NetbootController::Impl {
  // Each record starts with the interface it is reached through.
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    NetbootController *Owner;
  };
  struct Dhcp4Child {
    EFI_DHCP4_PROTOCOL Protocol;
    NetbootController *Owner;
    EFI_HANDLE Handle = nullptr;
    // Goes from Dhcp4Stopped to Dhcp4Init in DhcpConfigure and on to Dhcp4Bound in DhcpStart.
    // DhcpRelease goes back one step, DhcpStop goes back to the beginning.
    EFI_DHCP4_STATE State = Dhcp4Stopped;
  };
  struct Mtftp4Child {
    EFI_MTFTP4_PROTOCOL Protocol;
    NetbootController *Owner;
    // Set only after the protocol install succeeds. DestroyChild finds the record by this value.
    EFI_HANDLE Handle = nullptr;
    bool Configured = false;
    // Meaningful only while Configured is true; a reset with a null configuration clears it to
    // zeros.
    EFI_MTFTP4_CONFIG_DATA Config{};
  };
  struct LoadFileRecord {
    EFI_LOAD_FILE_PROTOCOL Protocol;
    NetbootController *Owner;
  };
  struct PxeRecord {
    EFI_PXE_BASE_CODE_PROTOCOL Protocol;
    NetbootController *Owner;
  };

  // The addresses of these two records matter: CreateChild and DestroyChild serve both bindings
  // and tell them apart by comparing This with DhcpBinding.
  Binding DhcpBinding{};
  Binding MtftpBinding{};
  LoadFileRecord LoadFile{};
  PxeRecord Pxe{};
  // The installed base code protocol points at this structure, so changes to Started are visible
  // to drivers at once, without a call.
  EFI_PXE_BASE_CODE_MODE PxeMode{};
  // True when StartPxeElsewhere started the base code. LoadFileMember refuses to run in that case,
  // but not when Started was set by PxeStart or by an earlier load.
  bool PxeElsewhere = false;
  // While true, PxeStop reports success but leaves Started and PxeElsewhere as they are.
  bool PxeSticky = false;
  // A std::list keeps its elements in place when others are added or erased. That is required
  // here, because the handle database holds pointers to the Protocol inside each element.
  std::list<Dhcp4Child> DhcpChildren;
  std::list<Mtftp4Child> MtftpChildren;

  static EFI_BOOT_SERVICES *Bs(NetbootController *C) { return C->P.BootServices(); }

  // ---- DHCPv4 ----
  static Dhcp4Child *DhcpOf(EFI_DHCP4_PROTOCOL *This) { return reinterpret_cast<Dhcp4Child *>(This); }

  static EFI_STATUS EFIAPI DhcpGetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
    if (This == nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
    Dhcp4Child *C = DhcpOf(This);
    const NetbootControllerOptions &O = C->Owner->Opts;
    // Clearing the whole structure first means that a child without a lease reports zero addresses
    // and a zero lease time, with only its state and the MAC address filled in.
    std::memset(Mode, 0, sizeof(*Mode));
    Mode->State = C->State;
    std::memcpy(Mode->ClientMacAddress.Addr, O.Mac.data(), 6);
    if (C->State == Dhcp4Bound) {
      std::memcpy(Mode->ClientAddress.Addr, O.ClientAddress.data(), 4);
      std::memcpy(Mode->SubnetMask.Addr, O.SubnetMask.data(), 4);
      std::memcpy(Mode->RouterAddress.Addr, O.RouterAddress.data(), 4);
      std::memcpy(Mode->ServerAddress.Addr, O.ServerAddress.data(), 4);
      // In seconds: 24 * 3600 = 86400, one day.
      Mode->LeaseTime = 86400;
    }
    return EFI_SUCCESS;
  }
  // Stores the caller's DHCP options on the controller and makes the child ready to start. A null
  // Config resets the child from any state, even a bound one, and leaves the recorded option bytes
  // alone.
  static EFI_STATUS EFIAPI DhcpConfigure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Config) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Dhcp4Child *C = DhcpOf(This);
    if (Config == nullptr) {
      C->State = Dhcp4Stopped;
      return EFI_SUCCESS;
    }
    // A bound child has to go through DhcpRelease, DhcpStop or a null Config before it takes a new
    // configuration.
    if (C->State != Dhcp4Stopped && C->State != Dhcp4Init) return EFI_ACCESS_DENIED;
    if (Config->OptionCount != 0 && Config->OptionList == nullptr) return EFI_INVALID_PARAMETER;
    // Collected in a local vector first, so a null entry halfway through the list leaves both the
    // state and the earlier recorded bytes unchanged.
    std::vector<uint8_t> Options;
    for (UINT32 I = 0; I < Config->OptionCount; I++) {
      const EFI_DHCP4_PACKET_OPTION *Option = Config->OptionList[I];
      if (Option == nullptr) return EFI_INVALID_PARAMETER;
      const auto *Bytes = reinterpret_cast<const uint8_t *>(Option);
      // An option is a code byte, a length byte and then Length data bytes, so an option with
      // Length 4 adds 6 bytes. The options end up back to back, without separators.
      Options.insert(Options.end(), Bytes, Bytes + 2 + Option->Length);
    }
    C->Owner->DhcpOptionBytes = Options;
    C->State = Dhcp4Init;
    return EFI_SUCCESS;
  }
  // No packet is sent: Opts.DhcpAnswers decides between an immediate lease and a timeout. The
  // event is signalled before the call returns, so the state must already be Dhcp4Bound by then.
  static EFI_STATUS EFIAPI DhcpStart(EFI_DHCP4_PROTOCOL *This, EFI_EVENT Event) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Dhcp4Child *C = DhcpOf(This);
    if (C->State == Dhcp4Stopped) return EFI_NOT_STARTED;
    if (C->State == Dhcp4Bound) return EFI_ALREADY_STARTED;
    // Counts only starts that pass the state checks, including those that then time out. After a
    // timeout the child stays configured and can be started again.
    C->Owner->DhcpStartCount++;
    if (!C->Owner->Opts.DhcpAnswers) return EFI_TIMEOUT;
    C->State = Dhcp4Bound;
    if (Event != nullptr) Bs(C->Owner)->SignalEvent(Event);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI DhcpRenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN, EFI_EVENT) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    return DhcpOf(This)->State == Dhcp4Bound ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  }
  static EFI_STATUS EFIAPI DhcpRelease(EFI_DHCP4_PROTOCOL *This) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Dhcp4Child *C = DhcpOf(This);
    if (C->State != Dhcp4Bound) return EFI_ACCESS_DENIED;
    // Back to Dhcp4Init and not Dhcp4Stopped: the configuration still holds, so DhcpStart works
    // again without another DhcpConfigure.
    C->State = Dhcp4Init;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI DhcpStop(EFI_DHCP4_PROTOCOL *This) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Dhcp4Child *C = DhcpOf(This);
    // Counts calls in any state, so stopping a child that is already stopped raises the number
    // too.
    C->Owner->DhcpStopCount++;
    C->State = Dhcp4Stopped;
    return EFI_SUCCESS;
  }
  // Members without an implementation still get a function in the table, so a driver that calls
  // one receives a status instead of jumping through a null pointer.
  static EFI_STATUS EFIAPI DhcpBuild(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_PACKET *, UINT32, UINT8 *, UINT32, EFI_DHCP4_PACKET_OPTION **, EFI_DHCP4_PACKET **) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI DhcpTransmitReceive(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI DhcpParse(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_PACKET *, UINT32 *, EFI_DHCP4_PACKET_OPTION **) { return EFI_UNSUPPORTED; }

  // ---- MTFTPv4 ----
  static Mtftp4Child *MtftpOf(EFI_MTFTP4_PROTOCOL *This) { return reinterpret_cast<Mtftp4Child *>(This); }

  static EFI_STATUS EFIAPI MtftpGetModeData(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *Mode) {
    if (This == nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
    std::memset(Mode, 0, sizeof(*Mode));
    Mode->ConfigData = MtftpOf(This)->Config;
    return EFI_SUCCESS;
  }
  // Sets or resets the configuration that MtftpGetInfo and MtftpReadFile depend on. Changing it
  // takes two calls, first with null and then with the new data, since a configured child answers
  // EFI_ACCESS_DENIED.
  static EFI_STATUS EFIAPI MtftpConfigure(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_CONFIG_DATA *Config) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Mtftp4Child *C = MtftpOf(This);
    if (Config == nullptr) {
      C->Configured = false;
      C->Config = {};
      return EFI_SUCCESS;
    }
    if (C->Configured) return EFI_ACCESS_DENIED;
    const uint8_t *Server = Config->ServerIp.Addr;
    if (Server[0] == 0 && Server[1] == 0 && Server[2] == 0 && Server[3] == 0) return EFI_INVALID_PARAMETER;
    C->Config = *Config;
    C->Configured = true;
    const auto *Bytes = reinterpret_cast<const uint8_t *>(Config);
    // A raw image of the structure from the latest successful configuration of any MTFTP child on
    // this controller. A reset does not clear it.
    C->Owner->MtftpConfigBytes.assign(Bytes, Bytes + sizeof(*Config));
    return EFI_SUCCESS;
  }

  // Merges configuration, override and call arguments into one read request. False means a
  // required pointer is missing; R may then be partly filled, and both callers drop it.
  static bool FillRequest(Mtftp4Child *C, EFI_MTFTP4_OVERRIDE_DATA *Override, UINT8 *Filename, UINT8 *ModeStr, UINT32 OptionCount,
                          EFI_MTFTP4_OPTION *OptionList, TftpReadRequest &R) {
    if (Filename == nullptr || (OptionCount != 0 && OptionList == nullptr)) return false;
    std::memcpy(R.Server.data(), C->Config.ServerIp.Addr, 4);
    // The port is chosen in three steps: a nonzero override wins, then a nonzero
    // InitialServerPort, then the port from the options. With 0 in the first two and 6969 in the
    // options, the request goes to port 6969.
    R.Port = C->Config.InitialServerPort != 0 ? C->Config.InitialServerPort : C->Owner->Opts.TftpPort;
    R.TryCount = C->Config.TryCount;
    R.TimeoutSeconds = C->Config.TimeoutValue;
    if (Override != nullptr) {
      const uint8_t *S = Override->ServerIp.Addr;
      // Zero in an override field means "keep the configured value", and an address counts as zero
      // only when all four bytes are. An override therefore cannot set a try count or timeout to
      // 0.
      if (S[0] | S[1] | S[2] | S[3]) std::memcpy(R.Server.data(), S, 4);
      if (Override->ServerPort != 0) R.Port = Override->ServerPort;
      if (Override->TryCount != 0) R.TryCount = Override->TryCount;
      if (Override->TimeoutValue != 0) R.TimeoutSeconds = Override->TimeoutValue;
    }
    R.File = reinterpret_cast<const char *>(Filename);
    // Without a mode string the request keeps the default of TftpReadRequest.
    if (ModeStr != nullptr) R.Mode = reinterpret_cast<const char *>(ModeStr);
    for (UINT32 I = 0; I < OptionCount; I++) {
      if (OptionList[I].OptionStr == nullptr || OptionList[I].ValueStr == nullptr) return false;
      R.Options.emplace_back(reinterpret_cast<const char *>(OptionList[I].OptionStr), reinterpret_cast<const char *>(OptionList[I].ValueStr));
    }
    return true;
  }

  static EFI_STATUS EFIAPI MtftpGetInfo(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_OVERRIDE_DATA *Override, UINT8 *Filename, UINT8 *ModeStr,
                                        UINT8 OptionCount, EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength, EFI_MTFTP4_PACKET **Packet) {
    // At least one option is required here, unlike in MtftpReadFile, where a count of 0 is
    // accepted.
    if (This == nullptr || PacketLength == nullptr || OptionCount == 0) return EFI_INVALID_PARAMETER;
    Mtftp4Child *C = MtftpOf(This);
    if (!C->Configured) return EFI_NOT_STARTED;
    TftpReadRequest R;
    if (!FillRequest(C, Override, Filename, ModeStr, OptionCount, OptionList, R)) return EFI_INVALID_PARAMETER;
    R.InfoOnly = true;
    TftpReadResult Out = TftpRead(R);
    // Recorded before the error return so that the server's code and text outlive Out. Other
    // failures leave the previous LastError in place.
    if (Out.Status == EFI_TFTP_ERROR) C->Owner->LastError = {Out.ErrorCode, Out.ErrorMessage};
    if (EFI_ERROR(Out.Status)) return Out.Status;
    *PacketLength = UINT32(Out.FirstReply.size());
    if (Packet != nullptr) {
      VOID *Copy = nullptr;
      // Out is destroyed on return, so the reply is copied into pool memory, which the caller then
      // has to free.
      if (EFI_ERROR(Bs(C->Owner)->AllocatePool(EfiBootServicesData, Out.FirstReply.size(), &Copy))) return EFI_OUT_OF_RESOURCES;
      std::memcpy(Copy, Out.FirstReply.data(), Out.FirstReply.size());
      *Packet = static_cast<EFI_MTFTP4_PACKET *>(Copy);
    }
    return EFI_SUCCESS;
  }
  // Lists the options of an OACK packet. With a null OptionList only the count is returned; with
  // no options the list is null and nothing is allocated.
  static EFI_STATUS EFIAPI MtftpParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen, EFI_MTFTP4_PACKET *Packet, UINT32 *OptionCount,
                                             EFI_MTFTP4_OPTION **OptionList) {
    if (This == nullptr || Packet == nullptr || OptionCount == nullptr || PacketLen < 2) return EFI_INVALID_PARAMETER;
    auto *Bytes = reinterpret_cast<uint8_t *>(Packet);
    // The opcode is in network byte order, high byte first: the bytes 0 and 6 give (0 << 8) | 6 =
    // 6, the OACK opcode. The PacketLen check above guarantees that both bytes exist.
    if (((Bytes[0] << 8) | Bytes[1]) != EFI_MTFTP4_OPCODE_OACK) return EFI_INVALID_PARAMETER;
    std::vector<std::pair<size_t, size_t>> Offsets;
    if (!ParseOack(Bytes, PacketLen, Offsets)) return EFI_PROTOCOL_ERROR;
    *OptionCount = UINT32(Offsets.size());
    if (OptionList == nullptr) return EFI_SUCCESS;
    *OptionList = nullptr;
    if (Offsets.empty()) return EFI_SUCCESS;
    VOID *List = nullptr;
    if (EFI_ERROR(Bs(MtftpOf(This)->Owner)->AllocatePool(EfiBootServicesData, Offsets.size() * sizeof(EFI_MTFTP4_OPTION), &List)))
      return EFI_OUT_OF_RESOURCES;
    auto *Options = static_cast<EFI_MTFTP4_OPTION *>(List);
    // The entries point at the name and value inside the caller's packet. Only the array is
    // allocated, so the packet must stay valid as long as the list is used.
    for (size_t I = 0; I < Offsets.size(); I++) Options[I] = {Bytes + Offsets[I].first, Bytes + Offsets[I].second};
    *OptionList = Options;
    return EFI_SUCCESS;
  }
  // Runs the whole transfer before returning, even when the token has an event. The outcome is in
  // Token->Status by the time the event is signalled.
  static EFI_STATUS EFIAPI MtftpReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
    if (This == nullptr || Token == nullptr || Token->Filename == nullptr || (Token->BufferSize != 0 && Token->Buffer == nullptr))
      return EFI_INVALID_PARAMETER;
    Mtftp4Child *C = MtftpOf(This);
    if (!C->Configured) return EFI_NOT_STARTED;
    TftpReadRequest R;
    if (!FillRequest(C, Token->OverrideData, Token->Filename, Token->ModeStr, Token->OptionCount, Token->OptionList, R)) return EFI_INVALID_PARAMETER;
    R.Buffer = static_cast<uint8_t *>(Token->Buffer);
    R.BufferSize = Token->BufferSize;
    // Called for packets during TftpRead. Returning false, when CheckPacket reports an error,
    // tells the client not to go on; the packet is counted even when the token has no callback.
    R.OnPacket = [C, This, Token](const uint8_t *Packet, size_t Length) {
      C->Owner->CheckedPackets++;
      if (Token->CheckPacket == nullptr) return true;
      // The callback gets its own copy of the packet.
      std::vector<uint8_t> Copy(Packet, Packet + Length);
      return !EFI_ERROR(Token->CheckPacket(This, Token, UINT16(Length), reinterpret_cast<EFI_MTFTP4_PACKET *>(Copy.data())));
    };
    // A CheckPacket callback that looks at the token sees the transfer as still pending.
    Token->Status = EFI_NOT_READY;
    TftpReadResult Out = TftpRead(R);
    if (Out.Status == EFI_TFTP_ERROR) C->Owner->LastError = {Out.ErrorCode, Out.ErrorMessage};
    // On success the size becomes the number of bytes received. After an error it keeps the value
    // the caller passed in.
    if (!EFI_ERROR(Out.Status)) Token->BufferSize = Out.Received;
    Token->Status = Out.Status;
    if (Token->Event != nullptr) {
      Bs(C->Owner)->SignalEvent(Token->Event);
      // With an event, the return value only says that the request was accepted, so a failed
      // transfer also returns success here and the caller must read Token->Status.
      return EFI_SUCCESS;
    }
    return Out.Status;
  }
  static EFI_STATUS EFIAPI MtftpWriteFile(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI MtftpReadDirectory(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI MtftpPoll(EFI_MTFTP4_PROTOCOL *This) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    return MtftpOf(This)->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
  }

  // ---- Service bindings ----
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
    if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
    auto *B = reinterpret_cast<Binding *>(This);
    NetbootController *Owner = B->Owner;
    Impl &I = *Owner->I;
    if (B == &I.DhcpBinding) {
      // The record is created before the install because the interface pointer handed over must
      // already be its final address.
      Dhcp4Child &C = I.DhcpChildren.emplace_back();
      C.Protocol = {DhcpGetModeData, DhcpConfigure, DhcpStart, DhcpRenewRebind, DhcpRelease, DhcpStop, DhcpBuild, DhcpTransmitReceive, DhcpParse};
      C.Owner = Owner;
      EFI_STATUS Status = Bs(Owner)->InstallProtocolInterface(ChildHandle, &gEfiDhcp4ProtocolGuid, EFI_NATIVE_INTERFACE, &C.Protocol);
      if (EFI_ERROR(Status)) {
        // Removes the record just added, so that a failed install leaves nothing behind for
        // LiveChildren to count.
        I.DhcpChildren.pop_back();
        return Status;
      }
      C.Handle = *ChildHandle;
      return EFI_SUCCESS;
    }
    Mtftp4Child &C = I.MtftpChildren.emplace_back();
    C.Protocol = {MtftpGetModeData, MtftpConfigure, MtftpGetInfo, MtftpParseOptions, MtftpReadFile, MtftpWriteFile, MtftpReadDirectory, MtftpPoll};
    C.Owner = Owner;
    EFI_STATUS Status = Bs(Owner)->InstallProtocolInterface(ChildHandle, &gEfiMtftp4ProtocolGuid, EFI_NATIVE_INTERFACE, &C.Protocol);
    if (EFI_ERROR(Status)) {
      I.MtftpChildren.pop_back();
      return Status;
    }
    C.Handle = *ChildHandle;
    return EFI_SUCCESS;
  }
  // Removes the child with this handle from the list of the binding that was called. A handle not
  // in that list, such as an MTFTP child passed to the DHCP binding, gives EFI_UNSUPPORTED.
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
    if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
    auto *B = reinterpret_cast<Binding *>(This);
    NetbootController *Owner = B->Owner;
    Impl &I = *Owner->I;
    if (B == &I.DhcpBinding) {
      for (auto It = I.DhcpChildren.begin(); It != I.DhcpChildren.end(); ++It) {
        if (It->Handle != ChildHandle) continue;
        EFI_STATUS Status = Bs(Owner)->UninstallProtocolInterface(ChildHandle, &gEfiDhcp4ProtocolGuid, &It->Protocol);
        // If the uninstall is refused, the interface is still in the handle database, so the
        // record has to stay alive.
        if (EFI_ERROR(Status)) return Status;
        I.DhcpChildren.erase(It);
        return EFI_SUCCESS;
      }
      return EFI_UNSUPPORTED;
    }
    for (auto It = I.MtftpChildren.begin(); It != I.MtftpChildren.end(); ++It) {
      if (It->Handle != ChildHandle) continue;
      EFI_STATUS Status = Bs(Owner)->UninstallProtocolInterface(ChildHandle, &gEfiMtftp4ProtocolGuid, &It->Protocol);
      if (EFI_ERROR(Status)) return Status;
      I.MtftpChildren.erase(It);
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }

  // ---- PXE ----
  static EFI_STATUS EFIAPI LoadFileMember(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy, UINTN *BufferSize,
                                          VOID *Buffer) {
    if (This == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
    NetbootController *Owner = reinterpret_cast<LoadFileRecord *>(This)->Owner;
    Impl &I = *Owner->I;
    // Only boot manager style requests are served; a request for one exact file path is not.
    if (!BootPolicy) return EFI_UNSUPPORTED;
    if (I.PxeMode.Started && I.PxeElsewhere) return EFI_ALREADY_STARTED;
    // Set before the file is looked at, so a call that only asks for the size, or finds no file,
    // also leaves the base code started.
    I.PxeMode.Started = TRUE;
    const std::vector<uint8_t> &File = Owner->Opts.PxeFile;
    if (File.empty()) return EFI_NOT_FOUND;
    // The usual two-call pattern: for a file of 1000 bytes and a buffer of 512, the caller gets
    // 1000 in BufferSize and EFI_BUFFER_TOO_SMALL, then calls again.
    if (Buffer == nullptr || *BufferSize < File.size()) {
      *BufferSize = File.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Buffer, File.data(), File.size());
    *BufferSize = File.size();
    return EFI_SUCCESS;
  }
  static Impl &PxeOf(EFI_PXE_BASE_CODE_PROTOCOL *This) { return *reinterpret_cast<PxeRecord *>(This)->Owner->I; }
  static EFI_STATUS EFIAPI PxeStart(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN UseIpv6) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Impl &I = PxeOf(This);
    if (UseIpv6) return EFI_UNSUPPORTED;
    if (I.PxeMode.Started) return EFI_ALREADY_STARTED;
    I.PxeMode.Started = TRUE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI PxeStop(EFI_PXE_BASE_CODE_PROTOCOL *This) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Impl &I = PxeOf(This);
    // Counted before the state check, so stops that return EFI_NOT_STARTED are included.
    reinterpret_cast<PxeRecord *>(This)->Owner->PxeStopCount++;
    if (!I.PxeMode.Started) return EFI_NOT_STARTED;
    if (!I.PxeSticky) {
      I.PxeMode.Started = FALSE;
      I.PxeElsewhere = false;
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI PxeDhcp(EFI_PXE_BASE_CODE_PROTOCOL *, BOOLEAN) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI PxeDiscover(EFI_PXE_BASE_CODE_PROTOCOL *, UINT16, UINT16 *, BOOLEAN, EFI_PXE_BASE_CODE_DISCOVER_INFO *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI PxeMtftp(EFI_PXE_BASE_CODE_PROTOCOL *, EFI_PXE_BASE_CODE_TFTP_OPCODE, VOID *, BOOLEAN, UINT64 *, UINTN *, EFI_IP_ADDRESS *,
                                    UINT8 *, EFI_PXE_BASE_CODE_MTFTP_INFO *, BOOLEAN) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI PxeUdpWrite(EFI_PXE_BASE_CODE_PROTOCOL *, UINT16, EFI_IP_ADDRESS *, EFI_PXE_BASE_CODE_UDP_PORT *, EFI_IP_ADDRESS *,
                                       EFI_IP_ADDRESS *, EFI_PXE_BASE_CODE_UDP_PORT *, UINTN *, VOID *, UINTN *, VOID *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI PxeUdpRead(EFI_PXE_BASE_CODE_PROTOCOL *, UINT16, EFI_IP_ADDRESS *, EFI_PXE_BASE_CODE_UDP_PORT *, EFI_IP_ADDRESS *,
                                      EFI_PXE_BASE_CODE_UDP_PORT *, UINTN *, VOID *, UINTN *, VOID *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI PxeSetIpFilter(EFI_PXE_BASE_CODE_PROTOCOL *, EFI_PXE_BASE_CODE_IP_FILTER *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI PxeArp(EFI_PXE_BASE_CODE_PROTOCOL *, EFI_IP_ADDRESS *, EFI_MAC_ADDRESS *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI PxeSetParameters(EFI_PXE_BASE_CODE_PROTOCOL *, BOOLEAN *, BOOLEAN *, UINT8 *, UINT8 *, BOOLEAN *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI PxeSetStationIp(EFI_PXE_BASE_CODE_PROTOCOL *, EFI_IP_ADDRESS *, EFI_IP_ADDRESS *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI PxeSetPackets(EFI_PXE_BASE_CODE_PROTOCOL *, BOOLEAN *, BOOLEAN *, BOOLEAN *, BOOLEAN *, BOOLEAN *, BOOLEAN *,
                                         EFI_PXE_BASE_CODE_PACKET *, EFI_PXE_BASE_CODE_PACKET *, EFI_PXE_BASE_CODE_PACKET *,
                                         EFI_PXE_BASE_CODE_PACKET *, EFI_PXE_BASE_CODE_PACKET *, EFI_PXE_BASE_CODE_PACKET *) {
    return EFI_UNSUPPORTED;
  }
};

namespace {
// Shared by all controllers of the process, so that default paths differ from one controller to
// the next.
int mNextPciDevice = 2;

std::vector<uint8_t> DefaultPath(const std::array<uint8_t, 6> &Mac) {
  char Text[96];
  // The mask keeps the PCI device number within its 5 bits: after 31 the counter gives 32 & 0x1F =
  // 0, and paths can repeat only by device number from then on if the MAC is the same. The text
  // needs about 50 of the 96 characters.
  std::snprintf(Text, sizeof(Text), "PciRoot(0x0)/Pci(0x%x,0x0)/MAC(%02X%02X%02X%02X%02X%02X,0x1)", mNextPciDevice++ & 0x1F, Mac[0], Mac[1], Mac[2],
                Mac[3], Mac[4], Mac[5]);
  return DevicePathFromText(std::string(Text));
}
}  // namespace

NetbootController::NetbootController(Platform &P, const NetbootControllerOptions &Options) : P(P), Opts(Options), I(std::make_unique<Impl>()) {}

std::unique_ptr<NetbootController> NetbootController::Create(Platform &P, const NetbootControllerOptions &Options) {
  std::unique_ptr<NetbootController> C(new NetbootController(P, Options));
  // The path is kept in the object because the handle database stores the pointer, not a copy.
  // PathBytes must not be resized or reassigned while the protocol is installed.
  C->PathBytes = Options.DevicePath.empty() ? DefaultPath(Options.Mac) : Options.DevicePath;
  Impl &I = *C->I;
  I.DhcpBinding = {{Impl::CreateChild, Impl::DestroyChild}, C.get()};
  I.MtftpBinding = {{Impl::CreateChild, Impl::DestroyChild}, C.get()};
  if (EFI_ERROR(P.BootServices()->InstallMultipleProtocolInterfaces(&C->ControllerHandle, &gEfiDevicePathProtocolGuid, C->PathBytes.data(),
                                                                    &gEfiDhcp4ServiceBindingProtocolGuid, &I.DhcpBinding.Protocol,
                                                                    &gEfiMtftp4ServiceBindingProtocolGuid, &I.MtftpBinding.Protocol, nullptr)))
    return nullptr;
  // Returning here destroys C, and its destructor takes the bindings and the device path off the
  // handle again.
  if (!C->InstallPxe()) return nullptr;
  return C;
}

// Adds MTFTP and, if asked for, PXE to a handle that already exists and has a device path. No DHCP
// binding is installed in this case.
std::unique_ptr<NetbootController> NetbootController::Attach(Platform &P, EFI_HANDLE Controller, const NetbootControllerOptions &Options) {
  std::unique_ptr<NetbootController> C(new NetbootController(P, Options));
  // Tells the destructor to leave the device path alone, since it was not installed by this
  // object.
  C->Attached = true;
  void *Path = nullptr;
  if (Controller == nullptr || EFI_ERROR(P.BootServices()->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, &Path))) return nullptr;
  C->PathBytes = host::DevicePathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
  Impl &I = *C->I;
  I.MtftpBinding = {{Impl::CreateChild, Impl::DestroyChild}, C.get()};
  C->ControllerHandle = Controller;
  if (EFI_ERROR(P.BootServices()->InstallProtocolInterface(&C->ControllerHandle, &gEfiMtftp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                                           &I.MtftpBinding.Protocol))) {
    // A null handle makes the destructor return early, so it does not try to uninstall a binding
    // that was never installed.
    C->ControllerHandle = nullptr;
    return nullptr;
  }
  if (!C->InstallPxe()) return nullptr;
  return C;
}

// Puts load file and base code on the controller handle, or succeeds without doing anything when
// the options do not ask for PXE. The bindings must be installed first, so that ControllerHandle
// is valid.
bool NetbootController::InstallPxe() {
  if (!Opts.Pxe) return true;
  Impl &I = *this->I;
  I.LoadFile = {{Impl::LoadFileMember}, this};
  I.Pxe = {{EFI_PXE_BASE_CODE_PROTOCOL_REVISION, Impl::PxeStart, Impl::PxeStop, Impl::PxeDhcp, Impl::PxeDiscover, Impl::PxeMtftp, Impl::PxeUdpWrite,
            Impl::PxeUdpRead, Impl::PxeSetIpFilter, Impl::PxeArp, Impl::PxeSetParameters, Impl::PxeSetStationIp, Impl::PxeSetPackets, &I.PxeMode},
           this};
  // The mode is filled in before the install, because installing can run protocol notifications
  // that read it.
  I.PxeMode.AutoArp = TRUE;
  I.PxeMode.TTL = 16;
  if (EFI_ERROR(P.BootServices()->InstallMultipleProtocolInterfaces(&ControllerHandle, &gEfiLoadFileProtocolGuid, &I.LoadFile.Protocol,
                                                                    &gEfiPxeBaseCodeProtocolGuid, &I.Pxe.Protocol, nullptr))) {
    // Opts is this object's own copy, and clearing the flag keeps the destructor from uninstalling
    // protocols that did not get installed.
    Opts.Pxe = false;
    return false;
  }
  return true;
}

NetbootController::~NetbootController() {
  // Does nothing when another platform is current or no handle was obtained. Otherwise the order
  // is children, PXE, then the bindings.
  if (Platform::Current() != &P || ControllerHandle == nullptr) return;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  // Children nobody destroyed: their protocols go with the controller.
  for (auto &C : I->DhcpChildren) Bs->UninstallProtocolInterface(C.Handle, &gEfiDhcp4ProtocolGuid, &C.Protocol);
  for (auto &C : I->MtftpChildren) Bs->UninstallProtocolInterface(C.Handle, &gEfiMtftp4ProtocolGuid, &C.Protocol);
  // Only after the uninstalls, which need the handle and the interface address from each record.
  I->DhcpChildren.clear();
  I->MtftpChildren.clear();
  if (Opts.Pxe) {
    Bs->UninstallMultipleProtocolInterfaces(ControllerHandle, &gEfiLoadFileProtocolGuid, &I->LoadFile.Protocol, &gEfiPxeBaseCodeProtocolGuid,
                                            &I->Pxe.Protocol, nullptr);
  }
  if (Attached) {
    Bs->UninstallProtocolInterface(ControllerHandle, &gEfiMtftp4ServiceBindingProtocolGuid, &I->MtftpBinding.Protocol);
    return;
  }
  // Uninstalling matches on the interface pointer, so these have to be the same addresses that
  // Create passed in.
  Bs->UninstallMultipleProtocolInterfaces(ControllerHandle, &gEfiDevicePathProtocolGuid, PathBytes.data(), &gEfiDhcp4ServiceBindingProtocolGuid,
                                          &I->DhcpBinding.Protocol, &gEfiMtftp4ServiceBindingProtocolGuid, &I->MtftpBinding.Protocol, nullptr);
}

// Puts the base code in the state a different user would leave it in: LoadFileMember then returns
// EFI_ALREADY_STARTED until PxeStop is called, or permanently if Sticky is set.
void NetbootController::StartPxeElsewhere(bool Sticky) {
  I->PxeMode.Started = TRUE;
  I->PxeElsewhere = true;
  I->PxeSticky = Sticky;
}

// Destroyed children are erased from the lists, so a nonzero result after a driver has finished
// means it left children behind.
size_t NetbootController::LiveChildren() const { return I->DhcpChildren.size() + I->MtftpChildren.size(); }

}  // namespace host
