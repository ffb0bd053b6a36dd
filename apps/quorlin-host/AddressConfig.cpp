/*
 * Reads and writes a controller's IPv4 configuration through the Config2 protocol and renders it
 * as indented text. Reads go through GetItem, which asks for the size and then for the bytes;
 * ReadInterface and ReadAddressList decode those bytes by copying. Writes go from ApplyAddress
 * through SetItem, policy first, and end at the first failure. Addresses are host-order integers
 * on this side and are converted with Ip4FromHost and Ip4ToHost at the protocol boundary. ShowText
 * joins the readers with the stations' routes and finishes with ArpCacheText.
 */
#include "apps/quorlin-host/AddressConfig.h"

#include <cstdio>
#include <cstring>

#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/Arp.h"
#include "network/lib/NetUtil.h"

namespace qhost {

namespace {

std::string MacText(const uint8_t *Bytes, size_t Length) {
  std::string Out;
  for (size_t I = 0; I < Length; I++) {
    // Room for a colon, two hex digits and the terminator. Bytes 02 00 fe give "02:00:fe", and a
    // length of zero gives an empty string.
    char Byte[4];
    snprintf(Byte, sizeof(Byte), I == 0 ? "%02x" : ":%02x", Bytes[I]);
    Out += Byte;
  }
  return Out;
}

std::string RouteText(const EFI_IP4_ROUTE_TABLE &R) {
  return "  route " + IpText(Ip4ToHost(R.SubnetAddress)) + "/" + std::to_string(PrefixOf(Ip4ToHost(R.SubnetMask))) +
         " gateway " + IpText(Ip4ToHost(R.GatewayAddress)) + "\n";
}

// One item read with GetData: the status and the bytes.
EFI_STATUS GetItem(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_DATA_TYPE Type, std::vector<uint8_t> &Data) {
  UINTN Size = 0;
  Data.clear();
  EFI_STATUS Status = Config->GetData(Config, Type, &Size, nullptr);
  // The first call has no buffer, so "too small" is the answer that carries the size. Any other
  // status goes back as it is with Data empty, so callers also check the size.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  // Room for a few more routes, should one arrive between the calls.
  Data.resize(Size + 16 * sizeof(EFI_IP4_ROUTE_TABLE));
  Size = Data.size();
  Status = Config->GetData(Config, Type, &Size, Data.data());
  // Data ends up empty on failure and cut to the reported bytes on success. Shrinking a vector
  // keeps its storage, which ReadInterface relies on: the route table pointer in the record points
  // into this buffer.
  Data.resize(EFI_ERROR(Status) ? 0 : std::min<size_t>(Size, Data.size()));
  return Status;
}

std::vector<uint32_t> ReadAddressList(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_DATA_TYPE Type) {
  std::vector<uint8_t> Data;
  std::vector<uint32_t> List;
  if (!EFI_ERROR(GetItem(Config, Type, Data))) {
    // Takes whole addresses only: 10 bytes give two, and the last 2 are ignored. A failed read
    // returns an empty list, which callers cannot tell from an item that is not set.
    for (size_t I = 0; I + 4 <= Data.size(); I += 4) {
      EFI_IPv4_ADDRESS A;
      memcpy(&A, &Data[I], 4);
      List.push_back(Ip4ToHost(A));
    }
  }
  return List;
}

// SetData answers EFI_ABORTED when the new value equals the current one. Counting that as success
// lets the same options be applied twice.
EFI_STATUS SetItem(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size, VOID *Data) {
  EFI_STATUS Status = Config->SetData(Config, Type, Size, Data);
  return Status == EFI_ABORTED ? EFI_SUCCESS : Status;  // already held
}

}  // namespace

EFI_IP4_CONFIG2_PROTOCOL *Config2Of(EFI_HANDLE Controller) {
  // The interface belongs to the driver and is valid while that driver stays bound; null means the
  // controller has no such protocol.
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Interface);
}

// The controller's ARP cache, read through an ARP child configured for the
// interface's address (Find needs a configured child; the cache is the
// service's, shared by every child).
std::string ArpCacheText(EFI_HANDLE Controller, EFI_HANDLE Image, uint32_t Station) {
  EFI_HANDLE Child = nullptr;
  // A zero Station is tested first, so no child is created that would then need destroying.
  if (Station == 0 ||
      EFI_ERROR(NetServiceChildCreate(Controller, Image, &gEfiArpServiceBindingProtocolGuid, &Child))) {
    return "  arp unreadable\n";
  }
  std::string Out;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Child, &gEfiArpProtocolGuid, &Interface, Image, Controller,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    Out = "  arp unreadable\n";
  } else {
    auto *Arp = static_cast<EFI_ARP_PROTOCOL *>(Interface);
    EFI_IPv4_ADDRESS Address = Ip4FromHost(Station);
    // 0x0800 is the EtherType of IPv4 and 4 the length of its addresses. The zero timeouts and
    // retry count select the ARP service's defaults.
    EFI_ARP_CONFIG_DATA Config = {0x0800, 4, &Address, 0, 0, 0};
    UINT32 EntryLength = 0, EntryCount = 0;
    EFI_ARP_FIND_DATA *Entries = nullptr;
    EFI_STATUS Status = Arp->Configure(Arp, &Config);
    if (!EFI_ERROR(Status)) {
      // TRUE with a null address searches by protocol address and matches whatever is cached;
      // FALSE at the end leaves the entries' timeouts alone. The driver allocates Entries, hence
      // the FreePool below.
      Status = Arp->Find(Arp, TRUE, nullptr, &EntryLength, &EntryCount, &Entries, FALSE);
    }
    if (Status == EFI_NOT_FOUND) {
      Out = "  arp none\n";
    } else if (EFI_ERROR(Status) || Entries == nullptr) {
      Out = "  arp unreadable\n";
    }
    // Each entry: the record, the protocol address, the hardware address.
    const uint8_t *Base = reinterpret_cast<const uint8_t *>(Entries);
    for (UINT32 I = 0; Out.empty() && I < EntryCount; I++) {
      EFI_ARP_FIND_DATA E;
      // Entries lie EntryLength bytes apart with no promise of alignment, so the record is copied
      // out before its fields are read.
      memcpy(&E, Base + size_t(I) * EntryLength, sizeof(E));
      // The entry must hold the record and both addresses, for an Ethernet neighbour 4 + 6 = 10
      // bytes beyond the record. Without this test the reads below could run past the entry.
      if (EntryLength < sizeof(E) + E.HwAddressLength + E.SwAddressLength || E.SwAddressLength != 4) {
        continue;
      }
      EFI_IPv4_ADDRESS Sw;
      memcpy(&Sw, Base + size_t(I) * EntryLength + sizeof(E), 4);
      const uint8_t *Hw = Base + size_t(I) * EntryLength + sizeof(E) + 4;
      Out += "  arp " + IpText(Ip4ToHost(Sw)) + " at " + (E.DenyFlag ? "(denied)" : MacText(Hw, E.HwAddressLength)) +
             (E.StaticFlag ? " static" : " dynamic") + "\n";
    }
    if (Out.empty()) {
      Out = "  arp unreadable\n";  // entries of a layout this reader does not know
    }
    if (Entries != nullptr) {
      gBS->FreePool(Entries);
    }
    // Configuring with null resets the child. Reset, close and destroy undo the setup in reverse
    // order.
    Arp->Configure(Arp, nullptr);
    gBS->CloseProtocol(Child, &gEfiArpProtocolGuid, Image, Controller);
  }
  NetServiceChildDestroy(Controller, Image, &gEfiArpServiceBindingProtocolGuid, Child);
  return Out;
}

std::optional<InterfaceView> ReadInterface(EFI_IP4_CONFIG2_PROTOCOL *Config) {
  std::vector<uint8_t> Data;
  // A failed or short read gives no view at all, so callers never see a half-filled one.
  if (EFI_ERROR(GetItem(Config, Ip4Config2DataTypeInterfaceInfo, Data)) ||
      Data.size() < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) {
    return std::nullopt;
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO Info;
  memcpy(&Info, Data.data(), sizeof(Info));
  InterfaceView V;
  // The bound covers a name that fills its array without a terminator. Characters outside ASCII
  // become '?'.
  for (size_t I = 0; I < EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE && Info.Name[I] != 0; I++) {
    V.Name += Info.Name[I] < 0x80 ? char(Info.Name[I]) : '?';
  }
  V.Mac = MacText(Info.HwAddress.Addr, std::min<size_t>(Info.HwAddressSize, sizeof(Info.HwAddress.Addr)));
  V.Address = Ip4ToHost(Info.StationAddress);
  V.SubnetMask = Ip4ToHost(Info.SubnetMask);
  // The routes follow the record in the same buffer; only those that fit are read.
  const uint8_t *Table = reinterpret_cast<const uint8_t *>(Info.RouteTable);
  const uint8_t *Begin = Data.data(), *End = Data.data() + Data.size();
  for (UINT32 I = 0; Table != nullptr && I < Info.RouteTableSize; I++) {
    const uint8_t *Entry = Table + size_t(I) * sizeof(EFI_IP4_ROUTE_TABLE);
    if (Entry < Begin || Entry + sizeof(EFI_IP4_ROUTE_TABLE) > End) {
      break;
    }
    EFI_IP4_ROUTE_TABLE Route;
    memcpy(&Route, Entry, sizeof(Route));
    V.Routes.push_back(Route);
    // The default route is the one with subnet and mask both zero. The first with a gateway wins,
    // and Gateway stays 0 when there is none.
    if (Ip4ToHost(Route.SubnetAddress) == 0 && Ip4ToHost(Route.SubnetMask) == 0 && V.Gateway == 0) {
      V.Gateway = Ip4ToHost(Route.GatewayAddress);
    }
  }
  return V;
}

EFI_STATUS ApplyAddress(EFI_IP4_CONFIG2_PROTOCOL *Config, const AddressOption &A, std::string *Step) {
  EFI_IP4_CONFIG2_POLICY Policy = A.Dhcp ? Ip4Config2PolicyDhcp : Ip4Config2PolicyStatic;
  EFI_STATUS Status;
  // The gateways and DNS servers cannot be set empty; going through the
  // DHCP policy clears what an earlier run stored.
  if (!A.Dhcp && ((A.Gateways.empty() && !ReadAddressList(Config, Ip4Config2DataTypeGateway).empty()) ||
                  (A.Dns.empty() && !ReadAddressList(Config, Ip4Config2DataTypeDnsServer).empty()))) {
    EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
    *Step = "policy";
    Status = SetItem(Config, Ip4Config2DataTypePolicy, sizeof(Dhcp), &Dhcp);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  *Step = "policy";
  // The static policy must be in force before the manual address, which SetData refuses under
  // DHCP. With DHCP the work ends here, as the lease brings the rest.
  Status = SetItem(Config, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  if (EFI_ERROR(Status) || A.Dhcp) {
    return Status;
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {Ip4FromHost(A.Address), Ip4FromHost(A.SubnetMask)};
  *Step = "manual address";
  Status = SetItem(Config, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  std::vector<EFI_IPv4_ADDRESS> Gateways, Dns;
  for (uint32_t G : A.Gateways) {
    Gateways.push_back(Ip4FromHost(G));
  }
  for (uint32_t D : A.Dns) {
    Dns.push_back(Ip4FromHost(D));
  }
  // Each item is set only if the one before succeeded, so Step still names the item whose status
  // is returned.
  if (!EFI_ERROR(Status) && !Gateways.empty()) {
    *Step = "gateway";
    Status = SetItem(Config, Ip4Config2DataTypeGateway, Gateways.size() * sizeof(EFI_IPv4_ADDRESS), Gateways.data());
  }
  if (!EFI_ERROR(Status) && !Dns.empty()) {
    *Step = "dns servers";
    Status = SetItem(Config, Ip4Config2DataTypeDnsServer, Dns.size() * sizeof(EFI_IPv4_ADDRESS), Dns.data());
  }
  return Status;
}

std::string ShowText(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_IP4_CONFIG2_PROTOCOL *Config,
                     const std::vector<StationView> &Stations) {
  std::string Out;
  auto V = ReadInterface(Config);
  // An unreadable interface ends the block at once, without stations or ARP cache.
  if (!V) {
    return "interface: unreadable\n";
  }
  std::vector<uint8_t> Policy;
  std::string PolicyText = "unknown";
  // The policy is an enum of 4 bytes; another size is not decoded and shows as "unknown".
  if (!EFI_ERROR(GetItem(Config, Ip4Config2DataTypePolicy, Policy)) && Policy.size() == 4) {
    uint32_t Value;
    memcpy(&Value, Policy.data(), 4);
    PolicyText = Value == Ip4Config2PolicyStatic ? "static" : Value == Ip4Config2PolicyDhcp ? "dhcp" : "unknown";
  }
  Out += "interface " + V->Name + " mac " + V->Mac + " policy " + PolicyText + "\n";
  Out += "  address " + IpText(V->Address) + "/" + std::to_string(PrefixOf(V->SubnetMask)) + " mask " +
         IpText(V->SubnetMask) + "\n";
  for (const EFI_IP4_ROUTE_TABLE &R : V->Routes) {
    Out += RouteText(R);
  }
  std::vector<uint32_t> Dns = ReadAddressList(Config, Ip4Config2DataTypeDnsServer);
  for (uint32_t Server : Dns) {
    Out += "  dns " + IpText(Server) + "\n";
  }
  if (Dns.empty()) {
    Out += "  dns none\n";
  }
  // The ARP child needs an address of this host. The default address is preferred; if it is 0, the
  // first station with readable routes supplies one.
  uint32_t ArpStation = V->Address;
  for (const StationView &S : Stations) {
    Out += "station " + IpText(S.Address) + "/" + std::to_string(PrefixOf(S.SubnetMask)) + "\n";
    EFI_IP4_MODE_DATA Mode;
    if (S.Ip4 == nullptr || EFI_ERROR(S.Ip4->GetModeData(S.Ip4, &Mode, nullptr, nullptr))) {
      Out += "  routes unreadable\n";
      continue;
    }
    for (UINT32 I = 0; Mode.RouteTable != nullptr && I < Mode.RouteCount; I++) {
      Out += RouteText(Mode.RouteTable[I]);
    }
    ArpStation = ArpStation != 0 ? ArpStation : S.Address;
  }
  Out += ArpCacheText(Controller, Image, ArpStation);
  return Out;
}

}  // namespace qhost
