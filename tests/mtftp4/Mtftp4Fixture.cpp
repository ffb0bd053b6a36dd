/*
 * Runs real TFTP servers as child processes and builds the driver stack that tests read through. A
 * server start picks an unused loopback port, spawns the program and probes it with a read request
 * until it answers; the resulting ServerProcess then owns both process group and folder. On the
 * driver side, StartAll has to run before children are created, and reads go through tokens that
 * point at the caller's buffer, options and log. When a log is given, two callbacks fill it during
 * the transfer and return the answers the test stored in it. TearDown also checks for leaks,
 * leftover UDP children and unrecycled datagrams.
 */
#include "tests/mtftp4/Mtftp4Fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/ServiceBinding.h"

namespace mtftp4test {

namespace {

// Fields are read bytewise because TFTP sends them high byte first. The answer comes from the log,
// so a test can choose what the driver gets back for each packet.
EFI_STATUS EFIAPI LogPacket(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token, UINT16 Length, EFI_MTFTP4_PACKET *Packet) {
  auto *Log = static_cast<ReadLog *>(Token->Context);
  auto *Bytes = reinterpret_cast<const uint8_t *>(Packet);
  uint16_t Op = uint16_t(Bytes[0] << 8 | Bytes[1]);
  if (Op == EFI_MTFTP4_OPCODE_DATA) {
    Log->DataPackets++;
    // Two bytes of opcode and two of block number come before the data: a Length of 1472 counts as
    // 1468.
    Log->LargestData = std::max<uint32_t>(Log->LargestData, Length - 4u);
  }
  if (Op == EFI_MTFTP4_OPCODE_ERROR && Length >= 4) {
    Log->ErrorCode = uint16_t(Bytes[2] << 8 | Bytes[3]);
    // The length limit keeps the scan inside the packet when the text has no terminating zero.
    Log->ErrorText.assign(reinterpret_cast<const char *>(Bytes + 4), strnlen(reinterpret_cast<const char *>(Bytes + 4), Length - 4u));
  }
  if (Log->KeepPackets) {
    Log->Packets.emplace_back(Bytes, Bytes + Length);
  }
  return Log->CheckAnswer;
}

EFI_STATUS EFIAPI LogTimeout(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token) {
  auto *Log = static_cast<ReadLog *>(Token->Context);
  Log->Timeouts++;
  return Log->TimeoutAnswer;
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back. The
// socket is closed again so that the server can bind the same number; the result is in host byte
// order.
uint16_t FreeUdpPort() {
  int Fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof(A));
  socklen_t Len = sizeof(A);
  getsockname(Fd, reinterpret_cast<sockaddr *>(&A), &Len);
  close(Fd);
  return ntohs(A.sin_port);
}

// TRUE once the server answers a read request (an ERROR for a missing
// file is an answer).
bool Answers(uint16_t Port) {
  int Fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval Tv{0, 200000};
  // Without this timeout recv would block for good while the server is not up yet. It also paces
  // the retries: 15 tries of 200 ms give a server about 3 seconds to start.
  setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof(Tv));
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  To.sin_port = htons(Port);
  const char Rrq[] = "\0\1probe-of-a-missing-file\0octet";
  bool Got = false;
  for (int Try = 0; Try < 15 && !Got; Try++) {
    // sizeof counts the literal's own final zero, which is the terminator the mode string "octet"
    // needs.
    sendto(Fd, Rrq, sizeof(Rrq), 0, reinterpret_cast<sockaddr *>(&To), sizeof(To));
    char Reply[600];
    Got = recv(Fd, Reply, sizeof(Reply), 0) > 0;
  }
  close(Fd);
  return Got;
}

// Args[0] must be a full path, since execv does not search PATH. Returns nullptr with *Why set if
// the program is missing or never answers.
std::unique_ptr<ServerProcess> Spawn(std::vector<std::string> Args, const std::string &Dir, uint16_t Port, std::string *Why) {
  if (access(Args[0].c_str(), X_OK) != 0) {
    *Why = Args[0] + " is not installed (scripts/packages.d/mtftp4.txt)";
    return nullptr;
  }
  pid_t Pid = fork();
  if (Pid == 0) {
    // Its own process group: the children it forks per transfer are
    // stopped with it.
    setpgid(0, 0);
    std::vector<char *> Argv;
    for (auto &A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    int Null = open("/dev/null", O_RDWR);
    dup2(Null, 0);
    dup2(Null, 1);
    dup2(Null, 2);
    execv(Argv[0], Argv.data());
    // Reached only if execv fails. _exit leaves without running the exit handlers and stdio
    // flushes copied from the test process; the parent notices through the probe that gets no
    // answer.
    _exit(127);
  }
  if (Pid > 0) setpgid(Pid, Pid);  // also here, so a kill right away finds the group
  // From here on S owns the process and Dir, so the early return below also stops the group and
  // deletes the folder.
  auto S = std::make_unique<ServerProcess>();
  S->Pid = Pid;
  S->Port = Port;
  S->Dir = Dir;
  if (!Answers(Port)) {
    *Why = Args[0] + " did not start on this machine (it needs root to change user and chroot)";
    return nullptr;
  }
  return S;
}

}  // namespace

ServerProcess::~ServerProcess() {
  if (Pid > 0) {
    // The negative number signals the whole process group set up in Spawn. Waiting afterwards
    // reaps the server before its folder is deleted.
    kill(-Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
  }
  if (!Dir.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(Dir, Ignored);
  }
}

// The process id and a currently free port number keep folder names of parallel test runs apart.
std::string MakeTempDir(const std::string &Tag) {
  std::string Dir = "/tmp/mtftp4-" + Tag + "-" + std::to_string(getpid()) + "-" + std::to_string(FreeUdpPort());
  std::filesystem::create_directories(Dir);
  // Set explicitly because the umask limits the mode create_directories gives, and a server that
  // changes user must still get in.
  chmod(Dir.c_str(), 0777);
  return Dir;
}

void WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  Out.close();
  // tftpd-hpa by default serves only files that everyone may read, whatever the umask of the test
  // run.
  chmod(Path.c_str(), 0666);
}

// A linear congruential generator: the same Size and Seed give the same bytes on every run. Bits
// 16 to 23 are used because the low bits of such a generator repeat after short periods.
std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  uint32_t X = Seed * 2654435761u + 1;
  for (size_t I = 0; I < Size; I++) {
    X = X * 1103515245u + 12345u;
    Bytes[I] = uint8_t(X >> 16);
  }
  return Bytes;
}

std::unique_ptr<ServerProcess> StartTftpdHpa(const std::string &Dir, const std::vector<std::string> &Extra, std::string *Why) {
  uint16_t Port = FreeUdpPort();
  // -L keeps the server in the foreground, so the forked process id stays the server's. -s makes
  // Dir its root, so tests ask for bare file names.
  std::vector<std::string> Args = {"/usr/sbin/in.tftpd", "-L", "-a", "127.0.0.1:" + std::to_string(Port), "-s", Dir};
  Args.insert(Args.end(), Extra.begin(), Extra.end());
  return Spawn(Args, Dir, Port, Why);
}

std::string AtftpdBinary() {
  std::string Binary;
  if (FILE *F = popen(MTFTP4_SOURCE_DIR "/scripts/fetch-atftpd " MTFTP4_BUILD_DIR "/tools 2>/dev/null", "r")) {
    char Line[512] = {};
    // Only the first output line counts, cut at its newline; no output leaves the path empty.
    if (fgets(Line, sizeof(Line), F) != nullptr) Binary = std::string(Line, strcspn(Line, "\n"));
    pclose(F);
  }
  return Binary;
}

std::unique_ptr<ServerProcess> StartAtftpd(const std::string &Dir, const std::vector<std::string> &Extra, std::string *Why) {
  uint16_t Port = FreeUdpPort();
  std::string Binary = AtftpdBinary();
  if (Binary.empty()) {
    *Why = "atftpd is not available (scripts/fetch-atftpd failed)";
    return nullptr;
  }
  std::vector<std::string> Args = {Binary, "--daemon", "--no-fork", "--port", std::to_string(Port),
                                   "--bind-address", "127.0.0.1", "--logfile", "/dev/null"};
  Args.insert(Args.end(), Extra.begin(), Extra.end());
  Args.push_back(Dir);
  return Spawn(Args, Dir, Port, Why);
}

Options &Options::Add(const std::string &Name, const std::string &Value) {
  Names.push_back(Name);
  Values.push_back(Value);
  return *this;
}

// Rebuilds List from the strings on each call, as a later Add may move them. Count reports the
// size of List, so it is right only after Data has run.
EFI_MTFTP4_OPTION *Options::Data() {
  List.clear();
  for (size_t I = 0; I < Names.size(); I++) {
    List.push_back({reinterpret_cast<UINT8 *>(Names[I].data()), reinterpret_cast<UINT8 *>(Values[I].data())});
  }
  return List.empty() ? nullptr : List.data();
}

void Mtftp4Test::StartAll(bool RealTime, bool Scripted) {
  host::PlatformConfig Config;
  Config.RealTime = RealTime;
  P = std::make_unique<host::Platform>(Config);
  LibInitializeTables(P->TestImageHandle(), P->SystemTable());
  Bs = P->BootServices();
  // The double must exist before ConnectAll, which needs its controller handle for the driver to
  // bind to. The protocol lookup at the end proves that it did.
  Udp = std::make_unique<HostUdp4>(*P, Scripted);
  Image = P->LoadImageFile(MTFTP4_IMAGE_PATH);
  ASSERT_NE(Image, nullptr) << P->LastImageError();
  ASSERT_EQ(P->StartImage(Image), EFI_SUCCESS);
  P->ConnectAll();
  VOID *Sb = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Udp->Controller(), &gEfiMtftp4ServiceBindingProtocolGuid, &Sb), EFI_SUCCESS);
}

void Mtftp4Test::TearDown() {
  // No platform exists when the test was skipped before StartAll.
  if (P == nullptr) return;
  for (EFI_HANDLE Child : Children) DestroyChild(Child);
  Children.clear();
  if (Image != nullptr) {
    // Unloading comes before the leak and UDP checks, so that whatever the driver frees on its way
    // out is not counted against it.
    EXPECT_EQ(P->UnloadImage(Image), EFI_SUCCESS);
    EXPECT_TRUE(P->LeakReport(Image).empty()) << ::testing::PrintToString(P->LeakReport(Image));
  }
  if (Udp != nullptr) {
    EXPECT_EQ(Udp->Children(), 0u) << "UDP children left behind";
    EXPECT_EQ(Udp->Outstanding(), 0u) << "received datagrams never recycled";
  }
  // The double holds a reference to the platform, so it has to go first.
  Udp.reset();
  for (const std::string &V : P->Violations()) ADD_FAILURE() << "violation: " << V;
  P.reset();
}

EFI_MTFTP4_PROTOCOL *Mtftp4Test::NewChild(EFI_HANDLE *Handle) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Udp->Controller(), &gEfiMtftp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
  if (Sb == nullptr) return nullptr;
  EFI_HANDLE Child = nullptr;
  if (Sb->CreateChild(Sb, &Child) != EFI_SUCCESS) return nullptr;
  // Recorded before the protocol lookup, so a child that fails that lookup is still known to
  // TearDown.
  Children.push_back(Child);
  if (Handle != nullptr) *Handle = Child;
  EFI_MTFTP4_PROTOCOL *M = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Child, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&M)), EFI_SUCCESS);
  return M;
}

EFI_STATUS Mtftp4Test::DestroyChild(EFI_HANDLE Handle) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  if (Bs->HandleProtocol(Udp->Controller(), &gEfiMtftp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = Sb->DestroyChild(Sb, Handle);
  if (Status == EFI_SUCCESS) Children.erase(std::remove(Children.begin(), Children.end(), Handle), Children.end());
  return Status;
}

EFI_STATUS Mtftp4Test::Configure(EFI_MTFTP4_PROTOCOL *M, uint16_t Port, uint16_t TryCount, uint16_t Timeout) {
  EFI_MTFTP4_CONFIG_DATA C{};
  C.UseDefaultSetting = FALSE;
  C.StationIp = {{127, 0, 0, 1}};
  C.SubnetMask = {{255, 0, 0, 0}};
  C.ServerIp = {{127, 0, 0, 1}};
  C.InitialServerPort = Port;
  C.TryCount = TryCount;
  C.TimeoutValue = Timeout;
  return M->Configure(M, &C);
}

// The token owns nothing: Buffer, Opts and Log must outlive the request. Event stays null, which
// makes ReadFile block until a test sets one.
EFI_MTFTP4_TOKEN Mtftp4Test::MakeToken(const std::string &File, std::vector<uint8_t> &Buffer, Options *Opts, ReadLog *Log) {
  Names.push_back(File);
  EFI_MTFTP4_TOKEN T{};
  T.Filename = reinterpret_cast<UINT8 *>(Names.back().data());
  T.BufferSize = Buffer.size();
  T.Buffer = Buffer.empty() ? nullptr : Buffer.data();
  if (Opts != nullptr) {
    T.OptionList = Opts->Data();
    T.OptionCount = Opts->Count();
  }
  if (Log != nullptr) {
    T.Context = Log;
    T.CheckPacket = LogPacket;
    T.TimeoutCallback = LogTimeout;
  }
  return T;
}

EFI_STATUS Mtftp4Test::Read(EFI_MTFTP4_PROTOCOL *M, const std::string &File, std::vector<uint8_t> &Buffer, Options *Opts, ReadLog *Log,
                            uint64_t *Size) {
  EFI_MTFTP4_TOKEN T = MakeToken(File, Buffer, Opts, Log);
  EFI_STATUS Status = M->ReadFile(M, &T);
  // Taken on failure too: with EFI_BUFFER_TOO_SMALL the driver reports the size needed here, while
  // Buffer keeps its length.
  if (Size != nullptr) *Size = T.BufferSize;
  if (Status == EFI_SUCCESS) Buffer.resize(T.BufferSize);
  return Status;
}

}  // namespace mtftp4test
