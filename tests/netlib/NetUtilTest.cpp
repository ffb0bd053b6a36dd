// Network utilities: masks and classes, list walks, service children,
// controller and MAC address lookup, the MAC address text, driver unload,
// the random seed and deferred procedure calls.
#include <cstring>

#include "lib/base/Alloc.h"
#include "lib/uefi/Protocol/ComponentName.h"
#include "lib/uefi/Protocol/DriverBinding.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "tests/netlib/NetLibFixture.h"

namespace {

// Checks network helper functions against tables of addresses, hand-built lists, and fake services
// and drivers installed in the platform's handle database. The early tests need no platform; the
// later ones share a fixture whose Install and Uninstall wrap the boot services and check their
// status. The fakes get from a protocol pointer back to their own object with RecordFromMember and
// count the calls they receive, so a test can compare what a helper did with what it returned. A
// test that reads a mode through FakeMnpService must first point FakeMnpService::Current at its
// own service.
constexpr IP4_ADDR Ip(unsigned A, unsigned B, unsigned C, unsigned D) { return (A << 24) | (B << 16) | (C << 8) | D; }

TEST(NetAddress, MaskLength) {
  // 33 is the answer for a value that is not an unbroken run of ones from the top bit: 0xFF00FF00
  // has a gap, while 0x00000001 and 0x7FFFFFFF have a clear top bit.
  const std::pair<IP4_ADDR, INTN> Cases[] = {
      {0x00000000, 0},  {0x80000000, 1},  {0xFF000000, 8},  {0xFFFF0000, 16}, {0xFFFFFF00, 24},
      {0xFFFFFFFE, 31}, {0xFFFFFFFF, 32}, {0xFF00FF00, 33}, {0x00000001, 33}, {0x7FFFFFFF, 33},
  };
  for (auto [Mask, Len] : Cases) {
    EXPECT_EQ(NetMaskLength(Mask), Len) << std::hex << Mask;
  }
  // The bound is inclusive because prefix lengths run from 0 to 32, so the table needs 33 entries.
  // Each entry must give back its own index.
  for (INTN I = 0; I <= 32; I++) {
    EXPECT_EQ(NetMaskLength(NetPrefixMasks[I]), I);
  }
}

TEST(NetAddress, ClassAndUnicast) {
  const std::pair<IP4_ADDR, INTN> Classes[] = {
      {Ip(0, 0, 0, 0), IP4_ADDR_CLASSA},       {Ip(127, 0, 0, 1), IP4_ADDR_CLASSA},
      {Ip(128, 0, 0, 0), IP4_ADDR_CLASSB},     {Ip(191, 255, 0, 1), IP4_ADDR_CLASSB},
      {Ip(192, 0, 0, 0), IP4_ADDR_CLASSC},     {Ip(223, 0, 0, 1), IP4_ADDR_CLASSC},
      {Ip(224, 0, 0, 1), IP4_ADDR_CLASSD},     {Ip(239, 0, 0, 1), IP4_ADDR_CLASSD},
      {Ip(240, 0, 0, 1), IP4_ADDR_CLASSE},     {Ip(255, 255, 255, 255), IP4_ADDR_CLASSE},
  };
  for (auto [Address, Class] : Classes) {
    EXPECT_EQ(NetAddressClass(Address), Class) << std::hex << Address;
  }

  const struct {
    IP4_ADDR Address, Mask;
    BOOLEAN Unicast;
  } Cases[] = {
      {Ip(10, 0, 0, 0), 0, FALSE},          {Ip(10, 255, 255, 255), 0, FALSE},
      {Ip(10, 1, 2, 3), 0, TRUE},           {Ip(224, 0, 0, 1), 0, FALSE},
      {Ip(224, 0, 0, 1), 0xFFFFFF00, FALSE}, {Ip(0, 0, 0, 0), 0xFF000000, FALSE},
      {Ip(240, 0, 0, 1), 0, FALSE},         {Ip(172, 16, 0, 0), 0, FALSE},  // class B, natural /16
      {Ip(172, 16, 1, 0), 0, TRUE},         {Ip(192, 168, 1, 255), 0, FALSE},
      {Ip(192, 168, 1, 0), 0xFFFFFE00, TRUE}, {Ip(192, 168, 0, 255), 0xFFFFFE00, TRUE},
      {Ip(192, 168, 1, 255), 0xFFFFFE00, FALSE},  // the /23 broadcast
      {Ip(192, 168, 1, 255), 0xFFFFFF00, FALSE}, {Ip(10, 0, 0, 1), 0xFFFFFFFE, FALSE},  // a /31 has no host that is not all ones or zero
      {Ip(10, 0, 0, 1), 0xFFFFFFFC, TRUE},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(NetIsUnicastAddress(C.Address, C.Mask), C.Unicast) << std::hex << C.Address << "/" << C.Mask;
  }
}

// A list of numbered nodes; the callback destroys the nodes not kept.
struct Node {
  // The list runs through this member, and RecordFromMember gets from its address back to the
  // Node, so each entry on these lists must be the Link of a Node.
  LIST_ENTRY Link;
  int Id;
};

struct Destroyer {
  std::vector<int> Keep;
  // Counts visits over all passes of one walk, including the visit that fails.
  int Calls = 0;
  // Counted from 1. Calls is raised before the comparison, so it is at least 1 there and the
  // default of -1 never matches.
  int FailOnCall = -1;
  static EFI_STATUS EFIAPI Visit(LIST_ENTRY *Entry, VOID *Context) {
    auto *D = static_cast<Destroyer *>(Context);
    D->Calls++;
    // The failure returns before the node is touched, so the node stays linked and is still owned
    // by the list.
    if (D->Calls == D->FailOnCall) {
      return EFI_DEVICE_ERROR;
    }
    Node *N = RecordFromMember(Entry, &Node::Link);
    if (std::find(D->Keep.begin(), D->Keep.end(), N->Id) == D->Keep.end()) {
      // Unlinking must come before the delete, because it reads the neighbours from the entry and
      // joins them to each other.
      RemoveEntryList(Entry);
      delete N;  // the walk must not touch a node it no longer has
    }
    return EFI_SUCCESS;
  }
};

// Gives each test a list of five heap nodes with Ids 0 to 4. The list owns them: whatever is still
// linked at the end is deleted by TearDown, so a test that takes a node off must put it back or
// delete it.
class NetListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeListHead(&List);
    for (int I = 0; I < 5; I++) {
      auto *N = new Node{{}, I};
      InsertTailList(&List, &N->Link);
    }
  }
  // Ends when NetListTakeHead returns null for the empty list. The head stays usable afterwards,
  // so a test may call this itself and the framework may call it again.
  void TearDown() override {
    while (LIST_ENTRY *E = NetListTakeHead(&List)) delete RecordFromMember(E, &Node::Link);
  }
  LIST_ENTRY List;
};

TEST_F(NetListTest, DestroyAllPasses) {
  struct Case {
    std::vector<int> Keep;
    UINTN Left;
    // With all five kept nothing is removed, yet a second pass is still needed to see that nothing
    // changes any more: 5 + 5 = 10 calls.
    int Calls;
  };
  // Removing every node: one pass of five calls. Keeping two: the first
  // pass visits the kept ones again after each restart (0,1,2 | 0,1,3 |
  // 0,1,4 | 0,1 = 11 calls); the second pass (2 calls) changes nothing.
  const Case Cases[] = {{{}, 0, 5}, {{0, 1}, 2, 13}, {{0, 1, 2, 3, 4}, 5, 10}};
  for (const auto &C : Cases) {
    // The fixture has already filled the list before the first round, and each round may leave
    // kept nodes behind. SetUp resets the head without freeing anything, so the old nodes must be
    // deleted first.
    TearDown();
    SetUp();
    Destroyer D{C.Keep};
    // A value that no case expects, so a helper that fails to write the count is noticed.
    UINTN Left = 99;
    EXPECT_EQ(NetListDestroyAll(&List, Destroyer::Visit, &D, &Left), EFI_SUCCESS);
    EXPECT_EQ(Left, C.Left);
    EXPECT_EQ(D.Calls, C.Calls) << C.Keep.size() << " kept";
  }
  // The last case kept all five nodes, so this walk has something to visit: the first call deletes
  // node 0, the second returns the error, and the walk must pass that status on. The null last
  // argument shows that the remaining count is optional.
  Destroyer Fail{{}, 0, 2};
  EXPECT_EQ(NetListDestroyAll(&List, Destroyer::Visit, &Fail, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(NetListDestroyAll(nullptr, Destroyer::Visit, &Fail, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NetListDestroyAll(&List, nullptr, &Fail, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(NetListTest, TakeHeadAndInsertAhead) {
  LIST_ENTRY *First = NetListTakeHead(&List);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(RecordFromMember(First, &Node::Link)->Id, 0);
  EXPECT_EQ(ListLength(&List), 4u);
  LIST_ENTRY *Third = List.ForwardLink->ForwardLink;  // node 2
  // First was unlinked by NetListTakeHead, so it can be linked again. Putting it ahead of node 2
  // gives 1, 0, 2, 3, 4 and returns its ownership to the list for TearDown.
  NetListInsertAhead(Third, First);
  std::vector<int> Ids;
  LIST_ENTRY *E;
  LIST_FOR_EACH(E, &List) Ids.push_back(RecordFromMember(E, &Node::Link)->Id);
  EXPECT_EQ(Ids, (std::vector<int>{1, 0, 2, 3, 4}));
  LIST_ENTRY Empty;
  InitializeListHead(&Empty);
  EXPECT_EQ(NetListTakeHead(&Empty), nullptr);
}

TEST(NetHandle, InBuffer) {
  int A, B, C;
  // Handles are only compared as addresses, so the integers behind them need no value. The count
  // rules over the contents: with a count of 0, even the handle in the first slot is not found.
  EFI_HANDLE Buffer[2] = {&A, &B};
  EXPECT_TRUE(NetHandleInBuffer(&B, 2, Buffer));
  EXPECT_FALSE(NetHandleInBuffer(&C, 2, Buffer));
  EXPECT_FALSE(NetHandleInBuffer(&A, 0, Buffer));
  EXPECT_FALSE(NetHandleInBuffer(&A, 2, nullptr));
}

TEST(NetMacText, WithAndWithoutVlan) {
  const UINT8 Mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  // Exactly the longest text: 12 hex digits, a backslash, 4 VLAN digits and the terminator make 18
  // characters, which is (6 + 3) * 2.
  CHAR16 Text[(6 + 3) * 2];
  NetFormatMacAddress(Mac, 6, 10, Text);
  EXPECT_EQ(host::ToUtf8(Text), "001A2B3C4D5E\\000A");
  // VLAN 0 means no suffix. The buffer still holds the longer text from before, so the terminator
  // must be written right after the twelfth digit.
  NetFormatMacAddress(Mac, 6, 0, Text);
  EXPECT_EQ(host::ToUtf8(Text), "001A2B3C4D5E");
  NetFormatMacAddress(Mac, 6, 0xFFFF, Text);
  EXPECT_EQ(host::ToUtf8(Text), "001A2B3C4D5E\\FFFF");
}

// ---- Protocol-level helpers over the platform's handle database ----------

// A Managed Network service whose children carry a minimal MNP protocol.
struct FakeMnpService {
  // From subtracts this member's offset, so the pointer handed to Create and Destroy must be the
  // Binding of a FakeMnpService.
  EFI_SERVICE_BINDING_PROTOCOL Binding{Create, Destroy};
  // One interface serves all children: Create installs this same pointer on each new handle, and
  // Destroy must name it again to uninstall it.
  EFI_MANAGED_NETWORK_PROTOCOL Mnp{};
  // What GetModeData returns once it has filled the mode; a test changes it to play a network that
  // is not started or is broken.
  EFI_STATUS ModeStatus = EFI_SUCCESS;
  int Created = 0, Destroyed = 0;
  std::vector<EFI_HANDLE> Children;

  // Only GetModeData is provided; the other function pointers stay null, so a helper can use
  // nothing else on a child.
  FakeMnpService() { Mnp.GetModeData = GetModeData; }

  static FakeMnpService *From(EFI_SERVICE_BINDING_PROTOCOL *This) {
    return RecordFromMember(This, &FakeMnpService::Binding);
  }
  static EFI_STATUS EFIAPI Create(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
    FakeMnpService *S = From(This);
    EFI_STATUS Status =
        gBS->InstallProtocolInterface(Child, &gEfiManagedNetworkProtocolGuid, EFI_NATIVE_INTERFACE, &S->Mnp);
    // Only successful calls are counted, here and in Destroy, so equal counts mean that each child
    // made was also removed.
    if (!EFI_ERROR(Status)) {
      S->Created++;
      S->Children.push_back(*Child);
    }
    return Status;
  }
  static EFI_STATUS EFIAPI Destroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
    FakeMnpService *S = From(This);
    EFI_STATUS Status = gBS->UninstallProtocolInterface(Child, &gEfiManagedNetworkProtocolGuid, &S->Mnp);
    if (!EFI_ERROR(Status)) S->Destroyed++;
    return Status;
  }
  // GetModeData ignores its protocol argument and finds the service through this pointer, so a
  // test must set it before anything reads the mode.
  static FakeMnpService *Current;
  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_CONFIG_DATA *Config,
                                       EFI_SIMPLE_NETWORK_MODE *Mode) {
    // Accepts just a request for the mode alone; a helper that also asks for the configuration
    // gets an error.
    if (Config != nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
    Mode->HwAddressSize = 6;
    const UINT8 Mac[6] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
    std::memcpy(Mode->CurrentAddress.Addr, Mac, 6);
    // The address is filled in before the status is chosen, so even an error status comes with a
    // usable mode.
    return Current->ModeStatus;
  }
};
FakeMnpService *FakeMnpService::Current = nullptr;

// A MAC device path node, optionally a VLAN node, and the end node.
std::vector<uint8_t> NicPath(uint8_t Last, int Vlan) {
  // The node length is 37, low byte first: 4 bytes of header, 32 of address and 1 of interface
  // type.
  std::vector<uint8_t> Path = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0};
  Path.resize(37, 0);
  // Offset 9 is the last byte of a six-byte address after the 4-byte header. The other address
  // bytes stay zero.
  Path[4 + 5] = Last;
  Path[4 + 32] = 1;  // IfType
  // A negative number leaves the VLAN node out, while 0 would still add one. The node is 6 bytes
  // long, with the id stored low byte first: 10 becomes 0x0A, 0x00.
  if (Vlan >= 0) {
    Path.insert(Path.end(), {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, uint8_t(Vlan), uint8_t(Vlan >> 8)});
  }
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

// A protocol no helper looks for, to give a handle something to carry.
EFI_GUID gTestDummyGuid = {0x0B5E6C1A, 0x77D2, 0x4E0F, {0x9A, 0x11, 0x3C, 0x5D, 0x6E, 0x7F, 0x80, 0x91}};

class NetProtocolTest : public NetLibTest {
 protected:
  // A null Handle makes the boot service create a new one; an existing handle gains a further
  // protocol. Handle is a by-value copy, so the caller must keep the returned value. The interface
  // must outlive its installation.
  EFI_HANDLE Install(EFI_GUID *Guid, VOID *Interface, EFI_HANDLE Handle = nullptr) {
    EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }
  void Uninstall(EFI_HANDLE Handle, EFI_GUID *Guid, VOID *Interface) {
    EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, Guid, Interface), EFI_SUCCESS);
  }
  // Owns the text that NetMacAddressString allocates and frees it after the conversion. When no
  // text was made it returns an empty string, which is what a failing case compares with.
  std::string MacText(EFI_HANDLE Controller, EFI_STATUS Expect = EFI_SUCCESS) {
    CHAR16 *Text = nullptr;
    EXPECT_EQ(NetMacAddressString(Controller, P.TestImageHandle(), &Text), Expect);
    if (Text == nullptr) return "";
    std::string Result = host::ToUtf8(Text);
    FreePool(Text);
    return Result;
  }
};

TEST_F(NetProtocolTest, ServiceChildCreateAndDestroy) {
  FakeMnpService Service;
  FakeMnpService::Current = &Service;
  int Dummy;
  EFI_HANDLE Controller = Install(&gEfiManagedNetworkServiceBindingProtocolGuid, &Service.Binding);
  // A handle exists only while it carries a protocol, so an unrelated one is installed to get a
  // valid controller without the service binding.
  EFI_HANDLE Bare = Install(&gTestDummyGuid, &Dummy);

  // Null asks the service to create a new handle for the child rather than add to an existing one.
  EFI_HANDLE Child = nullptr;
  EXPECT_EQ(NetServiceChildCreate(Controller, P.TestImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid,
                                  &Child),
            EFI_SUCCESS);
  ASSERT_NE(Child, nullptr);
  VOID *Mnp = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, &Mnp), EFI_SUCCESS);
  EXPECT_EQ(NetServiceChildDestroy(Controller, P.TestImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid,
                                   Child),
            EFI_SUCCESS);
  EXPECT_EQ(Service.Destroyed, 1);

  // No service binding on the controller: the open's status.
  EFI_HANDLE None = nullptr;
  EXPECT_EQ(NetServiceChildCreate(Bare, P.TestImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &None),
            EFI_UNSUPPORTED);
  EXPECT_EQ(NetServiceChildCreate(Controller, P.TestImageHandle(), &gEfiManagedNetworkServiceBindingProtocolGuid,
                                  nullptr),
            EFI_INVALID_PARAMETER);
  Uninstall(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Service.Binding);
  Uninstall(Bare, &gTestDummyGuid, &Dummy);
}

TEST_F(NetProtocolTest, MacTextFromSimpleNetworkWithVlan) {
  EFI_SIMPLE_NETWORK_MODE Mode{};
  Mode.HwAddressSize = 6;
  const UINT8 Mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  std::memcpy(Mode.CurrentAddress.Addr, Mac, 6);
  EFI_SIMPLE_NETWORK_PROTOCOL Snp{};
  Snp.Mode = &Mode;

  // The path holds only the last byte of the address, the rest being zero. The full text expected
  // below can therefore only come from the Simple Network mode, not from the path.
  auto NicDp = NicPath(0x5E, -1);
  // The same MAC node followed by a VLAN node. Since the network card's path is the leading part
  // of this one, the card can be found from the child.
  auto VlanDp = NicPath(0x5E, 10);
  EFI_HANDLE Nic = Install(&gEfiSimpleNetworkProtocolGuid, &Snp);
  Install(&gEfiDevicePathProtocolGuid, NicDp.data(), Nic);
  // A VLAN child: no Simple Network of its own, found through its path.
  EFI_HANDLE VlanChild = Install(&gEfiDevicePathProtocolGuid, VlanDp.data());

  EXPECT_EQ(MacText(Nic), "001A2B3C4D5E");
  EXPECT_EQ(NetVlanIdOf(Nic), 0);
  EXPECT_EQ(NetVlanIdOf(VlanChild), 10);
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  // The handle returned is the card's, not the child's, and the interface comes with it. The text
  // for the child then joins the card's address with the child's own VLAN id, 10 printed as 000A.
  EXPECT_EQ(NetFindSnpHandle(VlanChild, &Found), Nic);
  EXPECT_EQ(Found, &Snp);
  EXPECT_EQ(MacText(VlanChild), "001A2B3C4D5E\\000A");

  Uninstall(VlanChild, &gEfiDevicePathProtocolGuid, VlanDp.data());
  Uninstall(Nic, &gEfiDevicePathProtocolGuid, NicDp.data());
  Uninstall(Nic, &gEfiSimpleNetworkProtocolGuid, &Snp);
}

TEST_F(NetProtocolTest, MacAddressThroughManagedNetworkChild) {
  FakeMnpService Service;
  FakeMnpService::Current = &Service;
  // This controller has no Simple Network, so the address has to be read through a child created
  // for the purpose.
  EFI_HANDLE Controller = Install(&gEfiManagedNetworkServiceBindingProtocolGuid, &Service.Binding);
  const struct {
    EFI_STATUS Mode, Result;
    const char *Text;
  } Cases[] = {{EFI_SUCCESS, EFI_SUCCESS, "020000AABBCC"},
               {EFI_NOT_STARTED, EFI_SUCCESS, "020000AABBCC"},  // the mode is filled all the same
               {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, ""}};
  int Round = 0;
  for (const auto &C : Cases) {
    Service.ModeStatus = C.Mode;
    EXPECT_EQ(MacText(Controller, C.Result), C.Text);
    Round++;
    // The service lives through all rounds, so the counts add up: one child made and one removed
    // per round, also when reading the mode fails.
    EXPECT_EQ(Service.Created, Round);
    EXPECT_EQ(Service.Destroyed, Round) << "the child is always destroyed";
  }
  EFI_MAC_ADDRESS Mac;
  UINTN Size = 0;
  int Dummy;
  // Carries neither Simple Network nor the service binding, which leaves no source for an address.
  EFI_HANDLE Nothing = Install(&gTestDummyGuid, &Dummy);
  EXPECT_EQ(NetReadMacAddress(Nothing, &Mac, &Size), EFI_UNSUPPORTED);
  Uninstall(Nothing, &gTestDummyGuid, &Dummy);
  Uninstall(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Service.Binding);
}

TEST_F(NetProtocolTest, NicHandleIsTheByDriverController) {
  int Iface, Dummy;
  EFI_GUID Guid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_HANDLE Child = Install(&Guid, &Iface);
  EFI_HANDLE Controller = Install(&gTestDummyGuid, &Dummy);
  // The protocol is installed but nobody has opened it by driver yet, so there is no controller to
  // report.
  EXPECT_EQ(NetFindNicHandle(Child, &Guid), nullptr);
  VOID *Opened = nullptr;
  // Records an open of the child's protocol by driver on behalf of Controller; the lookup returns
  // the controller handle from that record.
  ASSERT_EQ(gBS->OpenProtocol(Child, &Guid, &Opened, P.TestImageHandle(), Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(NetFindNicHandle(Child, &Guid), Controller);
  EXPECT_EQ(NetFindNicHandle(Controller, &Guid), nullptr);
  // The open is closed with the same agent and controller before the interface is uninstalled, as
  // one still held by a driver cannot simply be removed.
  EXPECT_EQ(gBS->CloseProtocol(Child, &Guid, P.TestImageHandle(), Controller), EFI_SUCCESS);
  Uninstall(Child, &Guid, &Iface);
  Uninstall(Controller, &gTestDummyGuid, &Dummy);
}

// A driver that manages every handle carrying gTestDeviceGuid.
EFI_GUID gTestDeviceGuid = {0x5C0FFEE0, 0x1D2E, 0x4F3A, {0x8B, 0x9C, 0x0D, 0x1E, 0x2F, 0x30, 0x41, 0x52}};

struct FakeDriver {
  // The two null handles are the image and the binding handle. A test fills them in: the first
  // decides which image owns the driver, the second is the agent for the opens below.
  EFI_DRIVER_BINDING_PROTOCOL Binding{Supported, Start, Stop, 0x10, nullptr, nullptr};
  int Starts = 0, Stops = 0;
  static FakeDriver *From(EFI_DRIVER_BINDING_PROTOCOL *This) { return RecordFromMember(This, &FakeDriver::Binding); }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    VOID *Iface;
    // Testing for the protocol leaves no open record, so there is nothing to close afterwards.
    return gBS->OpenProtocol(Controller, &gTestDeviceGuid, &Iface, This->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
    VOID *Iface;
    // Opening by driver is what marks the controller as managed by this driver, and it lets a
    // later disconnect find the driver to stop.
    EFI_STATUS Status = gBS->OpenProtocol(Controller, &gTestDeviceGuid, &Iface, This->DriverBindingHandle, Controller,
                                          EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (!EFI_ERROR(Status)) From(This)->Starts++;
    return Status;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
    From(This)->Stops++;
    // Undoes the open made in Start, so the agent and controller handles must be the same as
    // there.
    return gBS->CloseProtocol(Controller, &gTestDeviceGuid, This->DriverBindingHandle, Controller);
  }
};

TEST_F(NetProtocolTest, DriverUnloadStopsAndRemovesOnlyThisImagesBindings) {
  int Mine;  // stands for the unloading image's handle
  FakeDriver MineDriver, OtherDriver;
  EFI_COMPONENT_NAME_PROTOCOL Name{};
  EFI_COMPONENT_NAME2_PROTOCOL Name2{};
  // Ownership is told by ImageHandle alone: both drivers are of the same kind and differ only in
  // the image they name.
  MineDriver.Binding.ImageHandle = &Mine;
  OtherDriver.Binding.ImageHandle = P.TestImageHandle();
  EFI_HANDLE MineHandle = Install(&gEfiDriverBindingProtocolGuid, &MineDriver.Binding);
  // The handle is known only after the installation creates it, and it must be set before a
  // controller is connected, because Start opens the device with it.
  MineDriver.Binding.DriverBindingHandle = MineHandle;
  Install(&gEfiComponentNameProtocolGuid, &Name, MineHandle);
  Install(&gEfiComponentName2ProtocolGuid, &Name2, MineHandle);
  EFI_HANDLE OtherHandle = Install(&gEfiDriverBindingProtocolGuid, &OtherDriver.Binding);
  OtherDriver.Binding.DriverBindingHandle = OtherHandle;

  int Device1, Device2;
  EFI_HANDLE Controllers[2] = {Install(&gTestDeviceGuid, &Device1), Install(&gTestDeviceGuid, &Device2)};
  for (EFI_HANDLE Controller : Controllers) {
    // A null ends the list of drivers to use. Naming MineHandle gives both devices to MineDriver.
    EFI_HANDLE Drivers[2] = {MineHandle, nullptr};
    ASSERT_EQ(gBS->ConnectController(Controller, Drivers, nullptr, FALSE), EFI_SUCCESS);
  }
  ASSERT_EQ(MineDriver.Starts, 2);

  EXPECT_EQ(NetDriverUnload(&Mine), EFI_SUCCESS);
  EXPECT_EQ(MineDriver.Stops, 2);
  EXPECT_EQ(OtherDriver.Stops, 0);
  VOID *Iface = nullptr;
  // Any error will do: once its last protocol is removed the handle itself is gone, so the failure
  // need not be that of a missing protocol.
  EXPECT_TRUE(EFI_ERROR(gBS->HandleProtocol(MineHandle, &gEfiDriverBindingProtocolGuid, &Iface)));
  EXPECT_TRUE(EFI_ERROR(gBS->HandleProtocol(MineHandle, &gEfiComponentNameProtocolGuid, &Iface)));
  EXPECT_TRUE(EFI_ERROR(gBS->HandleProtocol(MineHandle, &gEfiComponentName2ProtocolGuid, &Iface)));
  EXPECT_EQ(gBS->HandleProtocol(OtherHandle, &gEfiDriverBindingProtocolGuid, &Iface), EFI_SUCCESS);
  // Only the other driver and the devices are left to uninstall; the unload has already removed
  // all three protocols of MineHandle.
  Uninstall(OtherHandle, &gEfiDriverBindingProtocolGuid, &OtherDriver.Binding);
  Uninstall(Controllers[0], &gTestDeviceGuid, &Device1);
  Uninstall(Controllers[1], &gTestDeviceGuid, &Device2);
}

TEST_F(NetProtocolTest, RandomSeedMoves) {
  UINT32 First = NetRandomSeed();
  UINT32 Second = NetRandomSeed();
  EXPECT_NE(First, Second);  // the monotonic count advanced
}

struct DpcRecord {
  // Gains one entry per run, so its size is the number of calls made.
  std::vector<int> Ran;
  static VOID EFIAPI Run(VOID *Context) { static_cast<DpcRecord *>(Context)->Ran.push_back(1); }
};

TEST_F(NetProtocolTest, DeferredCallsRunOnDispatch) {
  ASSERT_EQ(DpcLibInitialize(), EFI_SUCCESS) << "the platform offers deferred procedure calls";
  DpcRecord Record;
  EXPECT_EQ(DpcQueue(TPL_CALLBACK, DpcRecord::Run, &Record), EFI_SUCCESS);
  // Queueing the same function and context again is a second, separate call, so two runs are
  // expected, not one.
  EXPECT_EQ(DpcQueue(TPL_CALLBACK, DpcRecord::Run, &Record), EFI_SUCCESS);
  EXPECT_TRUE(Record.Ran.empty());
  EXPECT_EQ(DpcDispatch(), EFI_SUCCESS);
  EXPECT_EQ(Record.Ran.size(), 2u);
  // The queue is empty by now, so this dispatch must add no run.
  DpcDispatch();
  EXPECT_EQ(Record.Ran.size(), 2u) << "each queued call runs once";
}

// Without the protocol nothing is called through a missing interface.
TEST_F(NetProtocolTest, DeferredCallsWithoutProtocol) {
  P.FailService("LocateProtocol", 1, EFI_NOT_FOUND);
  EXPECT_EQ(DpcLibInitialize(), EFI_NOT_FOUND);
  // The protocol could be found again from here on, yet both calls still report that they are not
  // ready: only another DpcLibInitialize would change that.
  P.ClearFaults();
  DpcRecord Record;
  EXPECT_EQ(DpcQueue(TPL_CALLBACK, DpcRecord::Run, &Record), EFI_NOT_READY);
  EXPECT_EQ(DpcDispatch(), EFI_NOT_READY);
  EXPECT_TRUE(Record.Ran.empty());
}

}  // namespace
