// TFTP packets and options on their own: option acknowledgements checked
// against what was asked, requests built, block distances across the
// 16-bit wrap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/Base.h"
#include "platform/drivers/mtftp4/Mtftp4Wire.h"

namespace {

// Builds an option acknowledgement: the opcode, then each string with a terminating zero.
// {"blksize", "512"} gives 2 + 8 + 4 = 14 bytes, and an empty list just the opcode.
std::vector<UINT8> Oack(const std::vector<std::string> &Strings) {
  std::vector<UINT8> P = {0, EFI_MTFTP4_OPCODE_OACK};
  for (const auto &S : Strings) {
    P.insert(P.end(), S.begin(), S.end());
    P.push_back(0);
  }
  return P;
}

// Present holds one bit per option; 0xF covers the four that the first case below acknowledges.
// The values are the upper limits for block size and window, while the timeout must come back
// unchanged.
MTFTP4_OPTION_VALUES AskedAll() {
  MTFTP4_OPTION_VALUES A{};
  A.Present = 0xF;
  A.BlockSize = 1468;
  A.Timeout = 4;
  A.WindowSize = 16;
  return A;
}

// Strings alternates names and values; What labels a failing case.
struct OackCase {
  const char *What;
  std::vector<std::string> Strings;
  bool Good;
};

// Each limit is tried from its wrong side: with 1468 asked, 1024 passes and 1469 fails. Block size
// 7 is below what was asked, so only the minimum of 8 can refuse it. Names match in either case,
// and a repeated option is refused even with an equal value.
TEST(Mtftp4Wire, OptionAcknowledgementChecks) {
  const OackCase Cases[] = {
      {"all agreed", {"blksize", "1468", "tsize", "123", "timeout", "4", "windowsize", "16"}, true},
      {"smaller block and window", {"BLKSIZE", "1024", "WindowSize", "8"}, true},
      {"none", {}, true},
      {"option not asked", {"multicast", "1"}, false},
      {"block below 8", {"blksize", "7"}, false},
      {"block above 65464", {"blksize", "65465"}, false},
      {"block larger than asked", {"blksize", "1469"}, false},
      {"window 0", {"windowsize", "0"}, false},
      {"window larger than asked", {"windowsize", "17"}, false},
      {"timeout changed", {"timeout", "5"}, false},
      {"tsize not a number", {"tsize", "12a"}, false},
      {"tsize empty", {"tsize", ""}, false},
      {"tsize overflows 64 bits", {"tsize", "18446744073709551616"}, false},
      {"named twice", {"blksize", "512", "blksize", "512"}, false},
  };
  for (const auto &C : Cases) {
    auto P = Oack(C.Strings);
    MTFTP4_OPTION_VALUES Asked = AskedAll(), Agreed{};
    EFI_STATUS Status = Mtftp4CheckOack(P.data(), UINT32(P.size()), &Asked, FALSE, nullptr, 0, &Agreed);
    // Only success or failure is compared here; the exact error code is checked further down and
    // in the malformed lists.
    EXPECT_EQ(Status == EFI_SUCCESS, C.Good) << C.What;
  }
  // Values land where they belong.
  auto P = Oack({"blksize", "1024", "tsize", "18446744073709551615"});
  MTFTP4_OPTION_VALUES Asked = AskedAll(), Agreed{};
  ASSERT_EQ(Mtftp4CheckOack(P.data(), UINT32(P.size()), &Asked, FALSE, nullptr, 0, &Agreed), EFI_SUCCESS);
  EXPECT_EQ(Agreed.BlockSize, 1024u);
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; the refused case in the table
  // is one more.
  EXPECT_EQ(Agreed.Tsize, ~UINT64(0));
  // An option the client itself did not ask for is bad even if known.
  Asked.Present = Bit<UINT32>(Mtftp4OptTsize);
  auto Q = Oack({"blksize", "512"});
  // Asked.BlockSize still holds 1468, so it is the cleared Present bit that decides.
  EXPECT_EQ(Mtftp4CheckOack(Q.data(), UINT32(Q.size()), &Asked, FALSE, nullptr, 0, &Agreed), EFI_PROTOCOL_ERROR);
  // A caller's own option may come back.
  char Name[] = "x-vendor", Value[] = "1";
  EFI_MTFTP4_OPTION Own = {reinterpret_cast<UINT8 *>(Name), reinterpret_cast<UINT8 *>(Value)};
  auto R = Oack({"X-Vendor", "2"});
  // The name matches without regard to case, and the value may differ from the one sent: "2" comes
  // back for "1".
  EXPECT_EQ(Mtftp4CheckOack(R.data(), UINT32(R.size()), &Asked, FALSE, &Own, 1, &Agreed), EFI_SUCCESS);
}

// Every length passed is the exact packet size, so a string without its zero has to be noticed at
// the end of the packet rather than read past it.
TEST(Mtftp4Wire, MalformedOptionLists) {
  const std::vector<std::vector<UINT8>> Bad = {
      {0, 6, 'b', 'l', 'k'},                    // name not terminated
      {0, 6, 't', 's', 'i', 'z', 'e', 0},       // name without value
      {0, 6, 't', 's', 'i', 'z', 'e', 0, '1'},  // value not terminated
      {0, 6, 0, '1', 0},                        // empty name
      {0, 3, 0, 1},                             // not an OACK
      {0},                                      // shorter than an opcode
  };
  MTFTP4_OPTION_VALUES Asked = AskedAll(), Agreed{};
  for (size_t I = 0; I < Bad.size(); I++) {
    auto P = Bad[I];
    EXPECT_EQ(Mtftp4CheckOack(P.data(), UINT32(P.size()), &Asked, FALSE, nullptr, 0, &Agreed), EFI_PROTOCOL_ERROR) << I;
  }
}

TEST(Mtftp4Wire, RequestsAndCallerOptions) {
  UINT8 Buffer[MTFTP4_MAX_REQUEST_SIZE];
  char Name[] = "dir/Image";
  char Blk[] = "blksize", BlkValue[] = "1024";
  EFI_MTFTP4_OPTION Given = {reinterpret_cast<UINT8 *>(Blk), reinterpret_cast<UINT8 *>(BlkValue)};
  MTFTP4_OPTION_VALUES Extra{};
  // blksize is given by both sides and tsize only by the client, so the request must carry each of
  // them once.
  Extra.Present = Bit<UINT32>(Mtftp4OptBlksize) | Bit<UINT32>(Mtftp4OptTsize);
  Extra.BlockSize = 1468;
  UINT32 Length = Mtftp4BuildRequest(Buffer, sizeof(Buffer), EFI_MTFTP4_OPCODE_RRQ, reinterpret_cast<UINT8 *>(Name), nullptr, &Given, 1, &Extra);
  // The caller's block size wins over the client's own.
  const char Want[] = "\0\1dir/Image\0octet\0blksize\0" "1024\0tsize\0" "0";
  // 39 bytes: 2 opcode, 10 name, 6 mode, 8 + 5 for blksize and 6 + 2 for tsize, the last zero
  // being the literal's own. A null mode becomes "octet". The literal is split after \0 where a
  // digit follows, which would otherwise join the octal escape.
  ASSERT_EQ(Length, sizeof(Want));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(Buffer), Length), std::string(Want, sizeof(Want)));
  // A name that cannot fit in one request.
  std::string Long(600, 'a');
  // A length of 0 means refusal; the name is not cut to fit.
  EXPECT_EQ(Mtftp4BuildRequest(Buffer, sizeof(Buffer), EFI_MTFTP4_OPCODE_RRQ, reinterpret_cast<const UINT8 *>(Long.c_str()), nullptr, nullptr,
                               0, nullptr),
            0u);

  MTFTP4_OPTION_VALUES Values;
  UINT32 Unknown = 0;
  // Values just outside a range are invalid, such as timeout 0 and 256. multicast is known but
  // unsupported, while a name the client does not know passes as the caller's own.
  struct {
    const char *Name, *Value;
    EFI_STATUS Status;
  } Cases[] = {{"blksize", "8", EFI_SUCCESS},        {"blksize", "7", EFI_INVALID_PARAMETER},  {"blksize", "65465", EFI_INVALID_PARAMETER},
               {"timeout", "0", EFI_INVALID_PARAMETER}, {"timeout", "256", EFI_INVALID_PARAMETER}, {"windowsize", "0", EFI_INVALID_PARAMETER},
               {"tsize", "-1", EFI_INVALID_PARAMETER},  {"multicast", "", EFI_UNSUPPORTED},         {"x-other", "v", EFI_SUCCESS}};
  for (const auto &C : Cases) {
    // Copied into strings because the option structure takes pointers to writable bytes.
    std::string N = C.Name, V = C.Value;
    EFI_MTFTP4_OPTION O = {reinterpret_cast<UINT8 *>(N.data()), reinterpret_cast<UINT8 *>(V.data())};
    EXPECT_EQ(Mtftp4ReadRequestOptions(&O, 1, &Values, &Unknown), C.Status) << C.Name << "=" << C.Value;
  }
}

// The expected result is the 16-bit difference read as signed: 0 - 65535 is 1 modulo 65536, so
// block 0 follows 65535. Distances are unambiguous up to 32767 ahead; one more reads as -32768,
// that is, behind.
TEST(Mtftp4Wire, BlockDistanceAcrossTheWrap) {
  EXPECT_EQ(Mtftp4BlockDistance(5, 5), 0);
  EXPECT_EQ(Mtftp4BlockDistance(0, 65535), 1);
  EXPECT_EQ(Mtftp4BlockDistance(65535, 0), -1);
  EXPECT_EQ(Mtftp4BlockDistance(3, 1), 2);
  EXPECT_EQ(Mtftp4BlockDistance(1, 3), -2);
  EXPECT_EQ(Mtftp4BlockDistance(UINT16(1 + 32767), 1), 32767);
  EXPECT_EQ(Mtftp4BlockDistance(UINT16(1 + 32768), 1), -32768);
}

}  // namespace
