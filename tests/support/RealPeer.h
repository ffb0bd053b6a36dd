// The real peers of the tests, set up one way for every suite: a network
// namespace (named with a prefix and the process id, so that parallel runs
// on one machine do not meet), the Linux end of a TAP device or a veth pair
// in it with an address, dnsmasq serving DHCP there, and any other server
// run inside. Everything made is removed on destruction. Where the machine
// cannot give a peer, the calls return false with the reason in words, for
// GTEST_SKIP().
#pragma once
#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "platform/devices/HostLinks.h"

namespace realpeer {

// A shell command's exit status (its output dropped), and its standard
// output (standard error too when WithErrors).
int Sh(const std::string &Command);
std::string Output(const std::string &Command, int *ExitCode = nullptr, bool WithErrors = false);

// "" when the machine can give a namespace peer (root, iproute2, and
// /dev/net/tun unless NeedsTun is false) and has every one of Tools on the
// PATH; else why not.
std::string Missing(std::initializer_list<const char *> Tools = {}, bool NeedsTun = true);

// "PREFIX" + the process id (at most 15 characters with PREFIX of up to 9).
std::string UniqueName(const std::string &Prefix);

class Namespace {
 public:
  Namespace() = default;
  Namespace(const Namespace &) = delete;
  Namespace &operator=(const Namespace &) = delete;
  ~Namespace();
  // Makes the namespace UniqueName(Prefix) with its loopback up.
  bool Create(const std::string &Prefix, std::string &Why);
  void Remove();
  const std::string &Name() const { return Ns; }
  bool Made() const { return !Ns.empty(); }
  // Runs a command inside; its exit status / its output.
  int Run(const std::string &Command) const;
  std::string Output(const std::string &Command, int *ExitCode = nullptr, bool WithErrors = false) const;
  // Moves the host interface Interface in, gives it Cidr ("10.0.0.1/24")
  // and brings it up (LinkOptions go to "ip link set ... up", e.g. "mtu 1500").
  bool Adopt(const std::string &Interface, const std::string &Cidr, std::string &Why, const std::string &LinkOptions = "");
  // Makes a persistent TAP device Tap inside with Cidr, for a process run
  // in the namespace to attach to.
  bool AddTap(const std::string &Tap, const std::string &Cidr, std::string &Why);
  // Whether something inside listens on UDP port Port within Milliseconds.
  bool WaitForUdp(unsigned Port, int Milliseconds) const;

 private:
  std::string Ns;
};

// The Linux end of a TAP device opened here (the other end is the returned
// link, for a network controller), moved into Ns with Cidr.
std::shared_ptr<host::TapLink> TapInto(Namespace &Ns, const std::string &Tap, const std::string &Cidr, std::string &Why);

// A veth pair: Host stays here (up, read through a packet socket by the
// caller), Peer goes into Ns with Cidr. The pair is deleted on destruction.
class VethPair {
 public:
  VethPair() = default;
  VethPair(const VethPair &) = delete;
  VethPair &operator=(const VethPair &) = delete;
  ~VethPair();
  bool Create(Namespace &Ns, const std::string &Host, const std::string &Peer, const std::string &Cidr, std::string &Why);

 private:
  std::string HostEnd;
};

// A program run inside a namespace in a process group of its own, with its
// output in a log file. Stop (and destruction) ends the whole group and
// removes the log.
class Process {
 public:
  Process() = default;
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process();
  // Command is a shell command line; Name tells this log from the others
  // of the namespace.
  bool Start(const Namespace &Ns, const std::string &Name, const std::string &Command, std::string &Why);
  void Stop();
  // Whether it has ended (without waiting), and its exit status if so.
  bool Exited(int *ExitCode = nullptr);
  std::string Log() const;

 private:
  pid_t Pid = -1;
  bool Ended = false;
  int Code = -1;
  std::string LogFile;
};

// dnsmasq as the DHCP server of a namespace on one interface.
struct DnsmasqOptions {
  std::string Interface;
  std::string RangeFirst, RangeLast, Mask = "255.255.255.0";
  unsigned LeaseSeconds = 600;
  std::string Router, Dns;
  // --bind-dynamic: for an interface that is not up yet (a TAP device
  // whose other end is attached later); otherwise --bind-interfaces.
  bool BindDynamic = false;
};

class Dnsmasq {
 public:
  Dnsmasq() = default;
  Dnsmasq(const Dnsmasq &) = delete;
  Dnsmasq &operator=(const Dnsmasq &) = delete;
  ~Dnsmasq();
  bool Start(const Namespace &Ns, const DnsmasqOptions &Options, std::string &Why);
  void Stop();
  std::string Leases() const;                       // the lease file's text
  std::string Log() const { return Server.Log(); }  // what dnsmasq wrote

 private:
  Process Server;
  std::string LeaseFile;
};

}  // namespace realpeer
