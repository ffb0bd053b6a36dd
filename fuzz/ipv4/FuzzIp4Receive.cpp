// Received IPv4 datagrams from outside: each input is a short sequence of
// frames handed to the datapath's receive entry over the link stand-in,
// with one instance that accepts every protocol and the service's own ICMP
// and IGMP handling. Fragments of one datagram come from one input, so the
// reassembly table sees overlapping, repeated, short and over-long pieces.
// A plain datagram must reach the instance whole. After each input the
// service is torn down and no pool memory may remain.
//
// Input: a sequence of records
//   [control][length high][length low][length bytes of datagram]
// control bit 0: complete the header: version 4, total length, destination
//                the local address, correct checksum (so that the checks
//                further in are reached)
//         bit 1: delivered as link broadcast
//         bit 2: one second of aging (reassembly and IGMP timers) after it
//         bit 3: (with bit 0) source is the peer 10.0.0.9
//         bit 4: (with bit 0) destination 224.0.0.1 instead
//         bit 5: a fragment of the input's one fragmented datagram: the
//                bytes are [offset high][offset low][data], the offset in
//                8-byte units; bit 6 sets "more fragments"; the header
//                (peer to local, UDP, one identification) is built here
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "tests/ipv4/Ip4Fixture.h"

using namespace ip4test;

namespace {

constexpr uint32_t kLocal = 0x0A000002;
constexpr uint32_t kPeer = 0x0A000009;
constexpr uint32_t kRouter = 0x0A000001;

void Complete(Bytes &D, uint8_t Control) {
  if (D.size() < 20) {
    return;
  }
  size_t HeadLen = size_t(D[0] & 0xF) * 4;
  if (HeadLen < 20 || HeadLen > D.size()) {
    HeadLen = 20;
  }
  D[0] = uint8_t(0x40 | (HeadLen / 4));
  D[2] = uint8_t(D.size() >> 8);
  D[3] = uint8_t(D.size());
  if (Control & 8) {
    D[12] = 10, D[13] = 0, D[14] = 0, D[15] = 9;
  }
  uint32_t Dst = (Control & 16) ? IP4_ALLSYSTEM_ADDRESS : kLocal;
  D[16] = uint8_t(Dst >> 24), D[17] = uint8_t(Dst >> 16), D[18] = uint8_t(Dst >> 8), D[19] = uint8_t(Dst);
  D[10] = D[11] = 0;
  uint16_t C = Checksum(D.data(), HeadLen);
  D[10] = uint8_t(C >> 8);
  D[11] = uint8_t(C);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  host::Platform *P = &fuzz::BeginInput([](host::Platform &) { DpcLibInitialize(); });
  IpSecPresent = FALSE;
  mIpSec = nullptr;

  {
    FakeMnp Mnp;
    FakeArpService Arp;
    EFI_HANDLE Controller = nullptr;
    gBS->InstallProtocolInterface(&Controller, &gEfiArpServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Arp.Binding);
    Arp.Cache[kPeer] = MacOf(9);
    Arp.Cache[kRouter] = MacOf(1);
    IP4_SERVICE_RECORD *Service = MakeService(&Mnp.Protocol, Controller, P->TestImageHandle(), kLocal, 0xFFFFFF00, kRouter);
    EFI_IP4_CONFIG_DATA Config = {};
    Config.AcceptAnyProtocol = TRUE;
    Config.AcceptIcmpErrors = TRUE;
    Config.AcceptBroadcast = TRUE;
    Config.UseDefaultAddress = TRUE;
    Config.TimeToLive = 64;
    IP4_INSTANCE *Instance = MakeInstance(Service, Config);

    size_t At = 0;
    int Frames = 0;
    while (At + 3 <= Size && Frames < 64) {
      uint8_t Control = Data[At];
      size_t Len = size_t(Data[At + 1]) << 8 | Data[At + 2];
      At += 3;
      Len = std::min(Len, Size - At);
      Bytes Datagram(Data + At, Data + At + Len);
      At += Len;
      Frames++;
      if ((Control & 0x20) && Datagram.size() >= 2) {
        IpFields F;
        F.Src = kPeer;
        F.Dst = kLocal;
        F.Id = 0x4242;
        F.Fragmentation = uint16_t(((Control & 0x40) ? IP4_HEAD_MF_MASK : 0) | ((Datagram[0] << 8 | Datagram[1]) & 0x1FFF));
        Datagram = BuildIp(F, Bytes(Datagram.begin() + 2, Datagram.end()));
      } else if (Control & 1) {
        Complete(Datagram, Control);
      }
      // A plain datagram from the peer to the local address (no options, not
      // a fragment, not ICMP or IGMP, some payload) reaches the instance
      // whole: anything else would be data lost.
      bool Plain = (Control & 0x3B) == 0x09 && Datagram.size() > 20 && (Datagram[0] & 0xF) == 5 &&
                   (Datagram[6] & 0x3F) == 0 && Datagram[7] == 0 && Datagram[9] != 1 && Datagram[9] != 2;
      DropQueued(Instance);
      if (!Mnp.Deliver(Datagram, (Control & 2) != 0)) {
        fprintf(stderr, "the receive was not posted again after frame %d\n", Frames);
        abort();
      }
      if (Plain) {
        std::vector<Bytes> Queued = QueuedPayloads(Instance);
        if (Queued.size() != 1 || Queued[0] != Bytes(Datagram.begin() + 20, Datagram.end())) {
          fprintf(stderr, "a plain datagram (frame %d) was not delivered whole (%zu queued)\n", Frames, Queued.size());
          abort();
        }
      }
      if (Control & 4) {
        Ip4AgePackets(Service);
        Ip4IgmpTick(Service);
        DpcDispatch();
      }
    }

    FreeInstance(Instance);
    FreeService(Service);
    Mnp.CompletePending(EFI_ABORTED);
    if (Mnp.Outstanding() != 0) {
      fprintf(stderr, "%d receive buffers not given back\n", Mnp.Outstanding());
      abort();
    }
    for (auto &F : Mnp.Frames) {
      gBS->CloseEvent(F->Data.RecycleEvent);
    }
    gBS->UninstallProtocolInterface(Controller, &gEfiArpServiceBindingProtocolGuid, &Arp.Binding);
  }

  fuzz::EndInput();
  return 0;
}
