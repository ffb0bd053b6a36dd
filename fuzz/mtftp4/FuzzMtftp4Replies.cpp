// Server replies from outside: an MTFTPv4 read (a fresh driver for each
// input, over the scripted UDPv4 double) is answered with arbitrary
// datagrams. The read runs to whatever end the replies lead it; then the
// child is destroyed and the driver unloaded: no pool memory may be left,
// no received datagram kept, no byte written past the caller's buffer, and
// the platform must record no misuse.
//
// Input: a sequence of records [control][length high][length low][bytes]
//   control bit 0: from another port (a stranger) instead of the server's
//           bit 1: the first two bytes become DATA and the block number the
//                  next one the read expects (so data reaches the buffer)
//           bit 2: one second passes after it (time-outs, retransmission)
//           bit 3: delivered in pieces of 7 bytes
// The read asks for blksize 512 and windowsize 4 with a 4 KiB buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/Mtftp4.h"
#include "lib/uefi/Protocol/ServiceBinding.h"
#include "platform/core/Platform.h"
#include "platform/drivers/mtftp4/Mtftp4Driver.h"
#include "tests/mtftp4/HostUdp4.h"

namespace {

constexpr const char *kTarget = "mtftp4 replies";
constexpr size_t kBuffer = 4096;
constexpr size_t kGuard = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  host::Platform *P = &fuzz::BeginInput();
  EFI_HANDLE Image = P->RegisterImage(Mtftp4DriverEntry);
  {
    mtftp4test::HostUdp4 Udp(*P, true);
    if (P->StartImage(Image) != EFI_SUCCESS) fuzz::Fail(kTarget, "driver did not start");
    P->ConnectAll();
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    gBS->HandleProtocol(Udp.Controller(), &gEfiMtftp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
    if (Sb == nullptr) fuzz::Fail(kTarget, "no MTFTPv4 service binding");
    EFI_HANDLE Child = nullptr;
    Sb->CreateChild(Sb, &Child);
    EFI_MTFTP4_PROTOCOL *M = nullptr;
    gBS->HandleProtocol(Child, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&M));
    if (M == nullptr) fuzz::Fail(kTarget, "no MTFTPv4 child");
    EFI_MTFTP4_CONFIG_DATA C = {};
    C.StationIp = {{127, 0, 0, 1}};
    C.SubnetMask = {{255, 0, 0, 0}};
    C.ServerIp = {{127, 0, 0, 1}};
    C.TryCount = 2;
    C.TimeoutValue = 1;
    M->Configure(M, &C);

    std::vector<uint8_t> Buffer(kBuffer + kGuard, 0xA5);
    char Name[] = "file", Blk[] = "blksize", BlkV[] = "512", Win[] = "windowsize", WinV[] = "4";
    EFI_MTFTP4_OPTION Options[] = {{reinterpret_cast<UINT8 *>(Blk), reinterpret_cast<UINT8 *>(BlkV)},
                                   {reinterpret_cast<UINT8 *>(Win), reinterpret_cast<UINT8 *>(WinV)}};
    EFI_MTFTP4_TOKEN Token = {};
    Token.Filename = reinterpret_cast<UINT8 *>(Name);
    Token.OptionCount = 2;
    Token.OptionList = Options;
    Token.BufferSize = kBuffer;
    Token.Buffer = Buffer.data();
    gBS->CreateEvent(0, 0, nullptr, nullptr, &Token.Event);
    M->ReadFile(M, &Token);

    uint16_t NextBlock = 1;
    size_t At = 0;
    for (int Records = 0; At + 3 <= Size && Records < 64; Records++) {
      uint8_t Control = Data[At];
      size_t Len = std::min(size_t(Data[At + 1]) << 8 | Data[At + 2], Size - At - 3);
      mtftp4test::Datagram D;
      D.Address = {127, 0, 0, 1};
      D.Port = (Control & 1) ? 4000 : 3000;
      D.Bytes.assign(Data + At + 3, Data + At + 3 + Len);
      At += 3 + Len;
      if ((Control & 2) && D.Bytes.size() >= 4) {
        D.Bytes[0] = 0, D.Bytes[1] = EFI_MTFTP4_OPCODE_DATA;
        D.Bytes[2] = uint8_t(NextBlock >> 8), D.Bytes[3] = uint8_t(NextBlock);
        NextBlock++;
      }
      Udp.FragmentSize = (Control & 8) ? 7 : 0;
      Udp.Inject(D);
      M->Poll(M);
      if (Control & 4) P->Advance(1000);
    }
    P->Advance(10);
    M->Configure(M, nullptr);
    if (Token.Status == EFI_NOT_READY) fuzz::Fail(kTarget, "a reset read left its token pending");
    for (size_t I = kBuffer; I < Buffer.size(); I++) {
      if (Buffer[I] != 0xA5) fuzz::Fail(kTarget, "a byte was written past the buffer");
    }
    if (Token.Status == EFI_SUCCESS && Token.BufferSize > kBuffer) fuzz::Fail(kTarget, "a size larger than the buffer");
    gBS->CloseEvent(Token.Event);
    if (Sb->DestroyChild(Sb, Child) != EFI_SUCCESS) fuzz::Fail(kTarget, "child not destroyed");
    if (Udp.Outstanding() != 0) fuzz::Fail(kTarget, "a received datagram was never recycled");
    // The driver goes while the UDP service it holds is still there.
    if (P->UnloadImage(Image) != EFI_SUCCESS) fuzz::Fail(kTarget, "the driver did not unload");
    if (Udp.Children() != 0) fuzz::Fail(kTarget, "a UDP child was left behind");
  }
  fuzz::EndInput();
  return 0;
}
