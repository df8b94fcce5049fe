#pragma once
// A record on disk of the firewall rules this daemon has added, so that a daemon that died
// without removing them (SIGKILL, power loss) can remove them when it starts again. A stale
// rule would keep the application network open to a virtual IP that the controller may since
// have given to another node.
//
// Every rule is recorded before it is applied and forgotten once it is deleted again. The file
// is rewritten whole on each change (temporary file, fsync, rename, fsync of the directory), so
// a crash leaves either the old or the new list, never half of one; it is removed when the list
// becomes empty. Each daemon keeps its own file, named after its WireGuard device, so two
// daemons on one host never remove each other's rules.
//
// Thread-safe: peers are added and removed from different tasks.
#include <mutex>
#include <string>
#include <vector>

#include "hostnet/process.h"
#include "util/error.h"

namespace veltrane::hostnet {

// /var/lib/veltrane, or the first directory of $STATE_DIRECTORY (set by systemd for a service
// with StateDirectory=) when that is an absolute path.
std::string StateDirectory();

class UfwJournal {
 public:
  // A journal in directory (created 0700 with the first rule), for the daemon on the device
  // that Open() names.
  explicit UfwJournal(std::string directory);
  // The same, opened at once.
  UfwJournal(std::string directory, const std::string& device);
  // Takes the file of the daemon on this device and the rules an earlier run left listed in
  // it. The daemon calls it once, when its configuration names the device, before any rule.
  void Open(const std::string& device);

  // Records an add-rule command ("ufw route allow in on D from X to Y port P proto Q") before it runs.
  // Returns whether it was new; an error when the file could not be written (the entry is
  // then kept in memory and written with the next change).
  struct Recorded {
    bool fresh = false;
    Error err;
  };
  Recorded Record(const Command& add);
  // Forgets an add-rule command: its rule was deleted, or its add failed.
  void Forget(const Command& add);
  // Forgets every rule from the address (a peer's virtual IP) after all of them were deleted.
  void ForgetSource(const std::string& address);
  // Whether a rule from the address may be open: one is listed, or some rule was applied that
  // this journal could not take (then it no longer knows every rule of the node).
  bool MayHoldRulesFrom(const std::string& address) const;
  // The listed add-rule commands from the address, as recorded.
  std::vector<Command> EntriesFrom(const std::string& address) const;
  // The source address of an add-rule command of either shape.
  static const std::string& RuleSource(const Command& add);

  // Deletes every rule still listed (left by an earlier run), with one info line per rule.
  // A rule that cannot be deleted stays listed for the next start.
  void RemoveStaleRules();

  std::vector<Command> Entries() const;
  std::string file() const;

  // Whether an add-rule command has a shape this journal keeps and cleans up: the fixed words
  // in their places, and values that ufw cannot take for options or several words. Rules name
  // their tunnel device ("route allow in on D from X to Y port P proto Q"); journals of earlier
  // versions hold rules without it ("route allow from X ..."), which are still read and removed.
  static bool IsRuleCommand(const Command& add);

 private:
  void LoadLocked();   // mu_ held
  Error SaveLocked();  // mu_ held

  const std::string dir_;
  mutable std::mutex mu_;  // guards file_, entries_ and the file itself
  std::string file_;       // empty until Open()
  std::vector<Command> entries_;
  bool incomplete_ = false;  // a rule command was refused, so some rule may be open unlisted
};

}  // namespace veltrane::hostnet
