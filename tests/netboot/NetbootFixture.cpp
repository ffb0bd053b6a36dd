/*
 * Supplies the host side of the network boot tests: platform setup, file and shell helpers, and a
 * real TFTP server run as a child process. The server's constructor picks an installed program,
 * starts it on a free loopback port and waits until it answers a probe request. Only then is Pid
 * set; on the other ways out Why holds the reason and no child is left running. The destructor
 * ends the server that Pid names.
 */
#include "tests/netboot/NetbootFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

// The base class goes first because the protocol is installed on the platform P it provides.
void NetbootTest::SetUp() {
  BootFilesTest::SetUp();
  host::InstallDevicePathFromText(P);
}

// A file that cannot be opened gives an empty vector, not an error, so callers have to check where
// that matters.
std::vector<uint8_t> ReadHostFile(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

int RunCommand(const std::string &Command) {
  int Status = std::system(Command.c_str());
  // -1 stands for a command that did not exit by itself, for example one ended by a signal, or
  // that could not be started.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

namespace {
// Binding to port 0 lets the system choose a free port, which getsockname then reports. The socket
// is closed so that the server can bind the same number.
uint16_t FreeUdpPort() {
  int Fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof(A));
  socklen_t L = sizeof(A);
  getsockname(Fd, reinterpret_cast<sockaddr *>(&A), &L);
  close(Fd);
  return ntohs(A.sin_port);
}
// True when a TFTP server on 127.0.0.1:Port answers a read request (any
// reply: the probe names a file that is not there, so an error is expected).
bool Answers(uint16_t Port) {
  int Fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (Fd < 0) return false;
  timeval Wait{0, 150 * 1000};
  setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof(Wait));
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  To.sin_port = htons(Port);
  // Opcode 1, the file name and the mode, each string ended by a zero byte. The last zero is the
  // literal's own, so the full sizeof has to be sent.
  static const char kRequest[] = "\0\x01no-such-file.probe\0octet";  // RRQ
  bool Answered = false;
  for (int Try = 0; Try < 5 && !Answered; Try++) {
    sendto(Fd, kRequest, sizeof(kRequest), 0, reinterpret_cast<sockaddr *>(&To), sizeof(To));
    char Reply[600];
    // Four bytes are the shortest sensible reply. A timeout gives -1 and leads to the next try, at
    // most five of 150 ms each.
    Answered = recv(Fd, Reply, sizeof(Reply), 0) >= 4;
  }
  close(Fd);
  return Answered;
}
}  // namespace

TftpServer::TftpServer(const std::filesystem::path &Dir, TftpServerOptions Options) {
  // Which server: the package that owns in.tftpd decides its options.
  const std::string HpaBinary = "/usr/sbin/in.tftpd", AtftpBinary = "/usr/sbin/atftpd";
  std::error_code Error;
  // in.tftpd may be a link to atftpd, so the resolved path decides, not the name.
  bool IsAtftpd = access(AtftpBinary.c_str(), X_OK) == 0 &&
                  (access(HpaBinary.c_str(), X_OK) != 0 || std::filesystem::canonical(HpaBinary, Error) == AtftpBinary);
  if (!IsAtftpd && access(HpaBinary.c_str(), X_OK) != 0) {
    Why = "no TFTP server is installed (apt-get install tftpd-hpa)";
    return;
  }
  if (IsAtftpd && Options.WithoutSize) {
    // atftpd --no-tsize still acknowledges a size request, with an empty
    // option list; a server that ignores the option needs tftpd-hpa.
    Why = "a server without the size option needs tftpd-hpa (in.tftpd here is atftpd's)";
    return;
  }
  ServerPort = FreeUdpPort();
  std::string Binary = IsAtftpd ? AtftpBinary : HpaBinary;
  std::vector<std::string> Args;
  std::string User = geteuid() == 0 ? "root" : std::to_string(geteuid());
  if (IsAtftpd) {
    if (struct passwd *Entry = getpwuid(geteuid())) User = Entry->pw_name;
    Args = {Binary, "--daemon", "--no-fork", "--port", std::to_string(ServerPort), "--bind-address", "127.0.0.1", "--user", User,
            "--logfile", "/dev/null"};
    Args.push_back(Dir.string());
  } else {
    // -L keeps the server in the foreground, so that the forked child stays the process to signal
    // and wait for.
    Args = {Binary, "-L", "-s", Dir.string(), "-a", "127.0.0.1:" + std::to_string(ServerPort)};
    if (geteuid() == 0) Args.insert(Args.end(), {"-u", "root"});
    if (Options.WithoutSize) Args.insert(Args.end(), {"-r", "tsize"});
  }
  pid_t Child = fork();
  if (Child == 0) {
    int Null = open("/dev/null", O_RDWR);
    if (Null >= 0) {
      dup2(Null, 1);
      dup2(Null, 2);
    }
    std::vector<char *> Argv;
    for (auto &A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    execv(Binary.c_str(), Argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffers copied from the test
    // process, and the parent notices the exit in its wait loop.
    _exit(127);
  }
  if (Child < 0) {
    Why = "cannot fork " + Binary;
    return;
  }
  // Waits for the child after the signal, so no zombie stays behind and the port is released.
  auto Stop = [&](const std::string &Reason) {
    kill(Child, SIGTERM);
    waitpid(Child, nullptr, 0);
    Why = Binary + " " + Reason;
  };
  // Wait until the server holds its port (binding it ourselves fails).
  for (int I = 0; I < 100; I++) {
    int Status = 0;
    // Checked before the port, because a server that has already exited would never take it.
    if (waitpid(Child, &Status, WNOHANG) == Child) {
      Why = Binary + " exited at start" + (geteuid() == 0 ? "" : " (not run as root, it cannot change to its user)");
      return;
    }
    int Fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(ServerPort);
    bool Taken = bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof(A)) != 0;
    close(Fd);
    if (Taken) {
      // Holding the port is not serving: without root in.tftpd takes it and
      // then drops every request (it cannot change to its user).
      if (Answers(ServerPort)) {
        Pid = Child;
        return;
      }
      Stop(geteuid() == 0 ? "took its port but answers no request"
                          : "answers no request when not run as root (it cannot change to its user); run the tests as root");
      return;
    }
    // 100 rounds of 20 ms give the server about two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop("did not take its port");
}

TftpServer::~TftpServer() {
  // Failed starts never store the child in Pid and have already reaped it, so it is not signalled
  // again here.
  if (Pid > 0) {
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
  }
}
