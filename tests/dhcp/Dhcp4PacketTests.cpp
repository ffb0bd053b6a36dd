// Parse and Build on hand-made packets: options within their lengths, pad
// and end handling, overloaded file and server name fields, and malformed
// lists that must be refused without reading past the packet.
#include <algorithm>
#include <cstring>
#include <memory>

#include "tests/dhcp/DhcpFixture.h"

namespace dhcptest {
namespace {

// A packet whose buffer ends exactly where its message ends, so that a
// read past the end is caught by the sanitizers.
struct PacketBuffer {
  // The heap block stays put when the struct is moved, so Packet remains valid after MakePacket
  // returns. Packet, and the option pointers Parse hands out, are good only while Bytes lives.
  std::unique_ptr<uint8_t[]> Bytes;
  EFI_DHCP4_PACKET *Packet = nullptr;
};

// Offsets are those of the DHCP message: server name at 44 (64 bytes), file at 108 (128 bytes),
// cookie at 236, options from 240. Nothing checks the sizes, so callers must keep ServerName and
// File within their fields. No end option is added; a case that wants one lists 255 itself.
PacketBuffer MakePacket(const std::vector<uint8_t> &Options, const std::vector<uint8_t> &File = {},
                        const std::vector<uint8_t> &ServerName = {}) {
  size_t Length = 240 + Options.size();
  PacketBuffer B;
  // The 8 extra bytes hold Size and Length, which stand before the message. Three option bytes
  // give Length 243 and Size 251.
  B.Bytes = std::make_unique<uint8_t[]>(8 + Length);
  // Zero is the pad option, so a field left unset reads as an empty list when an overload option
  // points to it.
  std::memset(B.Bytes.get(), 0, 8 + Length);
  B.Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(B.Bytes.get());
  B.Packet->Size = UINT32(8 + Length);
  B.Packet->Length = UINT32(Length);
  uint8_t *M = B.Bytes.get() + 8;
  // Op code 2 marks a reply from a server.
  M[0] = 2;
  std::copy(ServerName.begin(), ServerName.end(), M + 44);
  std::copy(File.begin(), File.end(), M + 108);
  const uint8_t Magic[] = {0x63, 0x82, 0x53, 0x63};
  std::memcpy(M + 236, Magic, 4);
  std::copy(Options.begin(), Options.end(), M + 240);
  return B;
}

class PacketTest : public DhcpTest {
 protected:
  void SetUp() override {
    DhcpTest::SetUp();
    // Parse and Build work on packets in memory, so no server is started and the child is never
    // configured.
    StartAll({}, false);
    Dhcp4 = NewChild();
    ASSERT_NE(Dhcp4, nullptr);
  }
  // Codes of the options Parse hands out, or the error.
  EFI_STATUS ParseCodes(EFI_DHCP4_PACKET *Packet, std::vector<uint8_t> *Codes) {
    // The first call passes no list and only asks for the count. Success is then right only for a
    // packet without options; success with a count becomes an error no case expects.
    UINT32 Count = 0;
    EFI_STATUS Status = Dhcp4->Parse(Dhcp4, Packet, &Count, nullptr);
    if (Status == EFI_SUCCESS) {
      return Count == 0 ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
    }
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count);
    // A list one entry short must be refused and the needed count written back: with three options
    // Small goes in as 2 and must come out as 3.
    UINT32 Small = Count - 1;
    if (Dhcp4->Parse(Dhcp4, Packet, &Small, List.data()) != EFI_BUFFER_TOO_SMALL || Small != Count) {
      return EFI_PROTOCOL_ERROR;
    }
    Status = Dhcp4->Parse(Dhcp4, Packet, &Count, List.data());
    for (auto *O : List) Codes->push_back(O->OpCode);
    return Status;
  }
  EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
};

TEST_F(PacketTest, ParseTable) {
  // Codes lists the expected options in order, the file field's before the server name's. In the
  // case one past the end, option 6 claims 5 bytes where 4 remain, the smallest overrun there can
  // be.
  struct Case {
    const char *Name;
    std::vector<uint8_t> Options;
    std::vector<uint8_t> File;
    std::vector<uint8_t> ServerName;
    EFI_STATUS Status;
    std::vector<uint8_t> Codes;
  } Cases[] = {
      {"plain", {53, 1, 5, 1, 4, 255, 255, 255, 0, 255}, {}, {}, EFI_SUCCESS, {53, 1}},
      {"pads between and after", {0, 0, 53, 1, 5, 0, 3, 4, 10, 0, 0, 1, 255, 0, 0}, {}, {}, EFI_SUCCESS, {53, 3}},
      {"nothing after the end counts", {53, 1, 5, 255, 6, 200, 1}, {}, {}, EFI_SUCCESS, {53}},
      {"no end: the packet's end ends the list", {53, 1, 5, 6, 4, 10, 0, 0, 2}, {}, {}, EFI_SUCCESS, {53, 6}},
      {"empty list", {}, {}, {}, EFI_SUCCESS, {}},
      {"zero-length option", {12, 0, 53, 1, 5}, {}, {}, EFI_SUCCESS, {12, 53}},
      {"two options with one code stay two", {6, 4, 1, 1, 1, 1, 6, 4, 2, 2, 2, 2}, {}, {}, EFI_SUCCESS, {6, 6}},
      {"truncated: code without length", {53, 1, 5, 6}, {}, {}, EFI_INVALID_PARAMETER, {}},
      {"length past the end", {53, 1, 5, 6, 8, 10, 0, 0, 2}, {}, {}, EFI_INVALID_PARAMETER, {}},
      {"length one past the end", {53, 1, 5, 6, 5, 10, 0, 0, 2}, {}, {}, EFI_INVALID_PARAMETER, {}},
      {"overload into the file field", {53, 1, 5, 52, 1, 1, 255}, {15, 3, 'l', 'a', 'n', 255}, {}, EFI_SUCCESS, {53, 52, 15}},
      {"overload into both, file first", {52, 1, 3, 255}, {66, 1, 'x'}, {67, 1, 'y'}, EFI_SUCCESS, {52, 66, 67}},
      {"bad overload value", {52, 1, 4, 255}, {}, {}, EFI_INVALID_PARAMETER, {}},
      {"bad overload length", {52, 2, 1, 1, 255}, {}, {}, EFI_INVALID_PARAMETER, {}},
      {"option in the file field running out of it", {52, 1, 1}, std::vector<uint8_t>{0, 0, 15, 200}, {}, EFI_INVALID_PARAMETER, {}},
      {"overload named inside an overloaded field", {52, 1, 1}, {52, 1, 2}, {}, EFI_INVALID_PARAMETER, {}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    PacketBuffer B = MakePacket(C.Options, C.File, C.ServerName);
    std::vector<uint8_t> Codes;
    EXPECT_EQ(ParseCodes(B.Packet, &Codes), C.Status);
    // On a refusal ParseCodes returns before it fills Codes, so the status is all there is to
    // compare.
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Codes, C.Codes);
    }
  }
}

TEST_F(PacketTest, ParseRefusesInconsistentPackets) {
  // Starts out valid, with Length 243 and Size 251. Each step below spoils one thing and first
  // restores what the step before it spoiled, so every refusal has a single cause.
  PacketBuffer B = MakePacket({53, 1, 5});
  UINT32 Count = 0;
  EXPECT_EQ(Dhcp4->Parse(nullptr, B.Packet, &Count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, nullptr, &Count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, B.Packet, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Length becomes 244, which needs a Size of 252.
  B.Packet->Length += 1;  // longer than its buffer
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, B.Packet, &Count, nullptr), EFI_INVALID_PARAMETER);
  // The fixed part with its cookie takes 240 bytes.
  B.Packet->Length = 239;  // shorter than the fixed part
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, B.Packet, &Count, nullptr), EFI_INVALID_PARAMETER);
  B.Packet->Length = 243;
  B.Packet->Size = 4;  // smaller than its own fields
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, B.Packet, &Count, nullptr), EFI_INVALID_PARAMETER);
  B.Packet->Size = 8 + 243;
  B.Bytes[8 + 236] = 0;  // no magic cookie
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, B.Packet, &Count, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PacketTest, BuildDeletesReplacesAndAppends) {
  PacketBuffer Seed = MakePacket({53, 1, 1, 55, 2, 1, 3, 12, 3, 'a', 'b', 'c', 255});
  UINT8 Delete[] = {12};
  // A whole option as it lies in a packet: code 55, length 3, then three bytes of data. Its code
  // is also in the seed, so it must replace that option and not stand beside it.
  UINT8 NewList[] = {55, 3, 1, 3, 6};
  UINT8 Extra[] = {60, 4, 'P', 'X', 'E', 'C'};
  EFI_DHCP4_PACKET_OPTION *Append[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(NewList),
                                       reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Extra)};
  EFI_DHCP4_PACKET *Built = nullptr;
  ASSERT_EQ(Dhcp4->Build(Dhcp4, Seed.Packet, 1, Delete, 2, Append, &Built), EFI_SUCCESS);
  ASSERT_NE(Built, nullptr);
  auto Options = this->Options(Dhcp4, Built);
  // Of the seed, 53 stays, 12 is deleted and the old 55 gives way to the new one; with 60 added
  // that makes three. Kept options come first, then the appended ones in their order.
  ASSERT_EQ(Options.size(), 3u);
  EXPECT_EQ(Options[0], (std::vector<UINT8>{53, 1, 1}));
  EXPECT_EQ(Options[1], (std::vector<UINT8>(NewList, NewList + 5)));
  EXPECT_EQ(Options[2], (std::vector<UINT8>(Extra, Extra + 6)));
  EXPECT_EQ(std::memcmp(&Built->Dhcp4.Header, &Seed.Packet->Dhcp4.Header, sizeof(EFI_DHCP4_HEADER)), 0);
  EXPECT_LE(Built->Length + 8, Built->Size);
  // The built packet belongs to the caller. The calls below must all fail, so they leave nothing
  // to free.
  Bs->FreePool(Built);

  // Refusals: a malformed seed, an end option to append, missing lists.
  PacketBuffer Bad = MakePacket({53, 1, 1, 6, 9});
  EXPECT_EQ(Dhcp4->Build(Dhcp4, Bad.Packet, 0, nullptr, 0, nullptr, &Built), EFI_INVALID_PARAMETER);
  UINT8 End[] = {255, 0};
  EFI_DHCP4_PACKET_OPTION *Ends[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(End)};
  EXPECT_EQ(Dhcp4->Build(Dhcp4, Seed.Packet, 0, nullptr, 1, Ends, &Built), EFI_INVALID_PARAMETER);
  // A count of 1 with a null list is refused, first for the deletions and then for the additions;
  // the last call has nowhere to put its result.
  EXPECT_EQ(Dhcp4->Build(Dhcp4, Seed.Packet, 1, nullptr, 0, nullptr, &Built), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp4->Build(Dhcp4, Seed.Packet, 0, nullptr, 1, nullptr, &Built), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp4->Build(Dhcp4, Seed.Packet, 0, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Random option bytes: Parse either refuses them or hands out options that
// lie wholly inside the packet.
TEST_F(PacketTest, RandomOptionBytesStayInBounds) {
  // The fixed seed gives the same packets on each run, so a failing round can be repeated.
  uint32_t Seed = 12345;
  // The shift drops the low bits, which repeat after short periods in a generator of this kind.
  auto Next = [&] { return (Seed = Seed * 1103515245u + 12345u) >> 16; };
  for (int Round = 0; Round < 2000; Round++) {
    std::vector<uint8_t> Options(Next() % 64);
    // About a quarter of the bytes are drawn from 0 to 7, which makes pads and short lengths
    // common. With evenly spread bytes most lists would soon run past the end and be refused.
    for (auto &B : Options) B = uint8_t(Next() % 4 == 0 ? Next() % 8 : Next());
    // Puts a well-formed overload option in front, with value 1 (file), 2 (server name) or 3
    // (both), so that Parse also walks the random bytes of those fields.
    if (Next() % 3 == 0 && Options.size() > 3) {
      Options[0] = 52;
      Options[1] = 1;
      Options[2] = uint8_t(1 + Next() % 3);
    }
    std::vector<uint8_t> File(128), Name(64);
    for (auto &B : File) B = uint8_t(Next());
    for (auto &B : Name) B = uint8_t(Next());
    PacketBuffer B = MakePacket(Options, File, Name);
    UINT32 Count = 0;
    EFI_STATUS Status = Dhcp4->Parse(Dhcp4, B.Packet, &Count, nullptr);
    // Success without a list means there are no options, so there is nothing to check.
    if (Status != EFI_BUFFER_TOO_SMALL) {
      EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER);
      continue;
    }
    std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count);
    ASSERT_EQ(Dhcp4->Parse(Dhcp4, B.Packet, &Count, List.data()), EFI_SUCCESS);
    const uint8_t *Begin = B.Bytes.get() + 8, *End = Begin + B.Packet->Length;
    for (auto *O : List) {
      const uint8_t *P = reinterpret_cast<const uint8_t *>(O);
      ASSERT_GE(P, Begin);
      // Code and length take two bytes before the data, so an option of Length 4 covers 6. This
      // bounds options by the message, not by their field; ParseTable covers an option that leaves
      // the file field.
      ASSERT_LE(P + 2 + O->Length, End);
    }
  }
}

}  // namespace
}  // namespace dhcptest
