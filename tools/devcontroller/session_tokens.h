#pragma once
// SessionTokens: the login tokens the controller stand-in gives its nodes, one per node.
//
// A node that logs in again presenting the token it was given keeps it (the session resumes);
// any other login gets a fresh token. With a file the tokens outlive the process, so a stand-in
// restarted on the same file recognises the tokens of its previous run, as a controller that
// keeps its sessions across its own restarts would. The file holds one "NODE TOKEN" line per
// node and is written with mode 0600 and replaced whole (write to a side file, then rename).
// Not thread-safe: its owner serialises the calls.
#include <map>
#include <string>

#include "util/error.h"

namespace veltrane::devcontroller {

class SessionTokens {
 public:
  SessionTokens() = default;  // tokens live as long as the process
  // Tokens kept in `file`; a missing file is an empty one.
  static Error Open(const std::string& file, SessionTokens& out);

  struct Issued {
    std::string token;
    bool resumed = false;  // the node presented the token it already held
  };
  // The token for a login of `node` that presented `presented` (empty when none). Fails only
  // when the file cannot be written.
  Error Login(const std::string& node, const std::string& presented, Issued& out);

 private:
  Error save() const;

  std::string file_;  // empty: in memory only
  std::map<std::string, std::string> tokens_;
};

}  // namespace veltrane::devcontroller
