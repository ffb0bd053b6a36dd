// One run of quorlin-host: the platform, the controllers, the drivers and
// the services, in phases, and the loop that serves until the run is over.
// Every phase reports its own failure (the cause in words, then the UEFI
// status) and marks the run failed; the later phases then do nothing and
// the clean stop still runs.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "apps/quorlin-host/Options.h"
#include "lib/uefi/Protocol/Ip4Config2.h"
#include "platform/core/Platform.h"
#include "platform/devices/DhcpServer.h"
#include "platform/devices/HostLinks.h"
#include "platform/devices/LinkDrivers.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/VirtualWire.h"

namespace qhost {

// The cause of a failed step in words ("no route to the host"), for the
// statuses the services and the driver give; "" for one it has no words for.
std::string CauseText(const std::string &What, EFI_STATUS Status);
// "What: cause (Status text)", or "What: Status text" without words for it.
std::string FailureText(const std::string &What, EFI_STATUS Status);

class HostRun {
 public:
  explicit HostRun(const Options &O);
  ~HostRun();
  HostRun(const HostRun &) = delete;
  HostRun &operator=(const HostRun &) = delete;

  // Runs every phase; the exit code (kExitOk or kExitFailed).
  int Execute(volatile const int *StopRequested);

 private:
  // Each controller's address configuration, and what was seen of it.
  struct Watch {
    EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
    uint32_t Address = 0, SubnetMask = 0, Gateway = 0;
    bool Printed = false;
  };
  struct Station {
    size_t Nic;
    IP4_STATION Where;
    IP4_STATION_SERVICE *Service;
  };

  bool CheckFiles();
  void StartPlatform();
  void OpenControllers();
  void StartWireHosts();
  void LoadDrivers();
  void ConfigureAddresses();
  void StartServices();
  void StartPing(size_t Nic, const IP4_STATION *From);
  void Serve(volatile const int *StopRequested);
  // The one place that decides when the run is over.
  bool Over(uint64_t ElapsedMs) const;
  void CheckAddresses();
  void RunFormNow();
  void ReportEnd(bool Stopped);
  void Shutdown();
  void Fail(const std::string &What, EFI_STATUS Status);
  void Fail(const std::string &Message);
  std::string ShowBlock(size_t Nic);
  // Whether --station children sit on the controller.
  bool HasStations(size_t Nic) const;
  std::vector<size_t> DhcpControllers() const;

  // What the services report.
  static VOID OnAddress(VOID *Context, UINT32 Address, UINT32 Prefix);
  static VOID OnReply(VOID *Context, UINT32 From, UINT32 Bytes, UINT16 Sequence);
  static VOID OnPingDone(VOID *Context, UINT32 Sent, UINT32 Received);
  static VOID OnFailed(VOID *Context, const CHAR8 *What, EFI_STATUS Status);

  const Options &O;
  int Exit = kExitOk;
  std::unique_ptr<host::Platform> P;
  std::string StoreErrorAtStart;
  std::unique_ptr<host::VirtualWire> Wire;
  std::vector<std::shared_ptr<host::FdLink>> FdLinks;
  std::vector<std::unique_ptr<host::NetworkController>> Nics;
  std::unique_ptr<host::DhcpServer> Server;
  std::unique_ptr<WirePeer> Peer;
  host::LinkDriverImages Drivers;
  EFI_HANDLE Dhcp4 = nullptr;
  EFI_HANDLE Quorlin = nullptr;
  std::vector<Watch> Watches;
  std::vector<Station> Stations;
  std::vector<UDP_ECHO_SERVICE *> Echoes;
  PING_SERVICE *Ping = nullptr;
  bool PingAllAnswered = false;
  bool PingReported = false;
  IP4_SERVICE_EVENTS Events = {};
  bool FormDone = true;
  size_t FormNic = 0;
  bool FormAfterAddress = false;
  bool FormWaitAnnounced = false;
  uint64_t NextCheckMs = 0;
};

}  // namespace qhost
