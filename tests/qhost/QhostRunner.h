// Runs quorlin-host as a child process (optionally inside a network
// namespace) and reads its output: Run waits for the end, Start/WaitFor
// follow a long-running one line by line.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace qhost_test {

struct RunResult {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

class Runner {
 public:
  ~Runner();
  // Starts quorlin-host with Args (in namespace Ns when not empty).
  bool Start(const std::vector<std::string> &Args, const std::string &Ns = "");
  // Waits for Text on stdout; false after Ms milliseconds or at the end.
  bool WaitFor(const std::string &Text, int Ms);
  // Ends the process (SIGTERM first when Terminate) and returns its exit code.
  int Finish(bool Terminate, int Ms = 20000);
  const std::string &Stdout() const { return Out; }
  std::string Stderr() const;

 private:
  bool ReadSome(int Ms);
  pid_t Pid = -1;
  int Fd = -1;
  std::string Out;
  std::string ErrPath;
};

// Runs to the end (killed after Ms).
RunResult RunHost(const std::vector<std::string> &Args, int Ms = 20000);

// A shell command's exit code (output dropped), and its output.
int Sh(const std::string &Command);
std::string Output(const std::string &Command, int *ExitCode = nullptr);
std::string ReadFile(const std::string &Path);
// A fresh path under /tmp for this test process.
std::string TempPath(const std::string &Name);

}  // namespace qhost_test
