// Stand-ins for the instance members the datapath calls, for tests built
// while the instance module is not part of the library: queued packets stay
// on the instance's received list where the tests read them.
#include "network/ipv4/Ip4Impl.h"

EFI_STATUS Ip4DeliverReceived(IP4_INSTANCE *IpInstance) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Ip4TransmitAge(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Context) { return EFI_SUCCESS; }
VOID EFIAPI Ip4ReleaseTxWrap(VOID *Arg) {}
