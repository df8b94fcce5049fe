#pragma once
// The daemon's configuration: one JSON file, read once at start-up into `Config`.
//
// Every key may be missing (its field stays zero; defaults apply where the value is used) and
// every key is written back when the file is saved, in the order declared below.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_record.h"

namespace veltrane::core {

inline constexpr std::string_view kDefaultPublicIpUrl = "https://api.ipify.org";

struct ControllerConfig {
  std::string Address;     // controller host; also its WireGuard endpoint host unless UDPAddress
  std::string UDPAddress;  // host of the controller's WireGuard endpoint; "" means Address
  std::int64_t Port = 0;   // TCP port of the controller's WebSocket service
  std::string CACert;      // PEM CA file (getPath); "" means the system's CA store
  // The public-address echo service (HTTPS, answers with the caller's address as text); the
  // request adds the query "format=text". "" means kDefaultPublicIpUrl.
  std::string PublicIpUrl = std::string(kDefaultPublicIpUrl);
  static void JsonFields(json::Fields<ControllerConfig>& f);
};

struct ClientConfig {
  std::string Name, Domain, Device, Password, PrevPassword;
  std::string Role;                 // "S" gateway, "U" client; compared exactly
  std::int64_t StatsInterval = 0;   // seconds; 0: the role's default
  std::string LogFile;              // "" the default file, "-" standard output
  std::string LogLevel;             // a level name
  std::string ConnName;
  bool Enable = false;
  bool DhcpPoolEnable = false;
  std::string UpScript, DownScript;
  bool Mesh = false, Gre = false;
  std::int64_t PingUdpPort = 0;     // 0: 3001
  std::int64_t PingInterval = 0;    // seconds; above 0 replaces MonitorInterval
  std::int64_t PingSize = 0;        // 1..4096 replaces UdpPingSize
  std::int64_t HostCheckInterval = 0;  // seconds between full host state checks; 0: 30
  // Seconds that a node with peers keeps its last policy while the controller cannot be
  // reached (refused, unresolved); 0 ends the peers and stops at the first refusal.
  std::int64_t ControllerOutageGrace = 0;
  // Routes from a peer's allowed IPs wider than /8 (0.0.0.0/1, a default route) are refused
  // unless this is set: they would take the host's own traffic into the tunnel.
  bool AllowWideRoutes = false;
  // Health timings, in seconds: between two rounds of the host's health checks (0: 60), and
  // the delay that replaces every warning's own before it shows (0: each keeps its own).
  std::int64_t HealthInterval = 0;
  std::int64_t WarningDelay = 0;
  static void JsonFields(json::Fields<ClientConfig>& f);
};

struct WgConfig {
  std::string Device;  // TUN and WireGuard device name; "" means "veltrane0"
  std::string Address;
  std::int64_t Port = 0;  // listen port; 0 leaves it to the device
  std::string PrivateKey, PublicKey;
  std::int64_t Keepalive = 0;  // seconds; 0 means 30
  std::int64_t FWmark = 0;     // 0 leaves it unset
  std::string LogLevel;        // level of the embedded device's log
  std::int64_t Mtu = 0;        // MTU of the TUN device, 1280..9000; 0 means 1420
  static void JsonFields(json::Fields<WgConfig>& f);
};

struct WebserverConfig {
  bool Enable = false;
  std::string Address;
  std::int64_t Port = 0;
  // Besides root, the members of this group may change the node over the API (disconnect,
  // logout, set); "" leaves that to root.
  std::string ControlGroup = "veltrane";
  // The root-only control socket (capture, bundle; core/control_socket_settings.h): a file
  // directly in /run/veltrane/, "" for /run/veltrane/control.sock; and a group whose members
  // may use it besides root, "" for root alone.
  std::string ControlSocket;
  std::string ControlSocketGroup;
  static void JsonFields(json::Fields<WebserverConfig>& f);
};

struct Configuration {
  ControllerConfig Controller;
  ClientConfig Client;
  WgConfig Wireguard;
  WebserverConfig Webserver;
  static void JsonFields(json::Fields<Configuration>& f);

  // The record as compact JSON with its secrets masked, for the log.
  std::string ToLoggableJSON() const;
};

// The process's configuration. Filled once during start-up, before other tasks run; only the
// WireGuard set-up writes the recomputed public key into it afterwards.
extern Configuration Config;

inline constexpr std::string_view kDefaultDeviceName = "veltrane0";
// The TUN device's MTU: the configured "mtu" of the WireGuard section, within these bounds.
inline constexpr int kDefaultTunnelMtu = 1420, kMinTunnelMtu = 1280, kMaxTunnelMtu = 9000;
// The interface name: the wireguard section's device, or "veltrane0".
std::string GetDeviceName();
// The MTU the TUN device is created with: the configured one, or kDefaultTunnelMtu.
int TunnelMtu();

// Keys whose values the log never shows.
const std::vector<std::string>& ConfigSecretKeys();

// The longest controller outage grace a configuration may ask for: one week.
inline constexpr std::int64_t kMaxControllerOutageGrace = 7 * 24 * 3600;
// The health timings: "health_interval" and "warning_delay" are 0 or 1..kMaxHealthSeconds.
inline constexpr std::int64_t kMaxHealthSeconds = 86400;
inline constexpr std::chrono::seconds kDefaultHealthInterval{60};
// Seconds between two rounds of the host's health checks: the configured ones, or 60.
std::chrono::seconds HealthInterval(const ClientConfig& c);
// The delay that replaces every warning's own, when "warning_delay" sets one.
std::optional<std::chrono::seconds> WarningDelayOverride(const ClientConfig& c);

// The values that no default can stand in for; the first fault found, or none.
Error ValidateConfiguration(const Configuration& cfg);

// Applies a configuration: keys, Config, log level, probe interval and size; logs it masked.
void SetConfig(Configuration cfg);
// Generates the WireGuard key pair when the record has no private key (fatal when impossible).
void configSetKeys(Configuration& cfg);
// Logs the configuration at debug level, secrets masked.
void PrintConfig(const Configuration& cfg);

// ---- The configuration file ----

// "config.json" in the working directory, read when ConfigFile cannot be.
inline constexpr std::string_view AltConfigFile = "config.json";

// The configuration file's name; "" until the command line or the first load sets it.
std::string ConfigFileName();
// Sets the file name and logs "Using Config <name>".
void SetConfigFile(std::string_view name);
// Set when Config differs from the file (generated keys); cleared when the file is written.
extern std::atomic<bool> ConfigChanged;

// Finds, reads, decodes and applies the file. Unreadable or undecodable: fatal, exit status 1.
void loadConfig();

// Writes Config to ConfigFile when ConfigChanged: indented by four spaces, mode 0600, replaced
// atomically (temporary file in the same directory, flushed to disk, renamed over the old one).
// Returns the failure, if any; the in-memory configuration stays in use either way.
Error saveConfigFile();

// Decodes configuration text into a zeroed record (exposed for tests and tools).
Error DecodeConfiguration(std::string_view text, Configuration& out);

}  // namespace veltrane::core
