#include "tests/netboot/NetbootFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

void NetbootTest::SetUp() {
  BootFilesTest::SetUp();
  host::InstallDevicePathFromText(P);
}

std::vector<uint8_t> ReadHostFile(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

int RunCommand(const std::string &Command) {
  int Status = std::system(Command.c_str());
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

namespace {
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
}  // namespace

TftpServer::TftpServer(const std::filesystem::path &Dir, const std::vector<std::string> &Extra) {
  const char *Binary = "/usr/sbin/in.tftpd";
  if (access(Binary, X_OK) != 0) {
    Why = "in.tftpd is not installed (apt-get install tftpd-hpa)";
    return;
  }
  ServerPort = FreeUdpPort();
  std::string Address = "127.0.0.1:" + std::to_string(ServerPort);
  std::vector<std::string> Args = {Binary, "-L", "-s", Dir.string(), "-a", Address};
  if (geteuid() == 0) Args.insert(Args.end(), {"-u", "root"});
  Args.insert(Args.end(), Extra.begin(), Extra.end());
  pid_t Child = fork();
  if (Child == 0) {
    std::vector<char *> Argv;
    for (auto &A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    execv(Binary, Argv.data());
    _exit(127);
  }
  if (Child < 0) {
    Why = "cannot fork in.tftpd";
    return;
  }
  // Wait until the server holds its port (binding it ourselves fails).
  for (int I = 0; I < 100; I++) {
    int Status = 0;
    if (waitpid(Child, &Status, WNOHANG) == Child) {
      Why = "in.tftpd exited at start";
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
      Pid = Child;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(Child, SIGTERM);
  waitpid(Child, nullptr, 0);
  Why = "in.tftpd did not take its port";
}

TftpServer::~TftpServer() {
  if (Pid > 0) {
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
  }
}
