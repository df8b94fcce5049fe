#include "core/config.h"

#include "core/control_socket_settings.h"
#include "core/tunables.h"
#include "core/wg_keys.h"
#include "logging/logger.h"
#include "util/json_obfuscate.h"

namespace veltrane::core {

Configuration Config;

void ControllerConfig::JsonFields(json::Fields<ControllerConfig>& f) {
  f.field("address", &ControllerConfig::Address)
      .field("udp_address", &ControllerConfig::UDPAddress)
      .field("port", &ControllerConfig::Port)
      .field("cacert", &ControllerConfig::CACert)
      .field("public_ip_url", &ControllerConfig::PublicIpUrl);
}

void ClientConfig::JsonFields(json::Fields<ClientConfig>& f) {
  f.field("name", &ClientConfig::Name)
      .field("domain", &ClientConfig::Domain)
      .field("device", &ClientConfig::Device)
      .field("password", &ClientConfig::Password)
      .field("prev_password", &ClientConfig::PrevPassword)
      .field("role", &ClientConfig::Role)
      .field("stats_interval", &ClientConfig::StatsInterval)
      .field("log_file", &ClientConfig::LogFile)
      .field("log_level", &ClientConfig::LogLevel)
      .field("conn_name", &ClientConfig::ConnName)
      .field("enable", &ClientConfig::Enable)
      .field("dhcp_pool_enable", &ClientConfig::DhcpPoolEnable)
      .field("up_script", &ClientConfig::UpScript)
      .field("down_script", &ClientConfig::DownScript)
      .field("mesh", &ClientConfig::Mesh)
      .field("gre", &ClientConfig::Gre)
      .field("ping_udp_port", &ClientConfig::PingUdpPort)
      .field("ping_interval", &ClientConfig::PingInterval)
      .field("ping_size", &ClientConfig::PingSize)
      .field("host_check_interval", &ClientConfig::HostCheckInterval)
      .field("controller_outage_grace", &ClientConfig::ControllerOutageGrace)
      .field("allow_wide_routes", &ClientConfig::AllowWideRoutes)
      .field("health_interval", &ClientConfig::HealthInterval)
      .field("warning_delay", &ClientConfig::WarningDelay);
}

void WgConfig::JsonFields(json::Fields<WgConfig>& f) {
  f.field("device", &WgConfig::Device)
      .field("address", &WgConfig::Address)
      .field("port", &WgConfig::Port)
      .field("private_key", &WgConfig::PrivateKey)
      .field("public_key", &WgConfig::PublicKey)
      .field("keepalive", &WgConfig::Keepalive)
      .field("fwmark", &WgConfig::FWmark)
      .field("log_level", &WgConfig::LogLevel)
      .field("mtu", &WgConfig::Mtu);
}

void WebserverConfig::JsonFields(json::Fields<WebserverConfig>& f) {
  f.field("enable", &WebserverConfig::Enable)
      .field("address", &WebserverConfig::Address)
      .field("port", &WebserverConfig::Port)
      .field("control_group", &WebserverConfig::ControlGroup)
      .field("control_socket", &WebserverConfig::ControlSocket)
      .field("control_socket_group", &WebserverConfig::ControlSocketGroup);
}

void Configuration::JsonFields(json::Fields<Configuration>& f) {
  f.field("controller", &Configuration::Controller)
      .field("client", &Configuration::Client)
      .field("wireguard", &Configuration::Wireguard)
      .field("webserver", &Configuration::Webserver);
}

const std::vector<std::string>& ConfigSecretKeys() {
  static const std::vector<std::string> keys = {"password", "prev_password", "private_key", "fwmark"};
  return keys;
}

std::string Configuration::ToLoggableJSON() const {
  return json::marshalObfuscatingFields(*this, ConfigSecretKeys());
}

std::string GetDeviceName() {
  return Config.Wireguard.Device.empty() ? std::string(kDefaultDeviceName) : Config.Wireguard.Device;
}

Error DecodeConfiguration(std::string_view text, Configuration& out) {
  out = Configuration{};
  if (Error e = json::Decode(text, out)) return e;
  const std::int64_t mtu = out.Wireguard.Mtu;
  if (mtu != 0 && (mtu < kMinTunnelMtu || mtu > kMaxTunnelMtu))
    return Error("wireguard.mtu " + std::to_string(mtu) + " is out of range (" +
                 std::to_string(kMinTunnelMtu) + "-" + std::to_string(kMaxTunnelMtu) + ")");
  return {};
}

int TunnelMtu() {
  return Config.Wireguard.Mtu == 0 ? kDefaultTunnelMtu : static_cast<int>(Config.Wireguard.Mtu);
}

void configSetKeys(Configuration& cfg) {
  if (!cfg.Wireguard.PrivateKey.empty()) return;
  std::string priv, pub;
  if (Error e = GenerateKeyPairBase64(priv, pub)) {
    logging::Fatalf("Failed to generate private key: %v\n", e);
  }
  cfg.Wireguard.PrivateKey = priv;
  cfg.Wireguard.PublicKey = pub;
  ConfigChanged.store(true);
}

void PrintConfig(const Configuration& cfg) {
  if (!logging::Enabled(logging::kDebug)) return;  // masking is not free
  logging::Debugf("Config:%+v\n", LoggedMessage{cfg.ToLoggableJSON()});
}

namespace {

Error ValidateHealthTimings(const ClientConfig& c) {
  for (const auto& [key, value] : {std::pair{"health_interval", c.HealthInterval}, std::pair{"warning_delay", c.WarningDelay}}) {
    if (value < 0 || value > kMaxHealthSeconds)
      return MakeError("client.%s %d is not a number of seconds from 0 to %d", key, value, kMaxHealthSeconds);
  }
  return {};
}

}  // namespace

std::chrono::seconds HealthInterval(const ClientConfig& c) {
  return c.HealthInterval > 0 ? std::chrono::seconds(c.HealthInterval) : kDefaultHealthInterval;
}

std::optional<std::chrono::seconds> WarningDelayOverride(const ClientConfig& c) {
  if (c.WarningDelay > 0) return std::chrono::seconds(c.WarningDelay);
  return std::nullopt;
}

Error ValidateConfiguration(const Configuration& cfg) {
  if (Error e = ValidateHealthTimings(cfg.Client)) return e;
  const std::int64_t grace = cfg.Client.ControllerOutageGrace;
  if (grace < 0 || grace > kMaxControllerOutageGrace) {
    return MakeError("client.controller_outage_grace %d is not a number of seconds from 0 to %d", grace,
                     kMaxControllerOutageGrace);
  }
  if (Error e = ValidateControlSocketSettings(cfg.Webserver.ControlSocket, cfg.Webserver.ControlSocketGroup)) return e;
  return {};
}

void SetConfig(Configuration cfg) {
  configSetKeys(cfg);
  Config = std::move(cfg);
  logging::LogSetLevel(Config.Client.LogLevel);
  if (Config.Client.PingInterval > 0) SetMonitorInterval(std::chrono::seconds(Config.Client.PingInterval));
  if (Config.Client.PingSize >= 1 && Config.Client.PingSize <= 4096) {
    SetUdpPingSize(static_cast<int>(Config.Client.PingSize));
  }
  PrintConfig(Config);
}

}  // namespace veltrane::core
