// The address configuration's setup form from outside: what a user types
// into its fields and what the form browser (or any caller of the
// configuration access protocol) hands over.
//
//   mode 0: a field's text through the dotted-decimal parser: an address
//           is taken only as four decimal numbers, each at most 255,
//           separated by single dots, and it turns back
//           into text that parses to the same address; an address list
//           (DNS servers, separated by spaces) turns back into the same
//           list.
//   mode 1: the form's whole record (unterminated fields included) through
//           the field checks and into the configuration, as on submit.
//   mode 2: a configuration string through the form's RouteConfig, and a
//           request through its ExtractConfig: progress stays inside the
//           string, a result is a string that was handed out.
//
// Input (FuzzedDataProvider): the mode, then the bytes (UTF-16 text or the
// record).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/ip4config/ConfigService.h"
#include "lib/base/Alloc.h"
#include "network/ipv4/config/Ip4Config2Nv.h"
#include "platform/hii/Hii.h"

namespace {

// Whether Text is dotted decimal as described above.
bool StrictAddress(const std::u16string &Text) {
  int Parts = 0, Digits = 0, Value = 0;
  for (char16_t C : Text) {
    if (C >= u'0' && C <= u'9') {
      Value = Value * 10 + (C - u'0');
      Digits++;
      if (Value > 255) {
        return false;
      }
    } else if (C == u'.' && Digits > 0 && Parts < 3) {
      Parts++;
      Digits = Value = 0;
    } else {
      return false;
    }
  }
  return Parts == 3 && Digits > 0;
}

std::u16string Text16(const std::vector<uint8_t> &Bytes) {
  std::u16string T;
  for (size_t K = 0; K + 1 < Bytes.size(); K += 2) {
    char16_t C = char16_t(Bytes[K] | Bytes[K + 1] << 8);
    if (C == 0) {
      break;
    }
    T += C;
  }
  return T;
}

void FieldTexts(const std::u16string &Text) {
  EFI_IPv4_ADDRESS Ip = {};
  EFI_STATUS Status = FormTextToIp(reinterpret_cast<const CHAR16 *>(Text.c_str()), &Ip);
  if ((Status == EFI_SUCCESS) != StrictAddress(Text)) {
    fuzz::Fail(std::string("the address text parser ") + (Status == EFI_SUCCESS ? "took" : "refused") + " a text " +
               (StrictAddress(Text) ? "that is" : "that is not") + " dotted decimal");
  }
  if (Status == EFI_SUCCESS) {
    CHAR16 Back[IP4_CONFIG2_IP_TEXT_CHARS];
    FormIpToText(&Ip, Back);
    EFI_IPv4_ADDRESS Again = {};
    if (FormTextToIp(Back, &Again) != EFI_SUCCESS || memcmp(&Ip, &Again, 4) != 0) {
      fuzz::Fail("an address does not turn back into its text");
    }
  }
  EFI_IPv4_ADDRESS *Ips = nullptr;
  UINTN Count = 0;
  if (FormTextToIpList(reinterpret_cast<const CHAR16 *>(Text.c_str()), &Ips, &Count) == EFI_SUCCESS && Count > 0) {
    std::vector<CHAR16> Back(Count * IP4_CONFIG2_IP_TEXT_CHARS + 1, 0);
    FormIpListToText(Ips, Count, Back.data(), Back.size());
    EFI_IPv4_ADDRESS *Again = nullptr;
    UINTN AgainCount = 0;
    if (FormTextToIpList(Back.data(), &Again, &AgainCount) != EFI_SUCCESS || AgainCount != Count ||
        memcmp(Again, Ips, Count * sizeof(EFI_IPv4_ADDRESS)) != 0) {
      fuzz::Fail("an address list does not turn back into its text");
    }
    FreePool(Again);
  }
  if (Ips != nullptr) {
    FreePool(Ips);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  host::Platform *P = &fuzz::BeginInput(fuzz::ConfigPlatformSetup);
  FuzzedDataProvider In(Data, Size);
  const uint8_t Mode = In.ConsumeIntegral<uint8_t>() % 3;
  std::vector<uint8_t> Bytes = In.ConsumeRemainingBytes<uint8_t>();
  if (Mode == 0) {
    FieldTexts(Text16(Bytes));
    fuzz::EndInput();
    return 0;
  }
  {
    fuzz::ConfigService Machine(P->TestImageHandle(), 0x0A000002, 0xFFFFFF00, 0x0A000001, true);
    Machine.Start();
    IP4_CONFIG2_STATE *Instance = &Machine.Service->Config2Instance;
    // A failed check shows a message and waits for a key.
    P->QueueKeys(std::u16string(8, u'\r'));
    if (Mode == 1) {
      IP4_CONFIG2_IFR_NVDATA Record;
      memset(&Record, 0, sizeof(Record));
      if (!Bytes.empty()) {
        memcpy(&Record, Bytes.data(), std::min(Bytes.size(), sizeof(Record)));
      }
      for (auto Field : {FormFieldStationAddress, FormFieldSubnetMask, FormFieldGateway, FormFieldDnsServers}) {
        (void)FormCheckField(Field, &Record);
      }
      (void)FormIfrToConfig(&Record, Instance);
      DpcDispatch();
    } else {
      std::u16string Text = Text16(Bytes);
      EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &Instance->FormCallback.ConfigAccess;
      if (Access->RouteConfig == nullptr) {
        fuzz::Fail("the setup form was not published");
      }
      EFI_STRING Progress = nullptr;
      auto *String = reinterpret_cast<EFI_STRING>(Text.data());
      (void)Access->RouteConfig(Access, String, &Progress);
      if (Progress != nullptr && (Progress < String || Progress > String + Text.size())) {
        fuzz::Fail("RouteConfig's progress outside the string");
      }
      EFI_STRING Results = nullptr;
      Progress = nullptr;
      EFI_STATUS Status = Access->ExtractConfig(Access, String, &Progress, &Results);
      if (Progress != nullptr && (Progress < String || Progress > String + Text.size())) {
        fuzz::Fail("ExtractConfig's progress outside the string");
      }
      if (Results != nullptr) {
        if (EFI_ERROR(Status)) {
          fuzz::Fail("a failed ExtractConfig handed out results");
        }
        FreePool(Results);
      }
      DpcDispatch();
    }
  }
  fuzz::EndInput();
  return 0;
}
