/*
 * Builds network peers for tests by running the system's own tools through the shell and judging
 * them by exit code. A Namespace is created first, then interfaces are made in it or moved into
 * it, and then servers are started inside it by its name. The objects remember what they made so
 * that their destructors can remove it, and setup steps that fail leave a sentence in Why.
 */
#include "tests/support/RealPeer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace realpeer {

namespace {
std::string ReadText(const std::string &Path) {
  std::ifstream In(Path);
  return std::string(std::istreambuf_iterator<char>(In), {});
}
}  // namespace

int Sh(const std::string &Command) {
  int Status = std::system((Command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string Output(const std::string &Command, int *ExitCode, bool WithErrors) {
  std::string Text;
  FILE *Pipe = popen((Command + (WithErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (Pipe == nullptr) {
    if (ExitCode != nullptr) *ExitCode = -1;
    return Text;
  }
  char Buffer[512];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) Text.append(Buffer, N);
  int Status = pclose(Pipe);
  if (ExitCode != nullptr) *ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Text;
}

std::string Missing(std::initializer_list<const char *> Tools, bool NeedsTun) {
  if (geteuid() != 0) return "needs root for network namespaces";
  if (Sh("command -v ip") != 0) return "the ip tool (iproute2) is not installed";
  if (NeedsTun && access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  // A tool may also be given as a path, such as /usr/sbin/in.tftpd; command -v accepts both.
  for (const char *Tool : Tools)
    if (Sh(std::string("command -v ") + Tool) != 0) return std::string(Tool) + " is not installed (scripts/install-deps installs it)";
  return "";
}

// The remainder has at most five digits, so a prefix of 9 gives 14 characters, within the 15 that
// Linux allows an interface name. Process 1234567 adds 34567.
std::string UniqueName(const std::string &Prefix) { return Prefix + std::to_string(getpid() % 100000); }

Namespace::~Namespace() { Remove(); }

bool Namespace::Create(const std::string &Prefix, std::string &Why) {
  std::string Name = UniqueName(Prefix);
  if (Sh("ip netns add " + Name) != 0) {
    Why = "cannot create a network namespace here";
    return false;
  }
  // Set only after the add has worked, so a failed Create on a new object leaves nothing for
  // Remove to delete.
  Ns = Name;
  Run("ip link set lo up");
  return true;
}

void Namespace::Remove() {
  if (!Ns.empty()) Sh("ip netns del " + Ns);
  Ns.clear();
}

int Namespace::Run(const std::string &Command) const { return Sh("ip netns exec " + Ns + " " + Command); }

std::string Namespace::Output(const std::string &Command, int *ExitCode, bool WithErrors) const {
  return realpeer::Output("ip netns exec " + Ns + " " + Command, ExitCode, WithErrors);
}

bool Namespace::Adopt(const std::string &Interface, const std::string &Cidr, std::string &Why, const std::string &LinkOptions) {
  // The move has to come first: Linux drops an interface's addresses when it changes namespace,
  // and the later commands run inside, where it must already be.
  if (Sh("ip link set " + Interface + " netns " + Ns) != 0 || Run("ip addr add " + Cidr + " dev " + Interface) != 0 ||
      Run("ip link set " + Interface + " " + (LinkOptions.empty() ? "" : LinkOptions + " ") + "up") != 0) {
    Why = "cannot move " + Interface + " into the namespace with " + Cidr;
    return false;
  }
  return true;
}

bool Namespace::AddTap(const std::string &Tap, const std::string &Cidr, std::string &Why) {
  if (Run("ip tuntap add dev " + Tap + " mode tap") != 0) {
    Why = "cannot create a TAP device in the namespace";
    return false;
  }
  if (Run("ip addr add " + Cidr + " dev " + Tap) != 0 || Run("ip link set " + Tap + " up") != 0) {
    Why = "cannot configure the TAP device " + Tap;
    return false;
  }
  return true;
}

bool Namespace::WaitForUdp(unsigned Port, int Milliseconds) const {
  // The colon and the blank around the port keep 69 from matching 690 or 1069.
  std::string Check = "sh -c 'ss -uln | grep -q \":" + std::to_string(Port) + " \"'";
  // Looks once before the first sleep and once more at or past the limit: 250 ms gives checks at
  // 0, 100, 200 and 300. The time the checks themselves take is not counted.
  for (int Waited = 0;; Waited += 100) {
    if (Run(Check) == 0) return true;
    if (Waited >= Milliseconds) return false;
    usleep(100000);
  }
}

std::shared_ptr<host::TapLink> TapInto(Namespace &Ns, const std::string &Tap, const std::string &Cidr, std::string &Why) {
  std::string Error;
  auto Link = host::TapLink::Open(Tap, &Error);
  if (!Link) {
    Why = "no TAP device: " + Error;
    return nullptr;
  }
  if (!Ns.Adopt(Tap, Cidr, Why)) return nullptr;
  return Link;
}

VethPair::~VethPair() {
  if (!HostEnd.empty()) Sh("ip link del " + HostEnd);
}

bool VethPair::Create(Namespace &Ns, const std::string &Host, const std::string &Peer, const std::string &Cidr, std::string &Why) {
  if (Sh("ip link add " + Host + " type veth peer name " + Peer) != 0) {
    Why = "cannot create a veth pair here";
    return false;
  }
  // Recorded before the steps that can still fail, so the destructor deletes the pair then too.
  // Deleting one end of a veth pair removes both.
  HostEnd = Host;
  if (!Ns.Adopt(Peer, Cidr, Why)) return false;
  if (Sh("ip link set " + Host + " up") != 0) {
    Why = "cannot bring " + Host + " up";
    return false;
  }
  return true;
}

Process::~Process() { Stop(); }

bool Process::Start(const Namespace &Ns, const std::string &Name, const std::string &Command, std::string &Why) {
  Stop();
  LogFile = "/tmp/" + Ns.Name() + "-" + Name + ".log";
  // exec replaces the shell, so Pid and the exit status are those of the command and not of a
  // shell waiting for it.
  std::string Line = "exec ip netns exec " + Ns.Name() + " " + Command + " >" + LogFile + " 2>&1";
  Pid = fork();
  if (Pid < 0) {
    Why = "cannot fork for " + Name;
    return false;
  }
  if (Pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", Line.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  setpgid(Pid, Pid);  // also here, so that Stop reaches the group even before the child ran
  Ended = false;
  return true;
}

bool Process::Exited(int *ExitCode) {
  if (Pid <= 0) return false;
  int Status = 0;
  // A child can be reaped only once, so the first success is kept in Ended and Code. Later calls
  // answer from there, and Stop then neither signals nor waits.
  if (!Ended) {
    if (waitpid(Pid, &Status, WNOHANG) != Pid) return false;
    Ended = true;
    Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }
  if (ExitCode != nullptr) *ExitCode = Code;
  return true;
}

// Also deletes the log, so Log has to be read before this call; afterwards it gives an empty text.
void Process::Stop() {
  if (Pid <= 0) return;
  if (!Ended) {
    // A program that ignores the request is killed after two seconds.
    kill(-Pid, SIGTERM);
    bool Gone = false;
    // 200 rounds of 10 ms make the two seconds. A waitpid that returns Pid has reaped the child as
    // well, so another wait is needed only after SIGKILL.
    for (int I = 0; I < 200 && !(Gone = waitpid(Pid, nullptr, WNOHANG) == Pid); I++) usleep(10000);
    if (!Gone) {
      kill(-Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }
  Pid = -1;
  Ended = false;
  std::remove(LogFile.c_str());
}

std::string Process::Log() const { return ReadText(LogFile); }

Dnsmasq::~Dnsmasq() { Stop(); }

bool Dnsmasq::Start(const Namespace &Ns, const DnsmasqOptions &O, std::string &Why) {
  if (Sh("command -v dnsmasq") != 0) {
    Why = "dnsmasq is not installed (package dnsmasq-base)";
    return false;
  }
  LeaseFile = "/tmp/" + Ns.Name() + "-" + O.Interface + ".leases";
  // --port=0 turns DNS off and leaves DHCP, and /dev/null as the configuration keeps the machine's
  // own settings out. DHCP options 3 and 6 are the router and the DNS servers, passed only when
  // they are set.
  std::string Command =
      std::string("dnsmasq --keep-in-foreground --no-daemon --port=0 --conf-file=/dev/null --no-resolv --no-hosts --no-ping ") +
      (O.BindDynamic ? "--bind-dynamic" : "--bind-interfaces") + " --interface=" + O.Interface + " --dhcp-range=" + O.RangeFirst + "," +
      O.RangeLast + "," + O.Mask + "," + std::to_string(O.LeaseSeconds) + (O.Router.empty() ? "" : " --dhcp-option=3," + O.Router) +
      (O.Dns.empty() ? "" : " --dhcp-option=6," + O.Dns) + " --dhcp-leasefile=" + LeaseFile + " --pid-file=";
  return Server.Start(Ns, O.Interface + ".dnsmasq", Command, Why);
}

void Dnsmasq::Stop() {
  // The server is stopped first so that it is no longer there to write the lease file once that is
  // removed.
  Server.Stop();
  if (!LeaseFile.empty()) std::remove(LeaseFile.c_str());
  LeaseFile.clear();
}

std::string Dnsmasq::Leases() const { return ReadText(LeaseFile); }

}  // namespace realpeer
