#pragma once
// Bytes exchanged between wg(8) v1.0.20210914 and wireguard-go on a configuration socket,
// recorded with strace.

namespace veltrane::wgctrl::fixtures {

// wg set <dev> private-key <file> listen-port 51999 fwmark 0x1234 peer <P> preshared-key <file>
//   endpoint 127.0.0.1:5555 persistent-keepalive 25 allowed-ips 10.0.0.0/24,fd00::/64
inline constexpr char kWgSetRequest[] =
    "set=1\n"
    "private_key=08a3f78b7a6343b602a62b9fd2f7d04883e5a2954cf1528bfc2d4e03df692c50\n"
    "listen_port=51999\n"
    "fwmark=4660\n"
    "public_key=1746366dee5796659133d495b7ec2f3471445e1d46d84d782347dfd351bb827a\n"
    "preshared_key=9198d58357e27c0c736381afbd55d5eacc30d5203cfc650fbe71e4b36db3a6b6\n"
    "endpoint=127.0.0.1:5555\n"
    "persistent_keepalive_interval=25\n"
    "replace_allowed_ips=true\n"
    "allowed_ip=10.0.0.0/24\n"
    "allowed_ip=fd00::/64\n"
    "\n";

// wg setconf <dev> <file> with an [Interface] ListenPort and one [Peer].
inline constexpr char kWgSetconfRequest[] =
    "set=1\n"
    "private_key=0000000000000000000000000000000000000000000000000000000000000000\n"
    "listen_port=40000\n"
    "fwmark=0\n"
    "replace_peers=true\n"
    "public_key=1746366dee5796659133d495b7ec2f3471445e1d46d84d782347dfd351bb827a\n"
    "endpoint=127.0.0.1:1\n"
    "replace_allowed_ips=true\n"
    "allowed_ip=10.9.0.1/32\n"
    "\n";

// wg set <dev> peer <P> remove
inline constexpr char kWgRemoveRequest[] =
    "set=1\n"
    "public_key=1746366dee5796659133d495b7ec2f3471445e1d46d84d782347dfd351bb827a\n"
    "remove=true\n"
    "\n";

// wireguard-go's answer to get=1 after kWgSetRequest.
inline constexpr char kGoGetResponse[] =
    "private_key=08a3f78b7a6343b602a62b9fd2f7d04883e5a2954cf1528bfc2d4e03df692c50\n"
    "listen_port=51999\n"
    "fwmark=4660\n"
    "public_key=1746366dee5796659133d495b7ec2f3471445e1d46d84d782347dfd351bb827a\n"
    "preshared_key=9198d58357e27c0c736381afbd55d5eacc30d5203cfc650fbe71e4b36db3a6b6\n"
    "protocol_version=1\n"
    "endpoint=127.0.0.1:5555\n"
    "last_handshake_time_sec=0\n"
    "last_handshake_time_nsec=0\n"
    "tx_bytes=0\n"
    "rx_bytes=0\n"
    "persistent_keepalive_interval=25\n"
    "allowed_ip=10.0.0.0/24\n"
    "allowed_ip=fd00::/64\n"
    "errno=0\n"
    "\n";

inline constexpr char kPeerHex[] = "1746366dee5796659133d495b7ec2f3471445e1d46d84d782347dfd351bb827a";

}  // namespace veltrane::wgctrl::fixtures
