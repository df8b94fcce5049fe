#include "hostnet/script_env.h"

#include "hostnet/process.h"

namespace veltrane::hostnet {

std::vector<std::string> ScriptEnvironment::Apply(const std::vector<EnvChange>& changes) {
  const std::vector<std::string> base = CurrentEnvironment();
  std::lock_guard lock(mu_);
  for (const EnvChange& c : changes) changed_[c.name] = c.value;

  std::vector<std::string> env;
  env.reserve(base.size() + changed_.size());
  for (const std::string& entry : base) {
    const std::string name = entry.substr(0, entry.find('='));
    if (changed_.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changed_) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

void ScriptEnvironment::Reset() {
  std::lock_guard lock(mu_);
  changed_.clear();
}

ScriptEnvironment& ProcessScriptEnvironment() {
  static ScriptEnvironment env;
  return env;
}

}  // namespace veltrane::hostnet
