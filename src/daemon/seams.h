#pragma once
// Where the daemon's start sequence and controller loop reach into other modules.
//
// Each hook is filled by daemon/wiring.cpp from the module that provides it. A hook whose module
// is not in this build keeps its default, which logs "<hook>: not available in this build" (the
// controller loop's default returns at once, so the daemon stops).
#include <functional>
#include <string>

#include "core/config.h"
#include "util/error.h"

namespace veltrane::daemon {

struct DaemonSeams {
  // The embedded WireGuard device on the named interface; runs as a task of its own.
  std::function<void(const std::string& device)> StartWireGuard;
  // Configures the device with the node's keys, listen port and firewall mark.
  std::function<void(const core::WgConfig&)> WgInitialize;
  // Long-running background tasks; each starts its own thread and returns.
  std::function<void()> StartPeersStatusTask;
  std::function<void()> StartStatsTask;
  std::function<void()> StartUdpPingListener;
  std::function<void()> StartWebServer;
  // Operator scripts; run and waited for.
  std::function<void()> RunStartupScript;
  std::function<void()> RunShutdownScript;
  // Ends every peer: WireGuard peers, down scripts, gateway firewall rules.
  std::function<void()> TerminateAllPeers;

  // Runs controller connections until one ends in a way that stops the daemon; on the endings
  // that end the node's peers it calls the two given hooks (all peers, then the shutdown script).
  std::function<void(std::function<void()> terminateAllPeers, std::function<void()> shutdownScript)>
      ControllerLoop;
};

// The hooks with their defaults ("not available in this build").
DaemonSeams DefaultSeams();

// The process's hooks: DefaultSeams() overlaid by InstallModules().
DaemonSeams& Seams();

// Fills Seams() from the modules linked into this build (daemon/wiring.cpp).
void InstallModules(DaemonSeams& seams);

}  // namespace veltrane::daemon
