#pragma once
// A peer as the local API and the peer status notifications show it.
#include <map>
#include <memory>
#include <string>

#include "core/api_records.h"
#include "tunnels/peer.h"
#include "tunnels/wg_config.h"

namespace veltrane::tunnels {

// The peer's record; byte counts and handshake age come from wgPeers' entry for its key, when
// there is one. A preshared key shows only as "*****".
std::shared_ptr<core::ApiPeer> getPeerStatus(const PeerData& peer, const std::map<std::string, WgPeer>& wgPeers,
                                             PeerData::Clock::time_point now = PeerData::Clock::now());

}  // namespace veltrane::tunnels
