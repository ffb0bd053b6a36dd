// The setup form: conversions between the form record and the
// configuration items, field checks, and the configuration access.
#include "network/ipv4/config/Ip4Config2Nv.h"

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/base/HiiUtil.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"
#include "lib/print/PrintLib.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "network/ipv4/Ip4Impl.h"
#include "network/ipv4/config/Ip4Config2Package.h"
#include "network/lib/NetUtil.h"

// Connects the IPv4 setup form with the configuration protocol of one service. Extracting reads
// the items through GetData and renders them as text in a form record; routing or saving parses
// that text, checks it and passes it to SetData item by item. The same checks run when a single
// field changes and again before anything is applied, and a rejected field raises a message box.
// Checked static values are held in the state's FormData until the next accepted static form or
// the unload. FormLoad publishes the child handle through which the access functions are reached,
// and FormUnload takes back even a partial load.
static constexpr UINTN IP4_CONFIG2_NVDATA_SIZE = sizeof(IP4_CONFIG2_IFR_NVDATA);
static constexpr UINTN IP4_CONFIG2_STRING_BUFFER = 128;  // bytes of a formatted form string
static constexpr UINT64 IP4_CONFIG2_ADDRESS_WAIT = 50000000;  // 5 s in 100 ns units
static constexpr UINTN IP4_CONFIG2_POPUP_ATTRIBUTE = 0x17;   // light grey on blue

// ---------------------------------------------------------------------------
// Messages

// Shows Message in a framed box and waits for a key.
static VOID FormShowMessage(const CHAR16 *Message) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  if (ConOut != nullptr) {
    INT32 OldAttribute = ConOut->Mode != nullptr ? ConOut->Mode->Attribute : 0x07;
    UINTN Length = StrLen(Message);
    CHAR16 Line[80];
    // The box adds a border and a blank on each side of the message and is at most 77 columns
    // wide. The three places left in Line take the carriage return, the line feed and the NUL, so
    // 77 + 3 fills it exactly. A message longer than 74 characters is cut.
    UINTN Width = Min<UINTN>(Length + 4, ArrayCount(Line) - 3);
    ConOut->SetAttribute(ConOut, IP4_CONFIG2_POPUP_ATTRIBUTE);
    // Top border, message, bottom border.
    for (UINTN Row = 0; Row < 3; Row++) {
      UINTN Pos = 0;
      Line[Pos++] = Row == 1 ? u'|' : u'+';
      for (UINTN Col = 1; Col + 1 < Width; Col++) {
        CHAR16 Char = Row == 1 ? u' ' : u'-';
        // Columns 0 and Width - 1 are the border, and the text starts at column 2. A message of 5
        // characters gives Width 9: text in columns 2 to 6, blanks in 1 and 7.
        if (Row == 1 && Col >= 2 && Col - 2 < Length) {
          Char = Message[Col - 2];
        }
        Line[Pos++] = Char;
      }
      Line[Pos++] = Row == 1 ? u'|' : u'+';
      Line[Pos++] = u'\r';
      Line[Pos++] = u'\n';
      Line[Pos] = 0;
      ConOut->OutputString(ConOut, Line);
    }
    ConOut->SetAttribute(ConOut, UINTN(OldAttribute));
  }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = gST->ConIn;
  if (ConIn != nullptr && ConIn->WaitForKey != nullptr) {
    UINTN Index;
    EFI_INPUT_KEY Key;
    // WaitForEvent works only at TPL_APPLICATION; at a higher level it fails and the function
    // returns without a key. Reading the key takes it out of the input queue, so the form behind
    // the box does not receive it as input.
    if (!EFI_ERROR(gBS->WaitForEvent(1, &ConIn->WaitForKey, &Index))) {
      ConIn->ReadKeyStroke(ConIn, &Key);
    }
  }
}

// ---------------------------------------------------------------------------
// Address text

VOID FormIpToText(const EFI_IPv4_ADDRESS *Ip, CHAR16 *Text) {
  // The limit is always IP4_CONFIG2_IP_TEXT_CHARS characters, whatever the caller passes, so Text
  // must have at least that much room.
  PrintUnicode(Text, IP4_CONFIG2_IP_TEXT_CHARS * sizeof(CHAR16), u"%d.%d.%d.%d", UINTN(Ip->Addr[0]), UINTN(Ip->Addr[1]),
               UINTN(Ip->Addr[2]), UINTN(Ip->Addr[3]));
}

// Joins the addresses with single spaces, for display in one field. With a Count of 0 the buffer
// is not touched at all, so the caller must bring one that is already terminated, such as the
// zero-filled record of FormExtractConfig.
VOID FormIpListToText(const EFI_IPv4_ADDRESS *Ips, UINTN Count, CHAR16 *Text, UINTN TextChars) {
  if (Count == 0 || TextChars == 0) {
    return;
  }
  UINTN Pos = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16 One[IP4_CONFIG2_IP_TEXT_CHARS];
    FormIpToText(&Ips[Index], One);
    UINTN Length = StrnLenS(One, IP4_CONFIG2_IP_TEXT_CHARS);
    // The address and its separator (or the NUL) must fit; a list longer
    // than the field ends with the last whole address.
    if (Pos + Length + 1 > TextChars) {
      break;
    }
    CopyMem(&Text[Pos], One, Length * sizeof(CHAR16));
    Pos += Length;
    Text[Pos++] = u' ';
  }
  // Not even the first address fitted. Without this exit, Pos - 1 below would wrap around and
  // index far outside the buffer.
  if (Pos == 0) {
    Text[0] = 0;
    return;
  }
  // Replaces the space after the last address with the NUL. For two addresses of 8 characters Pos
  // runs through 8, 9, 17 and 18, and the NUL lands at index 17.
  Text[Pos - 1] = 0;
}

// Four decimal numbers, each at most 255, separated by single dots, and
// nothing else: what a user typed is an address only when it reads as one
// (an empty part is not taken as 0, a trailing dot is not ignored).
EFI_STATUS FormTextToIp(const CHAR16 *Text, EFI_IPv4_ADDRESS *Ip) {
  if (Text == nullptr || Ip == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The parts are gathered locally, so *Ip changes only when the whole text has proved valid.
  EFI_IPv4_ADDRESS Parsed;
  for (UINTN Component = 0; Component < 4; Component++) {
    // When the text ends early, the NUL fails this comparison and the function returns at once, so
    // nothing behind the terminator is read.
    if (Component > 0 && *Text++ != u'.') {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Value = 0;
    UINTN Digits = 0;
    for (; *Text >= u'0' && *Text <= u'9'; Text++, Digits++) {
      Value = Value * 10 + UINTN(*Text - u'0');
      // Testing after every digit stops at the first excess, so Value cannot overflow however many
      // digits follow: "256" fails at 25 * 10 + 6. Leading zeros are accepted and stay decimal, so
      // "010" is 10.
      if (Value > 255) {
        return EFI_INVALID_PARAMETER;
      }
    }
    if (Digits == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Parsed.Addr[Component] = UINT8(Value);
  }
  if (*Text != 0) {
    return EFI_INVALID_PARAMETER;
  }
  *Ip = Parsed;
  return EFI_SUCCESS;
}

// Splits the text at spaces and parses each piece with FormTextToIp. A null, empty or blank text
// is a success with a null list and a count of 0. One bad piece refuses the whole list and leaves
// the outputs null and 0. On success the caller owns the pool list.
EFI_STATUS FormTextToIpList(const CHAR16 *Text, EFI_IPv4_ADDRESS **Ips, UINTN *Count) {
  *Ips = nullptr;
  *Count = 0;
  if (Text == nullptr) {
    return EFI_SUCCESS;
  }
  UINTN Tokens = 0;
  for (const CHAR16 *Cursor = Text; *Cursor != 0; Cursor++) {
    // A token begins at a non-space that is either the first character or follows a space. The
    // test for the first character comes first so that Cursor[-1] never reads in front of Text.
    // Runs of spaces count once: "a  b " has 2 tokens.
    if (*Cursor != u' ' && (Cursor == Text || Cursor[-1] == u' ')) {
      Tokens++;
    }
  }
  if (Tokens == 0) {
    return EFI_SUCCESS;
  }
  EFI_IPv4_ADDRESS *List = static_cast<EFI_IPv4_ADDRESS *>(AllocateZeroPool(Tokens * sizeof(EFI_IPv4_ADDRESS)));
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const CHAR16 *Cursor = Text;
  for (UINTN Index = 0; Index < Tokens; Index++) {
    while (*Cursor == u' ') {
      Cursor++;
    }
    const CHAR16 *Start = Cursor;
    while (*Cursor != 0 && *Cursor != u' ') {
      Cursor++;
    }
    UINTN Length = UINTN(Cursor - Start);
    // FormTextToIp accepts only a NUL after the fourth number, so a token followed by a space must
    // be copied out. The extra zeroed character terminates the copy.
    CHAR16 *Token = static_cast<CHAR16 *>(AllocateZeroPool((Length + 1) * sizeof(CHAR16)));
    if (Token == nullptr) {
      FreePool(List);
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Token, Start, Length * sizeof(CHAR16));
    EFI_STATUS Status = FormTextToIp(Token, &List[Index]);
    FreePool(Token);
    if (EFI_ERROR(Status)) {
      FreePool(List);
      return EFI_INVALID_PARAMETER;
    }
  }
  *Ips = List;
  *Count = Tokens;
  return EFI_SUCCESS;
}

// Returns the number of leading one bits of a contiguous mask. The result 0 has two meanings, a
// mask of 0 and a mask with holes, so callers must test for the zero mask themselves, as
// FormCheckAddress does.
UINTN FormMaskPrefixLength(const EFI_IPv4_ADDRESS *Mask) {
  UINT32 Inverted = ~Ip4ToHost(*Mask);
  if (((Inverted + 1) & Inverted) != 0) {
    return 0;
  }
  UINTN Bits = 0;
  for (UINT32 Value = Inverted; Value != 0; Value >>= 1) {
    Bits++;
  }
  return 32 - Bits;
}

// ---------------------------------------------------------------------------
// Field checks

// The text of a field, cut at the field's end if it carries no NUL, in a
// terminated copy.
static VOID FormFieldText(const CHAR16 *Field, UINTN Chars, CHAR16 *Copy) {
  // A field without a NUL yields Length == Chars; its last character is then given up for the
  // terminator, since Copy has room for Chars characters only.
  UINTN Length = StrnLenS(Field, Chars);
  if (Length == Chars) {
    Length = Chars - 1;
  }
  CopyMem(Copy, Field, Length * sizeof(CHAR16));
  Copy[Length] = 0;
}

// Parses one address field and applies the rule of its kind, showing a message on refusal. A value
// of 0 is expressly allowed for the mask and the gateway; the station address has no such
// exception. On EFI_INVALID_PARAMETER the content of *Ip must not be used.
static EFI_STATUS FormCheckAddress(const CHAR16 *Field, IP4_CONFIG2_FORM_FIELD Kind, EFI_IPv4_ADDRESS *Ip) {
  CHAR16 Text[IP4_CONFIG2_IP_TEXT_CHARS];
  FormFieldText(Field, IP4_CONFIG2_IP_TEXT_CHARS, Text);
  EFI_STATUS Status = FormTextToIp(Text, Ip);
  UINT32 Value = Ip4ToHost(*Ip);
  const CHAR16 *Message = nullptr;
  switch (Kind) {
    case FormFieldStationAddress:
      if (EFI_ERROR(Status) || !NetIsUnicastAddress(Value, 0)) {
        Message = u"Invalid IP address!";
      }
      break;
    case FormFieldSubnetMask:
      // The zero mask is let through before the prefix test, because FormMaskPrefixLength returns
      // 0 for it as well as for a mask with holes.
      if (EFI_ERROR(Status) || (Value != 0 && FormMaskPrefixLength(Ip) == 0)) {
        Message = u"Invalid Subnet Mask!";
      }
      break;
    default:
      if (EFI_ERROR(Status) || (Value != 0 && !NetIsUnicastAddress(Value, 0))) {
        Message = u"Invalid Gateway!";
      }
      break;
  }
  if (Message != nullptr) {
    FormShowMessage(Message);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The DNS list of the record, checked; on success *Ips (pool, may be NULL)
// and *Count hold it.
static EFI_STATUS FormCheckDnsList(const IP4_CONFIG2_IFR_NVDATA *IfrNvData, EFI_IPv4_ADDRESS **Ips, UINTN *Count) {
  CHAR16 Text[IP4_CONFIG2_DNS_TEXT_CHARS];
  FormFieldText(IfrNvData->LocalDnsServers, IP4_CONFIG2_DNS_TEXT_CHARS, Text);
  EFI_STATUS Status = FormTextToIpList(Text, Ips, Count);
  if (!EFI_ERROR(Status)) {
    for (UINTN Index = 0; Index < *Count; Index++) {
      if (!NetIsUnicastAddress(Ip4ToHost((*Ips)[Index]), 0)) {
        // One server that is not unicast discards the whole list. Clearing the outputs matters
        // because FormCheckField frees the list whenever its pointer is not null, which would
        // otherwise free it twice.
        FreePool(*Ips);
        *Ips = nullptr;
        *Count = 0;
        Status = EFI_INVALID_PARAMETER;
        break;
      }
    }
  }
  if (EFI_ERROR(Status)) {
    FormShowMessage(u"Invalid Dns Server!");
  }
  return Status;
}

// Validates one field for the form callback and throws the parsed value away; FormIfrToConfig
// parses again when the values are applied. Any kind other than the three named ones is handled as
// the DNS list.
EFI_STATUS FormCheckField(IP4_CONFIG2_FORM_FIELD Field, const IP4_CONFIG2_IFR_NVDATA *IfrNvData) {
  EFI_IPv4_ADDRESS Ip;
  switch (Field) {
    case FormFieldStationAddress:
      return FormCheckAddress(IfrNvData->LocalIpAddress, Field, &Ip);
    case FormFieldSubnetMask:
      return FormCheckAddress(IfrNvData->LocalNetMask, Field, &Ip);
    case FormFieldGateway:
      return FormCheckAddress(IfrNvData->LocalGateway, Field, &Ip);
    default: {
      EFI_IPv4_ADDRESS *Ips = nullptr;
      UINTN Count = 0;
      EFI_STATUS Status = FormCheckDnsList(IfrNvData, &Ips, &Count);
      if (Ips != nullptr) {
        FreePool(Ips);
      }
      return Status;
    }
  }
}

// ---------------------------------------------------------------------------
// Record and configuration

EFI_STATUS FormConfigToIfr(IP4_CONFIG2_STATE *Instance, IP4_CONFIG2_IFR_NVDATA *IfrNvData) {
  if (Instance == nullptr || IfrNvData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  // Without a configured default interface only the Configured flag is written, and the remaining
  // fields keep what the caller put there.
  if (IpSb->DefaultInterface == nullptr || !IpSb->DefaultInterface->Configured) {
    IfrNvData->Configured = 0;
    return EFI_SUCCESS;
  }
  IfrNvData->Configured = 1;
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Instance->Config2Protocol;
  EFI_IP4_CONFIG2_POLICY Policy;
  UINTN Size = sizeof(Policy);
  EFI_STATUS Status = Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Policy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Under DHCP the address fields are not filled in, so they stay blank in a record that came
  // zero-filled.
  if (Policy == Ip4Config2PolicyDhcp) {
    IfrNvData->EnableDhcp = 1;
    return EFI_SUCCESS;
  }
  IfrNvData->EnableDhcp = 0;

  EFI_IP4_CONFIG2_INTERFACE_INFO *Info = nullptr;
  EFI_IPv4_ADDRESS *Dns = nullptr;
  EFI_IPv4_ADDRESS Gateway = {};
  UINTN DnsSize = 0;
  Size = 0;
  // The first call passes size 0 to learn the size needed, because the interface information can
  // carry a route table behind the structure. The second call then fills a buffer of that size.
  Status = Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocateZeroPool(Size));
    Status = Info == nullptr ? EFI_OUT_OF_RESOURCES
                             : Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info);
  }
  if (!EFI_ERROR(Status)) {
    Size = sizeof(Gateway);
    Status = Config2->GetData(Config2, Ip4Config2DataTypeGateway, &Size, &Gateway);
  }
  if (!EFI_ERROR(Status)) {
    Status = Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &DnsSize, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL && DnsSize != 0) {
      Dns = static_cast<EFI_IPv4_ADDRESS *>(AllocateZeroPool(DnsSize));
      Status = Dns == nullptr ? EFI_OUT_OF_RESOURCES : Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &DnsSize, Dns);
    }
    // Having no DNS servers is reported as EFI_NOT_FOUND and must not keep the other addresses out
    // of the record. Other errors go straight to the cleanup.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      goto Done;
    }
    FormIpToText(&Info->StationAddress, IfrNvData->LocalIpAddress);
    FormIpToText(&Info->SubnetMask, IfrNvData->LocalNetMask);
    FormIpToText(&Gateway, IfrNvData->LocalGateway);
    if (Dns != nullptr) {
      FormIpListToText(Dns, DnsSize / sizeof(EFI_IPv4_ADDRESS), IfrNvData->LocalDnsServers, IP4_CONFIG2_DNS_TEXT_CHARS);
    }
  }
Done:
  if (Info != nullptr) {
    FreePool(Info);
  }
  if (Dns != nullptr) {
    FreePool(Dns);
  }
  return Status;
}

// Runs at TPL_NOTIFY and so interrupts the polling loop of FormApplyManualAddress, whose local
// flag arrives as Context.
static VOID EFIAPI FormSetFlag(EFI_EVENT Event, VOID *Context) { *static_cast<volatile BOOLEAN *>(Context) = TRUE; }

// Sets the manual address and waits (up to 5 s) while it is being applied.
static EFI_STATUS FormApplyManualAddress(IP4_CONFIG2_STATE *Instance) {
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Instance->Config2Protocol;
  EFI_EVENT Timer = nullptr;
  EFI_EVENT Notify = nullptr;
  // Volatile makes the loop below read the flag anew in each round, since it changes only in the
  // notify function.
  volatile BOOLEAN Done = FALSE;
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FormSetFlag, const_cast<BOOLEAN *>(&Done), &Notify);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Timer);
    return Status;
  }
  // The event is registered before SetData, so that an address which is finished very quickly
  // cannot signal before anyone listens.
  Status = Config2->RegisterDataNotify(Config2, Ip4Config2DataTypeManualAddress, Notify);
  if (!EFI_ERROR(Status)) {
    Status = Config2->SetData(Config2, Ip4Config2DataTypeManualAddress,
                              sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) * Instance->FormData.ManualAddressCount,
                              Instance->FormData.ManualAddress);
    // EFI_NOT_READY means the address was taken and is still being applied, so only this result
    // leads to the wait. If the timer fires first, the status stays EFI_NOT_READY and
    // FormIfrToConfig stops before the gateway.
    if (Status == EFI_NOT_READY) {
      gBS->SetTimer(Timer, TimerRelative, IP4_CONFIG2_ADDRESS_WAIT);
      while (EFI_ERROR(gBS->CheckEvent(Timer))) {
        if (Done) {
          Status = EFI_SUCCESS;
          break;
        }
        // Pauses 1 ms between polls. The caller must run below TPL_NOTIFY, or FormSetFlag could
        // not run during the wait.
        gBS->Stall(1000);
      }
    }
    // The event must leave the item's notify map before it is closed; otherwise a later change
    // would signal a closed event, and Done would no longer exist on the stack.
    Config2->UnregisterDataNotify(Config2, Ip4Config2DataTypeManualAddress, Notify);
  }
  gBS->CloseEvent(Timer);
  gBS->CloseEvent(Notify);
  return Status;
}

// Releases the three lists and resets pointers and counts together, so a repeated call finds
// nothing left to free. Policy is kept.
static VOID FormFreeData(IP4_CONFIG2_FORM_DATA *FormData) {
  if (FormData->ManualAddress != nullptr) {
    FreePool(FormData->ManualAddress);
  }
  if (FormData->Gateway != nullptr) {
    FreePool(FormData->Gateway);
  }
  if (FormData->DnsServers != nullptr) {
    FreePool(FormData->DnsServers);
  }
  FormData->ManualAddress = nullptr;
  FormData->Gateway = nullptr;
  FormData->DnsServers = nullptr;
  FormData->ManualAddressCount = 0;
  FormData->GatewayCount = 0;
  FormData->DnsServerCount = 0;
}

// Applies a submitted record to the service. A record whose Configured is not 1 is a success that
// changes nothing. Once SetData calls have begun, an error returns at once and the items already
// set are not undone here.
EFI_STATUS FormIfrToConfig(IP4_CONFIG2_IFR_NVDATA *IfrNvData, IP4_CONFIG2_STATE *Instance) {
  if (IfrNvData == nullptr || Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (IfrNvData->Configured != 1) {
    return EFI_SUCCESS;
  }
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Instance->Config2Protocol;
  IP4_CONFIG2_FORM_DATA *FormData = &Instance->FormData;
  // For DHCP only the policy is sent: the text fields are not checked, and lists held from an
  // earlier static form stay in FormData.
  if (IfrNvData->EnableDhcp == 1) {
    FormData->Policy = Ip4Config2PolicyDhcp;
    return Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(FormData->Policy), &FormData->Policy);
  }
  FormData->Policy = Ip4Config2PolicyStatic;

  EFI_IPv4_ADDRESS Station, Mask, Gateway;
  EFI_STATUS Status = FormCheckAddress(IfrNvData->LocalIpAddress, FormFieldStationAddress, &Station);
  if (!EFI_ERROR(Status)) {
    Status = FormCheckAddress(IfrNvData->LocalNetMask, FormFieldSubnetMask, &Mask);
  }
  if (!EFI_ERROR(Status)) {
    Status = FormCheckAddress(IfrNvData->LocalGateway, FormFieldGateway, &Gateway);
  }
  if (EFI_ERROR(Status)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_IPv4_ADDRESS *Dns = nullptr;
  UINTN DnsCount = 0;
  Status = FormCheckDnsList(IfrNvData, &Dns, &DnsCount);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // The old lists are released only after every field has passed, so a rejected form leaves them
  // in place.
  FormFreeData(FormData);
  FormData->ManualAddress =
      static_cast<EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(AllocateZeroPool(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS)));
  FormData->Gateway = static_cast<EFI_IPv4_ADDRESS *>(AllocateZeroPool(sizeof(EFI_IPv4_ADDRESS)));
  if (FormData->ManualAddress == nullptr || FormData->Gateway == nullptr) {
    // Dns does not belong to FormData yet, so FormFreeData would not release it and it is freed
    // separately.
    if (Dns != nullptr) {
      FreePool(Dns);
    }
    FormFreeData(FormData);
    return EFI_OUT_OF_RESOURCES;
  }
  FormData->ManualAddressCount = 1;
  FormData->ManualAddress->Address = Station;
  FormData->ManualAddress->SubnetMask = Mask;
  FormData->GatewayCount = 1;
  *FormData->Gateway = Gateway;
  // FormData takes over the list from here on; it is freed by FormFreeData and no longer in this
  // function, even when a SetData call fails.
  FormData->DnsServers = Dns;
  FormData->DnsServerCount = UINT32(DnsCount);

  // The static policy has to come first, because the protocol refuses a manual address while DHCP
  // is in force. The address follows, and the gateway is sent only when the address has been
  // applied.
  Status = Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(FormData->Policy), &FormData->Policy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = FormApplyManualAddress(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Config2->SetData(Config2, Ip4Config2DataTypeGateway, sizeof(EFI_IPv4_ADDRESS) * FormData->GatewayCount,
                            FormData->Gateway);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (FormData->DnsServerCount != 0) {
    Status = Config2->SetData(Config2, Ip4Config2DataTypeDnsServer, sizeof(EFI_IPv4_ADDRESS) * FormData->DnsServerCount,
                              FormData->DnsServers);
  }
  return Status;
}

// ---------------------------------------------------------------------------
// Configuration access

static IP4_CONFIG2_STATE *FormInstanceFromAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  // Steps outwards twice: from the protocol to the form registration that holds it, then from
  // there to the state record. This works only for the ConfigAccess embedded in a state record.
  IP4_FORM_CALLBACK *Callback =
      RecordFromMember(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This), &IP4_FORM_CALLBACK::ConfigAccess);
  return RecordFromMember(Callback, &IP4_CONFIG2_STATE::FormCallback);
}

static EFI_STATUS EFIAPI FormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                           EFI_STRING *Progress, EFI_STRING *Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  if (Request != nullptr && !HiiConfigHeaderMatches(Request, &gIp4Config2NvDataGuid, IP4_CONFIG2_NVDATA_NAME)) {
    return EFI_NOT_FOUND;
  }
  IP4_CONFIG2_STATE *Instance = FormInstanceFromAccess(This);
  IP4_CONFIG2_IFR_NVDATA *IfrNvData = AllocateZeroRecord<IP4_CONFIG2_IFR_NVDATA>();
  if (IfrNvData == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  FormConfigToIfr(Instance, IfrNvData);

  EFI_STRING ConfigRequest = Request;
  EFI_STRING Built = nullptr;
  // A null request, or a header without any OFFSET element, asks for everything, so a request
  // spanning the whole record is built for it.
  BOOLEAN WholeRecord = Request == nullptr || StrStr(Request, u"OFFSET") == nullptr;
  if (WholeRecord) {
    EFI_STRING Header = HiiBuildConfigHeader(&gIp4Config2NvDataGuid, IP4_CONFIG2_NVDATA_NAME,
                                             Instance->FormCallback.ChildHandle);
    if (Header == nullptr) {
      FreePool(IfrNvData);
      return EFI_OUT_OF_RESOURCES;
    }
    // "&OFFSET=0&WIDTH=" has 16 characters and the width adds 16 hex digits; with the NUL that
    // makes the 33.
    UINTN Chars = StrLen(Header) + 33;
    Built = static_cast<EFI_STRING>(AllocateZeroPool(Chars * sizeof(CHAR16)));
    if (Built == nullptr) {
      FreePool(Header);
      FreePool(IfrNvData);
      return EFI_OUT_OF_RESOURCES;
    }
    PrintUnicode(Built, Chars * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%016LX", Header, UINT64(IP4_CONFIG2_NVDATA_SIZE));
    FreePool(Header);
    ConfigRequest = Built;
  }
  EFI_STRING Result = nullptr;
  EFI_STRING RoutingProgress = nullptr;
  EFI_STATUS Status = gHiiConfigRouting == nullptr
                          ? EFI_NOT_READY
                          : gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, ConfigRequest,
                                                             reinterpret_cast<const UINT8 *>(IfrNvData),
                                                             IP4_CONFIG2_NVDATA_SIZE, &Result, &RoutingProgress);
  FreePool(IfrNvData);
  if (Built != nullptr) {
    FreePool(Built);
  }
  if (!EFI_ERROR(Status)) {
    *Results = Result;
  } else if (Result != nullptr) {
    FreePool(Result);
  }
  // RoutingProgress points into the string that was passed on. For a whole-record request that was
  // Built, which is freed by now, so the progress is expressed on the caller's own string, or as
  // null when there was none.
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (WholeRecord) {
    *Progress = Request + StrLen(Request);
  } else {
    *Progress = RoutingProgress;
  }
  return Status;
}

static EFI_STATUS EFIAPI FormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                                         EFI_STRING *Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  if (!HiiConfigHeaderMatches(Configuration, &gIp4Config2NvDataGuid, IP4_CONFIG2_NVDATA_NAME)) {
    return EFI_NOT_FOUND;
  }
  if (gHiiConfigRouting == nullptr) {
    return EFI_NOT_READY;
  }
  IP4_CONFIG2_IFR_NVDATA *IfrNvData = AllocateZeroRecord<IP4_CONFIG2_IFR_NVDATA>();
  if (IfrNvData == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN BlockSize = 0;
  // Called with a size of 0 to learn how many bytes the string's blocks span. That size can be
  // checked against the record before anything is written into it.
  EFI_STATUS Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Configuration,
                                                       reinterpret_cast<UINT8 *>(IfrNvData), &BlockSize, Progress);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    if (BlockSize > IP4_CONFIG2_NVDATA_SIZE) {
      // Blocks beyond the record: refused, nothing written.
      *Progress = Configuration;
      Status = EFI_INVALID_PARAMETER;
    } else {
      Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Configuration, reinterpret_cast<UINT8 *>(IfrNvData),
                                                &BlockSize, Progress);
      if (!EFI_ERROR(Status)) {
        // Fields the string does not carry are still 0 from the allocation. If Configured is among
        // them, FormIfrToConfig applies nothing.
        Status = FormIfrToConfig(IfrNvData, FormInstanceFromAccess(This));
      }
    }
  }
  FreePool(IfrNvData);
  return Status;
}

static EFI_STATUS EFIAPI FormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                      EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                      EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGED) {
    return EFI_UNSUPPORTED;
  }
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CONFIG2_IFR_NVDATA *IfrNvData = AllocateZeroRecord<IP4_CONFIG2_IFR_NVDATA>();
  if (IfrNvData == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The checks must see what the user has just typed, so the record comes from the browser's
  // current data and not from the service's configuration.
  if (!HiiReadBrowserData(&gIp4Config2NvDataGuid, IP4_CONFIG2_NVDATA_NAME, IP4_CONFIG2_NVDATA_SIZE,
                          reinterpret_cast<UINT8 *>(IfrNvData))) {
    FreePool(IfrNvData);
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  switch (QuestionId) {
    case IP4_CONFIG2_KEY_LOCAL_IP:
      Status = FormCheckField(FormFieldStationAddress, IfrNvData);
      break;
    case IP4_CONFIG2_KEY_SUBNET_MASK:
      Status = FormCheckField(FormFieldSubnetMask, IfrNvData);
      break;
    case IP4_CONFIG2_KEY_GATEWAY:
      Status = FormCheckField(FormFieldGateway, IfrNvData);
      break;
    case IP4_CONFIG2_KEY_DNS:
      Status = FormCheckField(FormFieldDnsServers, IfrNvData);
      break;
    case IP4_CONFIG2_KEY_SAVE:
      // Saving applies the complete record with all checks, while the cases above test just the
      // field that changed.
      Status = FormIfrToConfig(IfrNvData, FormInstanceFromAccess(This));
      if (ActionRequest != nullptr) {
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      }
      break;
    default:
      break;
  }
  FreePool(IfrNvData);
  return Status;
}

// ---------------------------------------------------------------------------
// Load and unload

EFI_STATUS FormLoad(IP4_CONFIG2_STATE *Instance) {
  // Publishes the form in steps: device path, child handle, link to the controller, form packages,
  // then texts with the MAC address. After the parent path is found, each failing step calls
  // FormUnload, which relies on the fields of later steps still being null.
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  IP4_FORM_CALLBACK *Callback = &Instance->FormCallback;
  Callback->Signature = IP4_FORM_CALLBACK_SIGNATURE;

  EFI_DEVICE_PATH_PROTOCOL *ParentPath = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(IpSb->ControllerHandle, &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID **>(&ParentPath));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The extra vendor node gives the child handle a path of its own below the controller, since two
  // handles must not carry the same device path.
  VENDOR_DEVICE_PATH VendorNode = {};
  VendorNode.Header.Type = HARDWARE_DEVICE_PATH;
  VendorNode.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&VendorNode.Header, sizeof(VendorNode));
  VendorNode.Guid = gIp4Config2VendorNodeGuid;
  Callback->VendorDevicePath = AppendDevicePathNode(ParentPath, &VendorNode.Header);
  if (Callback->VendorDevicePath == nullptr) {
    FormUnload(Instance);
    return EFI_OUT_OF_RESOURCES;
  }

  Callback->ConfigAccess.ExtractConfig = FormExtractConfig;
  Callback->ConfigAccess.RouteConfig = FormRouteConfig;
  Callback->ConfigAccess.Callback = FormCallback;
  Status = gBS->InstallMultipleProtocolInterfaces(&Callback->ChildHandle, &gEfiDevicePathProtocolGuid,
                                                  Callback->VendorDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                                  &Callback->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    // A null handle tells FormUnload that neither the protocols nor the link exist, so it frees
    // the device path only.
    Callback->ChildHandle = nullptr;
    FormUnload(Instance);
    return Status;
  }
  VOID *MnpSb = nullptr;
  // Opening by child controller records the form's handle as a child of the network controller.
  // FormUnload closes it with the same agent and child handles.
  Status = gBS->OpenProtocol(IpSb->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &MnpSb,
                             IpSb->ImageHandle, Callback->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    FormUnload(Instance);
    return Status;
  }

  Callback->HiiHandle = HiiRegisterPackageList(&gIp4Config2NvDataGuid, Callback->ChildHandle, mIp4Config2StringsBin,
                                               mIp4Config2FormBin, nullptr);
  if (Callback->HiiHandle == nullptr) {
    FormUnload(Instance);
    return EFI_OUT_OF_RESOURCES;
  }

  CHAR16 *MacString = nullptr;
  Status = NetMacAddressString(IpSb->ControllerHandle, IpSb->ImageHandle, &MacString);
  if (EFI_ERROR(Status)) {
    FormUnload(Instance);
    return Status;
  }
  // 128 bytes make 64 characters including the NUL. String 3 keeps its old text and gains the MAC
  // address in brackets, while string 5 is replaced outright.
  CHAR16 Text[IP4_CONFIG2_STRING_BUFFER / sizeof(CHAR16)];
  EFI_STRING OldString = HiiFetchString(Callback->HiiHandle, 3);
  if (OldString != nullptr) {
    PrintUnicode(Text, sizeof(Text), u"%s (MAC:%s)", OldString, MacString);
    HiiStoreString(Callback->HiiHandle, 3, Text);
    FreePool(OldString);
  }
  PrintUnicode(Text, sizeof(Text), u"MAC:%s", MacString);
  HiiStoreString(Callback->HiiHandle, 5, Text);
  FreePool(MacString);
  return EFI_SUCCESS;
}

// Undoes as much of FormLoad as was reached, judging each part by its pointer or handle and
// clearing it afterwards, so it also serves as the error path of FormLoad.
VOID FormUnload(IP4_CONFIG2_STATE *Instance) {
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  IP4_FORM_CALLBACK *Callback = &Instance->FormCallback;
  if (Callback->ChildHandle != nullptr) {
    // The link is closed while the child handle still exists. Removing the last protocol interface
    // from a handle destroys it, after which it could not be named as the child here.
    gBS->CloseProtocol(IpSb->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, IpSb->ImageHandle,
                       Callback->ChildHandle);
    gBS->UninstallMultipleProtocolInterfaces(Callback->ChildHandle, &gEfiDevicePathProtocolGuid,
                                             Callback->VendorDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                             &Callback->ConfigAccess, nullptr);
    Callback->ChildHandle = nullptr;
  }
  if (Callback->VendorDevicePath != nullptr) {
    // Freed only after the uninstall above, because the installed device path interface is this
    // very memory.
    FreePool(Callback->VendorDevicePath);
    Callback->VendorDevicePath = nullptr;
  }
  if (Callback->HiiHandle != nullptr) {
    HiiUnregisterPackageList(Callback->HiiHandle);
    Callback->HiiHandle = nullptr;
  }
  FormFreeData(&Instance->FormData);
}
