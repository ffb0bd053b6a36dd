// Setup form faults found by fuzz/ip4config (the form target).
#include <gtest/gtest.h>

#include "network/ipv4/config/Ip4Config2Nv.h"

namespace {

// A field's text is an address only as four decimal numbers, each at most
// 255, separated by single dots: a trailing dot, an empty part or a
// leading dot was taken as an address (its empty parts as 0), so a typing
// slip configured another address than the one meant.
TEST(Ip4ConfigFormRegression, AddressTextIsStrictDottedDecimal) {
  struct Case {
    const char16_t *Text;
    bool Valid;
  } Cases[] = {
      {u"1.2.3.4", true},      {u"255.255.255.255", true}, {u"010.0.0.1", true},
      {u"1.1.1.0.", false},    {u"10..0.1", false},        {u".1.2.3", false},
      {u"1.2.3", false},       {u"1.2.3.4.5", false},      {u"256.1.1.1", false},
      {u"0001.2.3.4", true},  {u"1.2.3.4 ", false},       {u"", false},
      {u"...", false},
  };
  for (const Case &C : Cases) {
    EFI_IPv4_ADDRESS Ip = {};
    EXPECT_EQ(FormTextToIp(reinterpret_cast<const CHAR16 *>(C.Text), &Ip) == EFI_SUCCESS, C.Valid)
        << std::u16string(C.Text).size() << " chars";
  }
}

}  // namespace
