/*
 * Runs the host program as a child with its stdout on a pipe and its stderr in a temporary file,
 * so a test can follow the output while the program runs. Start comes first; WaitFor and Finish
 * then both move bytes from the pipe into one growing text, and Finish also reaps the child and
 * closes the pipe. The destructor kills a child that was not finished and deletes the stderr file.
 */
#include "tests/qhost/QhostRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/RealPeer.h"

namespace qhost_test {

namespace {
int gRuns = 0;
}

// The process id keeps parallel test processes apart, and the counter keeps repeated uses of one
// Name apart.
std::string TempPath(const std::string &Name) {
  return "/tmp/qhost-" + std::to_string(getpid()) + "-" + std::to_string(++gRuns) + "-" + Name;
}

int Sh(const std::string &Command) { return realpeer::Sh(Command); }

std::string Output(const std::string &Command, int *ExitCode) { return realpeer::Output(Command, ExitCode, true); }

std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

bool Runner::Start(const std::vector<std::string> &Args, const std::string &Ns) {
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    return false;
  }
  ErrPath = TempPath("stderr");
  Pid = fork();
  if (Pid == 0) {
    dup2(Pipe[1], 1);
    int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(Err, 2);
    close(Pipe[0]);
    std::vector<std::string> Full;
    if (!Ns.empty()) {
      Full = {"ip", "netns", "exec", Ns};
    }
    Full.push_back(QUORLIN_HOST_PATH);
    Full.insert(Full.end(), Args.begin(), Args.end());
    std::vector<char *> Argv;
    for (auto &A : Full) {
      Argv.push_back(A.data());
    }
    Argv.push_back(nullptr);
    execvp(Argv[0], Argv.data());
    // Reached only when execvp fails; _exit skips the exit handlers inherited from the test
    // process.
    _exit(127);
  }
  // The parent has to drop its copy of the write end, or read would never report the end of the
  // output.
  close(Pipe[1]);
  Fd = Pipe[0];
  return Pid > 0;
}

bool Runner::ReadSome(int Ms) {
  pollfd P = {Fd, POLLIN, 0};
  if (poll(&P, 1, Ms) <= 0) {
    return false;
  }
  char Buffer[4096];
  ssize_t N = read(Fd, Buffer, sizeof(Buffer));
  if (N <= 0) {
    return false;
  }
  Out.append(Buffer, size_t(N));
  return true;
}

bool Runner::WaitFor(const std::string &Text, int Ms) {
  auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  // Searches everything read so far, so text that arrived before this call matches at once.
  while (Out.find(Text) == std::string::npos) {
    int Left = int(std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now()).count());
    if (Left <= 0 || !ReadSome(Left)) {
      return Out.find(Text) != std::string::npos;
    }
  }
  return true;
}

int Runner::Finish(bool Terminate, int Ms) {
  if (Pid <= 0) {
    return -1;
  }
  if (Terminate) {
    kill(Pid, SIGTERM);
  }
  auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  int Status = 0;
  while (waitpid(Pid, &Status, WNOHANG) == 0) {
    // Keeps emptying the pipe during the wait, because a child blocked on a full pipe would never
    // exit.
    ReadSome(10);
    if (std::chrono::steady_clock::now() > End) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      break;
    }
  }
  while (ReadSome(10)) {
  }
  close(Fd);
  Fd = -1;
  Pid = -1;
  // A child ended by a signal gives -1, which includes one killed at the deadline.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string Runner::Stderr() const { return ReadFile(ErrPath); }

Runner::~Runner() {
  if (Pid > 0) {
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
  if (Fd >= 0) {
    close(Fd);
  }
  if (!ErrPath.empty()) {
    unlink(ErrPath.c_str());
  }
}

RunResult RunHost(const std::vector<std::string> &Args, int Ms) {
  Runner R;
  RunResult Result;
  if (!R.Start(Args)) {
    return Result;
  }
  Result.Exit = R.Finish(false, Ms);
  Result.Out = R.Stdout();
  Result.Err = R.Stderr();
  return Result;
}

}  // namespace qhost_test
