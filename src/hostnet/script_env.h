#pragma once
// The "VT_" variables that operator scripts see.
//
// Every run sets and removes variables as if in one environment that lives as long as the
// daemon: a variable an operation leaves untouched keeps what an earlier run gave it. Those
// changes are kept here instead of in the daemon's own environment, and each run gets an
// environment of its own built from them, so runs started from different tasks never see each
// other's half-made changes and the daemon's environment is never written.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::hostnet {

struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // none: the variable is removed
};

class ScriptEnvironment {
 public:
  // Applies one run's changes and returns that run's whole environment ("NAME=value"): this
  // process's environment with every change made so far on top.
  std::vector<std::string> Apply(const std::vector<EnvChange>& changes);
  // Forgets every change (tests).
  void Reset();

 private:
  std::mutex mu_;  // guards changed_; Apply's change and copy happen as one step
  std::map<std::string, std::optional<std::string>> changed_;
};

// The daemon's one instance.
ScriptEnvironment& ProcessScriptEnvironment();

}  // namespace veltrane::hostnet
