// Runner options for network boot devices, disks and boot variables.
#include "apps/vesperine-host/NetbootOptions.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <fstream>

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/print/DevicePathToText.h"
#include "platform/bootdevices/BootOptions.h"
#include "platform/bootdevices/DevicePathText.h"
#include "platform/devices/Ethernet.h"

namespace host {
namespace {

// NUM,DEVICEPATH[,DATA]: the data starts at the first comma outside the
// path's parentheses.
bool ParseBootOption(const std::string &Value, NetbootBootOption &Option) {
  size_t Comma = Value.find(',');
  // The number takes one to four characters, so the first comma must be at index 1 to 4.
  if (Comma == std::string::npos || Comma == 0 || Comma > 4) return false;
  std::string Number = Value.substr(0, Comma);
  char *End = nullptr;
  unsigned long N = std::strtoul(Number.c_str(), &End, 16);
  // Text after the digits is refused, as in "12G". The range check still matters with four
  // characters, because strtoul accepts a sign and turns "-1" into a huge value.
  if (*End != 0 || N > 0xFFFF) return false;
  Option.Number = uint16_t(N);
  int Depth = 0;
  size_t At = Comma + 1;
  // In "0001,PciRoot(0x0)/Pci(0x1,0x0),quiet" the comma inside Pci(...) is met at depth 1 and
  // passed over. The one after it is at depth 0, so the path ends there and the data is "quiet".
  for (; At < Value.size(); At++) {
    char C = Value[At];
    if (C == '(') Depth++;
    else if (C == ')') Depth--;
    else if (C == ',' && Depth == 0) break;
  }
  Option.DevicePath = Value.substr(Comma + 1, At - Comma - 1);
  if (At < Value.size()) {
    // A trailing comma with nothing behind it still counts as data given, only empty, which
    // differs from no data at all.
    Option.HasOptionalData = true;
    Option.OptionalData = Value.substr(At + 1);
  }
  return !Option.DevicePath.empty();
}

EFI_STATUS EFIAPI HostAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  // A request for zero bytes allocates one, because malloc(0) may return null and would then look
  // like a lack of memory here.
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI HostFreePool(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

// tap:NAME[,mac=MAC] or wire[,mac=MAC].
bool ParseLink(const std::string &Value, NetbootLink &Link, std::string &Error) {
  size_t Comma = Value.find(',');
  // Without a comma, Comma is npos and Head is the whole value; the settings loop below is then
  // skipped.
  std::string Head = Value.substr(0, Comma);
  if (Head.rfind("tap:", 0) == 0) {
    Link.Type = NetbootLink::Kind::Tap;
    Link.Name = Head.substr(4);
    // Linux interface names hold at most 15 characters plus the terminating null.
    if (Link.Name.empty() || Link.Name.size() > 15) {
      Error = "bad interface name in --nic " + Head;
      return false;
    }
  } else if (Head == "wire") {
    Link.Type = NetbootLink::Kind::Wire;
  } else {
    Error = "unknown controller kind in --nic " + Value + " (host, tap:NAME or wire)";
    return false;
  }
  // Takes one comma-separated setting per turn. A repeated mac= replaces the earlier one, and a
  // trailing comma leaves an empty setting, which is refused.
  while (Comma != std::string::npos) {
    size_t Next = Value.find(',', Comma + 1);
    std::string Setting = Value.substr(Comma + 1, Next == std::string::npos ? std::string::npos : Next - Comma - 1);
    Comma = Next;
    std::optional<MacAddress> Mac;
    // The order matters: Mac is dereferenced only once ParseMac has delivered a value. A multicast
    // address is refused because it cannot be a controller's own address.
    if (Setting.rfind("mac=", 0) != 0 || !(Mac = ParseMac(Setting.substr(4))) || IsMulticast(*Mac)) {
      Error = "bad --nic setting (mac=MAC, a unicast address): " + Setting;
      return false;
    }
    Link.HasMac = true;
    std::copy(Mac->begin(), Mac->end(), Link.Mac);
  }
  return true;
}

}  // namespace

const char *NetbootOptionsUsage() {
  return "\n"
         "Network and disk devices:\n"
         "  --nic host                  a network controller whose DHCPv4, MTFTPv4 and PXE services are\n"
         "                              the host's own sockets (TFTP servers reached at port 69)\n"
         "  --nic tap:NAME[,mac=MAC]    a controller on the TAP device NAME under the runner's own stack (MNP,\n"
         "                              ARP, DHCPv4, Quorlin, UDPv4, MTFTPv4 images) for real servers beyond it\n"
         "  --nic wire[,mac=MAC]        a controller on the in-process virtual wire under that stack, with a\n"
         "                              DHCP server (10.0.0.1) and a TFTP server (10.0.0.3) on the wire\n"
         "  --tftp-root DIR             the folder the wire's TFTP server serves (with --nic wire)\n"
         "  --pxe-file FILE             what the --nic host controller's PXE load file serves (implies --nic host)\n"
         "  --disk FILE                 a disk image; its GPT or MBR partitions become partitions (repeatable)\n"
         "  --boot-option NUM,PATH[,DATA]  Boot#### (hexadecimal NUM) with a text device path and optional data\n"
         "  --serial-no TEXT            the SerialNo variable\n";
}

bool ParseNetbootOption(int Argc, char **Argv, int &I, NetbootSettings &Settings, std::string &Error) {
  std::string A = Argv[I];
  if (A != "--nic" && A != "--pxe-file" && A != "--disk" && A != "--boot-option" && A != "--serial-no") return false;
  if (I + 1 >= Argc) {
    Error = A + " needs a value";
    return true;
  }
  std::string Value = Argv[++I];
  if (A == "--nic") {
    NetbootLink Link;
    // "host" only sets a flag, so repeating it changes nothing, while each tap: or wire value adds
    // a link. A link that fails to parse is not added.
    if (Value == "host") Settings.Nic = true;
    else if (ParseLink(Value, Link, Error)) Settings.Links.push_back(Link);
  } else if (A == "--pxe-file") {
    Settings.Nic = true;
    Settings.PxeFile = Value;
  } else if (A == "--disk") {
    Settings.Disks.push_back(Value);
  } else if (A == "--boot-option") {
    NetbootBootOption Option;
    if (!ParseBootOption(Value, Option)) Error = "--boot-option wants NUM,DEVICEPATH[,OPTIONALDATA]: " + Value;
    else Settings.BootOptions.push_back(Option);
  } else {
    // Only --serial-no is left here, as the test at the top lets no other name through. The flag
    // keeps an empty text apart from an option that was not given.
    Settings.HasSerialNo = true;
    Settings.SerialNo = Value;
  }
  return true;
}

bool SetUpNetbootDevices(Platform &P, const NetbootSettings &Settings, NetbootDevices &Devices, std::string &Error) {
  // The steps run in a fixed order: links, host controller, disks, boot options, serial number.
  // The first failure returns at once, and what was created before it stays in the platform and in
  // Devices.
  if (!Settings.Links.empty()) {
    if (Settings.LinkStack == nullptr) {
      Error = "--nic tap:/wire need the runner's network stack, which this vesperine-host is built without; use --nic host";
      return false;
    }
    if (!Settings.LinkStack(P, Settings, Error)) return false;
  }
  if (Settings.Nic) {
    NetbootControllerOptions O;
    O.Pxe = true;
    // Without --pxe-file the controller is still created with PXE on, and O.PxeFile keeps its
    // default.
    if (!Settings.PxeFile.empty()) {
      std::ifstream In(Settings.PxeFile, std::ios::binary);
      if (!In) {
        Error = "cannot read " + Settings.PxeFile;
        return false;
      }
      O.PxeFile.assign(std::istreambuf_iterator<char>(In), {});
    }
    Devices.Nic = NetbootController::Create(P, O);
    if (!Devices.Nic) {
      Error = "cannot install the network controller";
      return false;
    }
  }
  for (const std::string &File : Settings.Disks) {
    DiskImageInfo Disk = AddDiskImage(P, File);
    if (Disk.Disk == nullptr) {
      Error = Disk.Error;
      return false;
    }
    Devices.Disks.push_back(std::move(Disk));
  }
  for (const NetbootBootOption &Option : Settings.BootOptions) {
    std::vector<uint8_t> Path = DevicePathFromText(Option.DevicePath);
    // The path text was only cut out while parsing the options; this is where it is first checked
    // as a device path, so a mistake in it shows up during setup.
    if (Path.empty()) {
      Error = "not a device path: " + Option.DevicePath;
      return false;
    }
    // The data text is converted to UTF-16 first; an option without data passes an empty vector.
    std::vector<uint8_t> Data = Option.HasOptionalData ? OptionalText(ToUtf16(Option.OptionalData)) : std::vector<uint8_t>();
    if (EFI_ERROR(SetBootOption(P, Option.Number, Path, Data))) {
      Error = "cannot store the boot option";
      return false;
    }
  }
  if (Settings.HasSerialNo && EFI_ERROR(SetSerialNumber(P, ToUtf16(Settings.SerialNo)))) {
    Error = "cannot store SerialNo";
    return false;
  }
  return true;
}

std::string DevicePathText(const std::vector<uint8_t> &Path) {
  if (Path.empty()) return "";
  // The converter is firmware code; its scratch memory here is the host's.
  EFI_BOOT_SERVICES HostPool = {};
  // Only the two pool services are filled in and the rest of the table is null, so the converter
  // must not call any other boot service.
  HostPool.AllocatePool = HostAllocatePool;
  HostPool.FreePool = HostFreePool;
  // gBS is a global shared with other code, so it is swapped only for this conversion. Nothing
  // else may use boot services meanwhile, and every way out from here has to restore it.
  EFI_BOOT_SERVICES *Saved = gBS;
  gBS = &HostPool;
  CHAR16 *Text = DevicePathToTextWithin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Path.size(), FALSE, FALSE);
  std::string R = Text != nullptr ? ToUtf8(Text) : std::string();
  // Must come before gBS is restored: the text came from HostAllocatePool's malloc and has to go
  // back through HostFreePool. R already holds its own copy.
  if (Text != nullptr) FreePool(Text);
  gBS = Saved;
  return R;
}

std::vector<std::string> ListNetbootDevices(const NetbootDevices &Devices) {
  std::vector<std::string> Lines;
  if (Devices.Nic) Lines.push_back("nic " + DevicePathText(Devices.Nic->DevicePathBytes()));
  for (const DiskImageInfo &Disk : Devices.Disks) {
    Lines.push_back("disk " + DevicePathText(Disk.DevicePath));
    // Partitions directly follow their disk, so the order of the lines shows which disk they
    // belong to.
    for (const DiskPartitionInfo &Part : Disk.Partitions) Lines.push_back("partition " + DevicePathText(Part.DevicePath));
  }
  return Lines;
}

}  // namespace host
