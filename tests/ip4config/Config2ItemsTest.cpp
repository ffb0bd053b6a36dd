// The configuration items, policies and the stored record, on a service
// built over the real link drivers.
#include "tests/ip4config/Config2Fixture.h"

namespace config2test {
namespace {

// Little-endian layout: a 16-bit checksum, a 16-bit entry count, then 12-byte entries holding
// offset, size and type, then the data. Here one entry points at offset 16, size 4, type 1
// (policy), and the data is 1, DHCP. The words after the checksum add up to 0x17, whose complement
// 0xFFE8 is stored as e8 ff.
const Bytes kDhcpRecord = {0xe8, 0xff, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00,
                           0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
// Three entries end at 4 + 3 * 12 = 40, and their data fills the rest from the end backwards: the
// policy at 52, the address and mask at 44, the gateway at 40. The order of the entries is
// therefore the reverse of the order of their data, and a byte-for-byte comparison depends on
// both.
const Bytes kStaticRecord = {0xca, 0x9f, 0x03, 0x00,                                            //
                             0x34, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  //
                             0x2c, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  //
                             0x28, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,  //
                             0xc0, 0xa8, 0x0a, 0x01, 0xc0, 0xa8, 0x0a, 0x0c, 0xff, 0xff, 0xff, 0x00,  //
                             0x00, 0x00, 0x00, 0x00};

// A record with the right checksum around the given entries and data.
Bytes Seal(Bytes Record) {
  // The checksum field counts as zero while summing, so whatever the caller left there has no
  // effect. The record is taken by value, which leaves the caller's bytes unsealed; it must hold
  // at least these two bytes.
  Record[0] = Record[1] = 0;
  uint32_t Sum = 0;
  for (size_t N = 0; N + 1 < Record.size(); N += 2) Sum += Record[N] | Record[N + 1] << 8;
  // A last byte without a partner is added as the low half of a word, as if a zero byte followed
  // it.
  if (Record.size() % 2) Sum += Record.back();
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  // The carries are folded back in before the complement is taken. For kDhcpRecord the sum 0x17
  // gives 0xFFE8, written low byte first.
  uint16_t C = uint16_t(~Sum);
  Record[0] = uint8_t(C);
  Record[1] = uint8_t(C >> 8);
  return Record;
}

void PutEntry(Bytes &R, size_t Index, uint16_t Offset, uint32_t Size, uint32_t Type) {
  // Entries start after the 4-byte header and are 12 bytes apart, so index 2 lies at byte 28.
  // Nothing checks the bound: the caller sizes R first. Bytes 2 and 3 of the entry are not written
  // and keep the zeros R was filled with.
  uint8_t *E = R.data() + 4 + 12 * Index;
  E[0] = uint8_t(Offset);
  E[1] = uint8_t(Offset >> 8);
  for (int B = 0; B < 4; B++) {
    E[4 + B] = uint8_t(Size >> (8 * B));
    E[8 + B] = uint8_t(Type >> (8 * B));
  }
}

using Config2ItemsTest = Config2Test;

TEST_F(Config2ItemsTest, FreshControllerRunsDhcpAndStoresThePolicyRecord) {
  // With no server on the wire no lease can arrive, so the station address checked below stays
  // 0.0.0.0.
  StartPlatform({.WithServer = false});
  StartService();
  ASSERT_EQ(InitStatus, EFI_SUCCESS);
  EXPECT_EQ(Variable(), kDhcpRecord);
  Bytes Data;
  ASSERT_EQ(Get(Ip4Config2DataTypePolicy, Data), EFI_SUCCESS);
  EXPECT_EQ(Data, (Bytes{1, 0, 0, 0}));
  // Under DHCP these items hold no data of their own, which reads as EFI_NOT_FOUND rather than as
  // an empty success.
  for (auto Type : {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    EXPECT_EQ(Get(Type, Data), EFI_NOT_FOUND) << Type;
  }
  Info I = ReadInfo();
  EXPECT_EQ(I.Name, u"eth0");
  EXPECT_EQ(I.Station, "0.0.0.0");
  auto *Raw = &State()->InterfaceInfo;
  EXPECT_EQ(Raw->HwAddressSize, 6u);
  EXPECT_EQ(Raw->IfType, 1);
  EXPECT_EQ(0, memcmp(Raw->HwAddress.Addr, kNicMac.data(), 6));
}

TEST_F(Config2ItemsTest, StaticConfigurationIsAppliedAndStoredAsTheWorkedExample) {
  StartService();
  Counter PolicyEvents, ManualEvents;
  ASSERT_EQ(Config()->RegisterDataNotify(Config(), Ip4Config2DataTypePolicy, NewCounter(PolicyEvents)), EFI_SUCCESS);
  ASSERT_EQ(Config()->RegisterDataNotify(Config(), Ip4Config2DataTypeManualAddress, NewCounter(ManualEvents)),
            EFI_SUCCESS);
  // The policy has to come first: under DHCP the address and the gateway are refused with
  // EFI_WRITE_PROTECTED.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetManual({{"192.168.10.12", "255.255.255.0"}}), EFI_SUCCESS);
  ASSERT_EQ(SetList(Ip4Config2DataTypeGateway, {"192.168.10.1"}), EFI_SUCCESS);
  EXPECT_EQ(PolicyEvents.Count, 1);
  EXPECT_EQ(ManualEvents.Count, 1);
  EXPECT_EQ(Variable(), kStaticRecord);
  EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGURED);
  Info I = ReadInfo();
  EXPECT_EQ(I.Station, "192.168.10.12");
  EXPECT_EQ(I.Mask, "255.255.255.0");
  // The connected network once (the station route is the same under the
  // mask), then the default route.
  EXPECT_EQ(I.Routes, (std::vector<std::string>{"192.168.10.0/24 via 0.0.0.0", "0.0.0.0/0 via 192.168.10.1"}));
  // The size is 128 bytes for the structure and 12 for each of the two routes, 152 in all.
  EXPECT_EQ(I.Size, 128u + 2 * 12);

  // The same policy again: events, no write.
  uint64_t Before = Writes();
  EXPECT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(PolicyEvents.Count, 2);
  EXPECT_EQ(Writes(), Before);

  // The same address again leaves the interface and the configured state.
  IP4_LINK_INTERFACE *If = Service->DefaultInterface;
  // The pointer is compared because a changed address gets a new interface; an equal one must not
  // disturb the interface in use.
  EXPECT_EQ(SetManual({{"192.168.10.12", "255.255.255.0"}}), EFI_SUCCESS);
  EXPECT_EQ(Service->DefaultInterface, If);
  EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGURED);
}

TEST_F(Config2ItemsTest, ProtocolArgumentAndItemStatuses) {
  StartService();
  EFI_IP4_CONFIG2_PROTOCOL *C = Config();
  UINT32 Policy = 0;
  UINTN Size = 4;
  Counter E;
  NewCounter(E);
  // The first value past the known data types. SetData and RegisterDataNotify call it unsupported,
  // while GetData and UnregisterDataNotify answer that nothing was found.
  auto Five = EFI_IP4_CONFIG2_DATA_TYPE(5);
  EXPECT_EQ(C->SetData(nullptr, Ip4Config2DataTypePolicy, 4, &Policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C->SetData(C, Ip4Config2DataTypePolicy, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C->SetData(C, Five, 4, &Policy), EFI_UNSUPPORTED);
  EXPECT_EQ(C->GetData(C, Five, &Size, &Policy), EFI_NOT_FOUND);
  EXPECT_EQ(C->GetData(C, Ip4Config2DataTypePolicy, nullptr, &Policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C->GetData(C, Ip4Config2DataTypePolicy, &Size, nullptr), EFI_INVALID_PARAMETER);
  // Two bytes cannot hold the 4-byte policy, so the call fails and writes the needed size back
  // into Size.
  Size = 2;
  EXPECT_EQ(C->GetData(C, Ip4Config2DataTypePolicy, &Size, &Policy), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(C->RegisterDataNotify(C, Five, E.Event), EFI_UNSUPPORTED);
  EXPECT_EQ(C->RegisterDataNotify(C, Ip4Config2DataTypePolicy, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C->UnregisterDataNotify(C, Five, E.Event), EFI_NOT_FOUND);
  EXPECT_EQ(C->UnregisterDataNotify(C, Ip4Config2DataTypePolicy, E.Event), EFI_NOT_FOUND);
  EXPECT_EQ(C->RegisterDataNotify(C, Ip4Config2DataTypeGateway, E.Event), EFI_SUCCESS);
  // The same event may be registered only once per item; the second attempt is refused and the
  // first registration stays, as the successful removal shows.
  EXPECT_EQ(C->RegisterDataNotify(C, Ip4Config2DataTypeGateway, E.Event), EFI_ACCESS_DENIED);
  EXPECT_EQ(C->UnregisterDataNotify(C, Ip4Config2DataTypeGateway, E.Event), EFI_SUCCESS);

  EFI_IP4_CONFIG2_INTERFACE_INFO Info{};
  // The buffer has the full size of the structure, so the refusal comes from the item being
  // read-only.
  EXPECT_EQ(C->SetData(C, Ip4Config2DataTypeInterfaceInfo, sizeof(Info), &Info), EFI_WRITE_PROTECTED);

  // Taken before both tables, so the count at the end covers every refused call as well as the one
  // policy change between them.
  uint64_t Before = Writes();
  struct Case {
    EFI_IP4_CONFIG2_DATA_TYPE Type;
    Bytes Data;
    EFI_STATUS Expected;
  };
  // Under DHCP.
  for (const Case &K : std::vector<Case>{
           {Ip4Config2DataTypePolicy, {0, 0, 0, 0, 0}, EFI_BAD_BUFFER_SIZE},
           {Ip4Config2DataTypePolicy, {2, 0, 0, 0}, EFI_INVALID_PARAMETER},
           {Ip4Config2DataTypeManualAddress, {10, 0, 0, 5, 255, 255, 255, 0}, EFI_WRITE_PROTECTED},
           {Ip4Config2DataTypeManualAddress, {10, 0, 0, 5}, EFI_BAD_BUFFER_SIZE},
           {Ip4Config2DataTypeGateway, {10, 0, 0, 1}, EFI_WRITE_PROTECTED},
           {Ip4Config2DataTypeDnsServer, {10, 0, 0, 1}, EFI_WRITE_PROTECTED},
       }) {
    // SetData takes a pointer to non-const data, hence the copy of the const case. The four-byte
    // manual address shows that the size is judged before the policy: it gets EFI_BAD_BUFFER_SIZE
    // even under DHCP, where a well-sized one is write-protected.
    Bytes D = K.Data;
    EXPECT_EQ(C->SetData(C, K.Type, D.size(), D.data()), K.Expected) << K.Type << " size " << D.size();
  }
  // Under the static policy the lists are no longer write-protected, so the next cases reach the
  // checks on their content: a size that is no multiple of 4, unusable addresses, and the same
  // gateway twice.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  for (const Case &K : std::vector<Case>{
           {Ip4Config2DataTypeGateway, {10, 0, 0, 1, 10}, EFI_BAD_BUFFER_SIZE},
           {Ip4Config2DataTypeGateway, {0, 0, 0, 0}, EFI_INVALID_PARAMETER},
           {Ip4Config2DataTypeGateway, {224, 0, 0, 1}, EFI_INVALID_PARAMETER},
           {Ip4Config2DataTypeGateway, {192, 168, 1, 255}, EFI_INVALID_PARAMETER},
           {Ip4Config2DataTypeGateway, {10, 0, 0, 1, 10, 0, 0, 1}, EFI_INVALID_PARAMETER},
           {Ip4Config2DataTypeDnsServer, {240, 0, 0, 1}, EFI_INVALID_PARAMETER},
           {Ip4Config2DataTypeDnsServer, {}, EFI_BAD_BUFFER_SIZE},
       }) {
    Bytes D = K.Data;
    // An empty vector may return a null pointer, which would be refused as a null argument.
    // Reserving a byte gives a real pointer, so the empty list is judged by its size.
    D.reserve(1);
    EXPECT_EQ(C->SetData(C, K.Type, D.size(), D.data()), K.Expected) << K.Type << " size " << D.size();
  }
  EXPECT_EQ(Writes(), Before + 1) << "only the policy change is stored";
}

TEST_F(Config2ItemsTest, DnsListChangesAreStoredOnlyWhenNew) {
  StartService();
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"10.0.0.2", "10.0.0.3"}), EFI_SUCCESS);
  uint64_t Before = Writes();
  Counter Dns;
  ASSERT_EQ(Config()->RegisterDataNotify(Config(), Ip4Config2DataTypeDnsServer, NewCounter(Dns)), EFI_SUCCESS);
  EXPECT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"10.0.0.3", "10.0.0.2"}), EFI_SUCCESS);
  EXPECT_EQ(Writes(), Before);
  EXPECT_EQ(Dns.Count, 1);
  Bytes Data;
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, Data), EFI_SUCCESS);
  EXPECT_EQ(Addresses(Data), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  // A third server makes the list differ, so it is stored whole and in the order given here.
  EXPECT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"10.0.0.3", "10.0.0.2", "10.0.0.4"}), EFI_SUCCESS);
  EXPECT_EQ(Writes(), Before + 1);
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, Data), EFI_SUCCESS);
  EXPECT_EQ(Addresses(Data), (std::vector<std::string>{"10.0.0.3", "10.0.0.2", "10.0.0.4"}));
}

TEST_F(Config2ItemsTest, ManualAddressesAndGatewaysOnTheRouteTable) {
  StartService();
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetManual({{"10.1.0.5", "255.255.0.0"}}), EFI_SUCCESS);
  ASSERT_EQ(SetList(Ip4Config2DataTypeGateway, {"10.1.0.1", "10.1.0.2"}), EFI_SUCCESS);
  EXPECT_EQ(ReadInfo().Routes.size(), 3u);

  // Two entries: both stored, the first applied. The new interface's table
  // has lost the gateways' routes while the item keeps them.
  ASSERT_EQ(SetManual({{"10.2.0.5", "255.255.255.0"}, {"10.3.0.5", "255.255.255.0"}}), EFI_SUCCESS);
  Bytes Data;
  ASSERT_EQ(Get(Ip4Config2DataTypeManualAddress, Data), EFI_SUCCESS);
  // Each entry is a 4-byte address and a 4-byte mask, so two entries take 16 bytes.
  EXPECT_EQ(Data.size(), 16u);
  Info I = ReadInfo();
  EXPECT_EQ(I.Station, "10.2.0.5");
  EXPECT_EQ(I.Routes, (std::vector<std::string>{"10.2.0.0/24 via 0.0.0.0"}));
  ASSERT_EQ(Get(Ip4Config2DataTypeGateway, Data), EFI_SUCCESS);
  EXPECT_EQ(Addresses(Data), (std::vector<std::string>{"10.1.0.1", "10.1.0.2"}));

  // Reading the information: size 0 asks for 128 + 12 per route.
  UINTN Size = 0;
  EXPECT_EQ(Config()->GetData(Config(), Ip4Config2DataTypeInterfaceInfo, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 128u + 12);
  // Room for the structure but not for its one route: 140 bytes are needed, so 128 is still too
  // small.
  Size = 128;
  Bytes Small(128);
  EXPECT_EQ(Config()->GetData(Config(), Ip4Config2DataTypeInterfaceInfo, &Size, Small.data()), EFI_BUFFER_TOO_SMALL);

  // Back to DHCP: the three items go and each one's events are signalled.
  Counter M, G, D;
  // Registered only now, so the counts show the change of policy alone. No DNS list was set in
  // this test, yet its event is signalled too.
  Config()->RegisterDataNotify(Config(), Ip4Config2DataTypeManualAddress, NewCounter(M));
  Config()->RegisterDataNotify(Config(), Ip4Config2DataTypeGateway, NewCounter(G));
  Config()->RegisterDataNotify(Config(), Ip4Config2DataTypeDnsServer, NewCounter(D));
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(M.Count, 1);
  EXPECT_EQ(G.Count, 1);
  EXPECT_EQ(D.Count, 1);
  for (auto Type : {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    EXPECT_EQ(Get(Type, Data), EFI_NOT_FOUND) << Type;
  }
  EXPECT_EQ(Variable(), kDhcpRecord);
}

TEST_F(Config2ItemsTest, ManualAddressTheInterfaceCannotTakeStaysNotReady) {
  StartPlatform({.WithServer = false});
  StartService();
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  uint64_t Before = Writes();
  // The copy of the data is made; the new interface is not.
  P->FailAllocation(2);
  // Success means the request was accepted, not that the address is in force. The item then reads
  // as EFI_NOT_READY and refuses another address until the policy is changed.
  EXPECT_EQ(SetManual({{"192.168.10.12", "255.255.255.0"}}), EFI_SUCCESS);
  P->ClearFaults();
  Bytes Data;
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress, Data), EFI_NOT_READY);
  EXPECT_EQ(SetManual({{"192.168.10.13", "255.255.255.0"}}), EFI_ACCESS_DENIED);
  // Only the policy entry, with value 0 for static. The sum is one less than in kDhcpRecord, 0x16,
  // so the checksum is one more, 0xFFE9.
  EXPECT_EQ(Variable(), (std::optional<Bytes>(Bytes{0xe9, 0xff, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00,
                                                    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})))
      << "the address in the making is not stored";
  // Before already includes the static policy, so the extra write came from SetManual: the record
  // was written again without the address.
  EXPECT_EQ(Writes(), Before + 1);
  EXPECT_EQ(ReadInfo().Station, "0.0.0.0");
  // Back to DHCP clears it; static again takes a new address.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress, Data), EFI_NOT_FOUND);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(SetManual({{"192.168.10.13", "255.255.255.0"}}), EFI_SUCCESS);
  EXPECT_EQ(ReadInfo().Station, "192.168.10.13");
}

TEST_F(Config2ItemsTest, InterfaceNamesTakeTheSmallestFreeIndex) {
  StartPlatform({.WithServer = false});
  // Other instances of the driver, as far as the index choice sees them.
  std::vector<IP4_CONFIG2_STATE> Others(11);
  auto Take = [&](std::vector<int> Indexes) {
    for (int N : Indexes) {
      Others[N].InterfaceIndex = UINT16(N);
      InsertTailList(Config2Instances(), &Others[N].InstanceLink);
    }
  };
  // This empties the whole list, the service's own entry included, so it runs only after
  // StopService. The last call also keeps the list from pointing into Others once the test
  // returns.
  auto Drop = [&] {
    while (!IsListEmpty(Config2Instances())) RemoveEntryList(Config2Instances()->ForwardLink);
  };
  Take({0, 2});
  StartService();
  // Indexes 0 and 2 are taken, so the gap at 1 is used rather than the next number after the
  // highest.
  EXPECT_EQ(ReadInfo().Name, u"eth1");
  StopService();
  Drop();
  Take({0, 1, 2});
  StartService();
  EXPECT_EQ(ReadInfo().Name, u"eth3");
  StopService();
  Drop();
  Take({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  StartService();
  // The index becomes a single character counted from '0', and ten places after '0' comes ':'.
  EXPECT_EQ(ReadInfo().Name, u"eth:");
  StopService();
  Drop();
}

// ---- The stored record read back ----

TEST_F(Config2ItemsTest, StoredStaticRecordIsReplayedBeforeAnyDhcp) {
  StartPlatform();
  WriteVariable(kStaticRecord);
  StartService();
  ASSERT_EQ(InitStatus, EFI_SUCCESS);
  EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGURED);
  EXPECT_EQ(ReadInfo().Station, "192.168.10.12");
  EXPECT_EQ(ReadInfo().Routes.back(), "0.0.0.0/0 via 192.168.10.1");
  // With the static policy replayed, asking for DHCP succeeds without doing anything: no DHCP
  // child is created and the server hears nothing.
  EXPECT_EQ(Config2BeginDhcp(State()), EFI_SUCCESS);
  EXPECT_EQ(State()->Dhcp4ChildHandle, nullptr);
  P->Advance(3000);
  EXPECT_TRUE(Server->Received().empty());
}

TEST_F(Config2ItemsTest, DamagedRecordsFallBackToDhcp) {
  StartPlatform({.WithServer = false});
  // One byte changed: deleted, the default written again.
  Bytes Bad = kStaticRecord;
  Bad[45] ^= 1;
  WriteVariable(Bad);
  StartService();
  EXPECT_EQ(InitStatus, EFI_SUCCESS);
  EXPECT_EQ(Variable(), kDhcpRecord);
  EXPECT_EQ(State()->Policy, Ip4Config2PolicyDhcp);
  StopService();

  // Too short to hold a header.
  WriteVariable(Bytes{0xFF});
  StartService();
  EXPECT_EQ(Variable(), kDhcpRecord);
  StopService();
}

TEST_F(Config2ItemsTest, ForeignEntriesAreSkippedWithinTheRecord) {
  StartPlatform({.WithServer = false});
  // Entries: policy of size 8 (skipped), an unknown type, data beyond the
  // record, a DNS list that fits, and a count claiming more entries than
  // the record holds.
  Bytes R(4 + 12 * 4 + 8 + 4, 0);
  size_t Data = 4 + 12 * 4;
  PutEntry(R, 0, uint16_t(Data), 8, 1);
  PutEntry(R, 1, uint16_t(Data), 4, 9);
  // Offset 62 plus size 4 ends at 66, two bytes past the end of the 64-byte record.
  PutEntry(R, 2, uint16_t(R.size() - 2), 4, 3);  // also: a gateway entry of 6 bytes would be skipped
  PutEntry(R, 3, uint16_t(Data + 8), 4, 4);
  // The count becomes 0x7FFF, far more than the five 12-byte entries that could fit after the
  // header, so the reader has to stop at the end of the record.
  R[2] = 0xFF;
  R[3] = 0x7F;
  R[Data + 0] = 0;  // policy bytes: static, padded to 8
  R[Data + 8] = 10;
  R[Data + 9] = 0;
  R[Data + 10] = 0;
  R[Data + 11] = 7;
  // Sealed last, after all bytes are set; otherwise the record would be rejected for its checksum
  // and the entries never looked at.
  WriteVariable(Seal(R));
  StartService();
  ASSERT_EQ(InitStatus, EFI_SUCCESS);
  EXPECT_EQ(State()->Policy, Ip4Config2PolicyDhcp);
  Bytes Out;
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway, Out), EFI_NOT_FOUND);
  // The DNS list is taken from the record although the policy stays DHCP, a state in which SetData
  // would refuse it.
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, Out), EFI_SUCCESS);
  EXPECT_EQ(Addresses(Out), (std::vector<std::string>{"10.0.0.7"}));
}

TEST_F(Config2ItemsTest, EntriesOfASizeNoHandlerTakesAreSkipped) {
  StartPlatform({.WithServer = false});
  Bytes R(4 + 12 * 2 + 6 + 4, 0);
  // The policy data are the last four bytes, left at zero, which means static. The record is 38
  // bytes long: policy data at 34, gateway data at 28.
  PutEntry(R, 0, uint16_t(R.size() - 4), 4, 1);  // static policy
  PutEntry(R, 1, uint16_t(R.size() - 10), 6, 3);  // a gateway and a half
  R[2] = 2;
  R[R.size() - 10] = 10;
  R[R.size() - 7] = 1;
  WriteVariable(Seal(R));
  StartService();
  // The policy is applied while the odd-sized gateway is dropped, so one bad entry does not cost
  // the others.
  EXPECT_EQ(State()->Policy, Ip4Config2PolicyStatic);
  Bytes Out;
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway, Out), EFI_NOT_FOUND);
}

TEST_F(Config2ItemsTest, AllocationFailuresDuringInitialisationLeaveNothingBehind) {
  StartPlatform({.WithServer = false});
  // Written once, before the loop. The final start can get the address only from this record, so
  // it also shows that the earlier failures did not replace it.
  WriteVariable(kStaticRecord);
  bool Succeeded = false;
  for (uint64_t N = 1; N < 200 && !Succeeded; N++) {
    SCOPED_TRACE(N);
    // Each round makes a later allocation fail, until N passes the last one the start makes. The
    // bound of 200 only keeps a start that never succeeds from looping for ever.
    FailAtInit = N;
    StartService();
    // A failure may cost one stored entry (skipped) or the whole start;
    // once none is hit the stored address is in force.
    Succeeded = InitStatus == EFI_SUCCESS && ReadInfo().Station == "192.168.10.12";
    StopService();
    EXPECT_TRUE(Variable().has_value());
  }
  EXPECT_TRUE(Succeeded);
  FailAtInit = 0;
}

TEST_F(Config2ItemsTest, ConfigurationSurvivesARestartOfThePlatform) {
  // The process id in the name keeps test runs in parallel apart. Any file left under that name is
  // removed first, so the platform begins without stored variables.
  std::string File = ::testing::TempDir() + "ip4config-restart-" + std::to_string(getpid()) + ".vars";
  std::remove(File.c_str());
  StartPlatform({.VariableFile = File});
  StartService();
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetManual({{"192.168.10.12", "255.255.255.0"}}), EFI_SUCCESS);
  ASSERT_EQ(SetList(Ip4Config2DataTypeGateway, {"192.168.10.1"}), EFI_SUCCESS);
  StopPlatform();

  StartPlatform({.VariableFile = File});
  // Checked before the service starts, so the bytes come from the file and not from a fresh write
  // by the driver.
  EXPECT_EQ(Variable(), kStaticRecord);
  StartService();
  EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGURED);
  Info I = ReadInfo();
  EXPECT_EQ(I.Station, "192.168.10.12");
  EXPECT_EQ(I.Routes.back(), "0.0.0.0/0 via 192.168.10.1");
  // The server is present this time, so its silence shows that the stored configuration was used
  // without trying DHCP first.
  EXPECT_TRUE(Server->Received().empty());
  StopPlatform();
  std::remove(File.c_str());
}

}  // namespace
}  // namespace config2test
