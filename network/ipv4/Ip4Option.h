// IPv4 options: validity of an option list and the per-fragment copy.
#pragma once
#include "network/ipv4/Ip4Wire.h"

// Received is TRUE for a datagram that came in, FALSE for one to be sent.
BOOLEAN Ip4OptionsValid(const UINT8 *Option, UINT32 OptionLen, BOOLEAN Received);

// Copies the options a fragment carries (all for the first fragment, only
// those with the copy flag for later ones), padded to a multiple of 4.
// With Buf null or *BufLen too small, returns EFI_BUFFER_TOO_SMALL and the
// length needed in *BufLen.
EFI_STATUS Ip4OptionsCopy(const UINT8 *Option, UINT32 OptionLen, BOOLEAN FirstFragment, UINT8 *Buf, UINT32 *BufLen);
