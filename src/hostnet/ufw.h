#pragma once
// A gateway's forwarding rules in the host's ufw firewall ("route" rules): one rule per peer
// virtual IP, destination, port and protocol, admitting traffic only as it comes in on the
// tunnel device. Removal deletes exactly the rules the journal recorded; without a journal it
// reads them back from "ufw status".
//
// Each operation runs in its caller's task and waits for every child process.
#include <string>
#include <vector>

#include "hostnet/process.h"
#include "hostnet/remote_peer.h"
#include "util/error.h"

namespace veltrane::hostnet {

class UfwJournal;
class HostState;

// Set once a firewall check has failed; from then on no rule is added until the process ends.
bool UfwDisabled();
// Clears the flag (tests; a process restart does the same).
void ResetUfwDisabled();

struct UfwStatus {
  bool active = false;
  Error err;  // why the firewall is not usable
};
// Runs "bash -c 'ufw status'" and reads " active" / " inactive" from it.
UfwStatus CheckUfwEnabled();

// With a journal, every rule is recorded there before it is applied and forgotten once it is
// deleted again, so that the next start can remove what a crashed run left open.

// With a host state, the peer's routes are recorded there and its rules count as wanted again.

// Gateway routes when the peer is itself a gateway ("S"), then its firewall rules.
void addGatewayRoutes(const RemotePeer& peer, const std::string& device, UfwJournal* journal = nullptr,
                      HostState* state = nullptr);
// Opens the rules for every allowed IP text of the peer on the tunnel device; a text whose
// commands fail halfway is rolled back, a text that does not parse ends the whole operation.
void addUfwRoutes(const RemotePeer& peer, const std::string& device, UfwJournal* journal = nullptr,
                  HostState* state = nullptr);

struct UfwCommands {
  std::vector<Command> commands;
  Error err;
};
// The add commands for one allowed IP text, unrun: "ufw route allow in on <device> from
// <source> to ... port ... proto ...". The source must be one IPv4 address and the device an
// interface name; a value that ufw would read as an option (one that begins with "-") is refused.
UfwCommands allow(const std::string& device, const std::string& source, const std::string& allowedIP);
// Deletes again, in order, the rules that the given add commands created.
void rollbackAppliedRules(const std::vector<Command>& applied, UfwJournal* journal = nullptr);
// "ufw route allow ..." becomes "ufw route delete allow ...".
Command createRemoveRuleCommand(const Command& applied);

// Deletes the rules from the address (a peer's virtual IP): with a journal, each rule it
// recorded from the address, by its recorded words, forgetting it once deleted; without one,
// every "ufw status" line that names the address.
void removeGatewayRoutes(const std::string& address, UfwJournal* journal = nullptr);
// The delete commands for the rule lines that name the address, unrun.
UfwCommands closeConnectionFromIP(const std::string& address);

struct RuleLines {
  std::vector<std::vector<std::string>> lines;  // blank-separated fields of each line
  Error err;  // also when no line names the address (grep's "exit status 1")
};
// The "ufw status" lines that hold the address as one of their fields.
RuleLines getRulesFromIP(const std::string& address);

}  // namespace veltrane::hostnet
