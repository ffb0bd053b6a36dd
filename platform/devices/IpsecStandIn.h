// An IPsec service stand-in: installs EFI_IPSEC2_PROTOCOL and, per
// direction, lets a datagram pass untouched (bypass), replaces its data
// with bytes the test chooses (handing the new fragments out with a
// recycle event), or fails. It can be disabled through DisabledFlag.
// Host C++.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/uefi/Protocol/Ipsec.h"

namespace host {

class IpsecStandIn {
 public:
  enum class Mode { Bypass, Replace, Fail };

  IpsecStandIn();
  ~IpsecStandIn();
  IpsecStandIn(const IpsecStandIn &) = delete;
  IpsecStandIn &operator=(const IpsecStandIn &) = delete;

  EFI_IPSEC2_PROTOCOL Protocol;  // first: the interface is the record
  EFI_HANDLE Handle = nullptr;

  Mode Inbound = Mode::Bypass;
  Mode Outbound = Mode::Bypass;
  EFI_STATUS FailStatus = EFI_ACCESS_DENIED;
  std::vector<uint8_t> Replacement;  // the data put in place of a replaced datagram
  bool ZeroHeaderOnReplace = false;  // inbound tunnel mode: the header is cleared
  bool ReplaceOptions = false;       // hand back ReplacementOptions as the option area too
  std::vector<uint8_t> ReplacementOptions;

  void SetDisabled(bool Disabled) { Protocol.DisabledFlag = Disabled ? 1 : 0; }

  // What ProcessExt saw, per call: direction and the data of its fragments.
  struct Call {
    EFI_IPSEC_TRAFFIC_DIR Direction;
    uint8_t Protocol;
    std::vector<uint8_t> Data;
  };
  std::vector<Call> Calls;
  // Replaced data handed out and given back through the recycle event.
  int Handed = 0;
  int Recycled = 0;

  struct Holder;
  static IpsecStandIn *From(EFI_IPSEC2_PROTOCOL *P) { return reinterpret_cast<IpsecStandIn *>(P); }

 private:
  std::vector<std::unique_ptr<Holder>> Holders;
  friend EFI_STATUS EFIAPI IpsecProcessExt(EFI_IPSEC2_PROTOCOL *, EFI_HANDLE, UINT8, VOID *, UINT8 *, VOID **, UINT32 *,
                                            EFI_IPSEC_FRAGMENT_DATA **, UINT32 *, EFI_IPSEC_TRAFFIC_DIR, EFI_EVENT *);
};

}  // namespace host
