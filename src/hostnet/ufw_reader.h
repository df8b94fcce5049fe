#pragma once
// One reader of ufw for a gateway's periodic passes, shared by the host state keeper (its rule
// comparison) and the host checks (the WireGuard port): ufw is a Python program that costs a
// quarter of a second of CPU per run, so the passes share its runs instead of each making its
// own.
//
//  - "ufw status verbose" serves both: a caller says how old an answer it accepts, and one run
//    answers every caller within that age. The keeper always asks for a fresh one (it must see
//    ufw switched off within its period); the host checks take the keeper's if it was made
//    since their own previous look (SharedUfwPortProbe).
//  - "ufw show added" lists what ufw's rules files hold, so it runs again only when one of those
//    files changed (inode, size, modification or change time) since the last listing.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "hostnet/host_state_check.h"
#include "hostnet/process.h"

namespace veltrane::hostnet {

class UfwReader {
 public:
  using Clock = std::chrono::steady_clock;
  using Runner = std::function<RunResult(const Command&)>;
  // A text that changes whenever ufw's rules files change; "" when they cannot be read.
  using FilesStamp = std::function<std::string()>;

  // run: nullptr runs the real ufw (RunCommand).
  UfwReader(Runner run = nullptr, FilesStamp stamp = UfwRulesFilesStamp,
            std::function<Clock::time_point()> now = Clock::now);

  // "ufw status verbose", from a run no older than maxAge (0: a run now).
  RunResult Status(std::chrono::milliseconds maxAge);
  // Whether ufw is active (a status run now) and, when it is, the rules it lists.
  UfwListing Listing();

  // How many times ufw ran (for the bench and the tests).
  int Runs() const;

  // The stamp of /etc/ufw/user.rules, user6.rules, ufw.conf and /etc/default/ufw.
  static std::string UfwRulesFilesStamp();

 private:
  RunResult RunLocked(const Command& c);

  const Runner run_;
  const FilesStamp stamp_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;  // guards what follows; held while ufw runs, so callers share a run
  std::optional<RunResult> status_;
  Clock::time_point statusAt_{};
  std::string addedStamp_;  // of the files when the rules below were listed; "" none kept
  std::set<std::string> addedRules_;
  int runs_ = 0;
};

}  // namespace veltrane::hostnet
