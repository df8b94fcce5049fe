#pragma once
// Operator scripts: one executable file run with no arguments at start-up, when a peer is
// configured, when a peer ends and at shutdown, told what happened through "VT_" variables.
// The caller's task waits for the script; its standard output goes to the log.
#include <string>
#include <vector>

#include "core/client.h"
#include "hostnet/remote_peer.h"

namespace veltrane::hostnet {

// What the scripts need of the node, read by the caller at the time of the run.
struct ScriptContext {
  std::string upScript;    // up_script resolved against the home directory; empty: none
  std::string downScript;  // down_script, resolved the same way
  std::string virtualIP;   // the node's virtual IP, "address" or "address/bits"
  std::string sourceNetwork;
};

// The node's context now: up_script and down_script from the configuration, resolved against
// the home directory, and the virtual IP and source network of the runtime record.
ScriptContext NodeScriptContext(const core::ClientData& clientData);

struct ParsedAddress {
  std::string address;  // standard text form, host bits kept
  std::string mask;     // the mask's first four bytes, dotted
  int bits = 0;
};
// "a.b.c.d" is read as "/32". A text that is not an address logs an error and gives empty
// texts and 0.
ParsedAddress ipParse(const std::string& text);

// The last three bytes of the peer's virtual IP in its 16-byte form as six lower-case hex
// digits (b, c and d of a.b.c.d); empty when the virtual IP is not an address.
std::string GenGreId(const RemotePeer& peer);

// VT_OP "START" with the up script.
void startupScript(const ScriptContext& ctx);
// VT_OP "SHUTDOWN" with the down script, else the up script.
void shutdownScript(const ScriptContext& ctx);
// VT_OP "UP" with the up script, after the peer has been configured.
void upScript(const RemotePeer& peer, const ScriptContext& ctx);
// VT_OP "DOWN" with the down script, else the up script, before the peer is removed.
void downScript(const RemotePeer& peer, const ScriptContext& ctx);
// Sets the peer's variables for op and runs file.
void upDownScript(const RemotePeer& peer, const std::string& file, const std::string& op,
                  const ScriptContext& ctx);
// Runs file with env as its whole environment and logs its output.
void runScript(const std::string& file, const std::vector<std::string>& env);

}  // namespace veltrane::hostnet
