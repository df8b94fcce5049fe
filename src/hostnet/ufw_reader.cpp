/*
 * Runs ufw through a replaceable runner and keeps its last answers under one mutex. A status is
 * reused by age, a rule listing by file stamp. A listing starts with a fresh status run and goes
 * on to the rules only when ufw is active.
 */
#include "hostnet/ufw_reader.h"

#include <sys/stat.h>

#include <string>

namespace veltrane::hostnet {

UfwReader::UfwReader(Runner run, FilesStamp stamp, std::function<Clock::time_point()> now)
    : run_(run ? std::move(run) : Runner([](const Command& c) { return RunCommand(c); })),
      stamp_(std::move(stamp)),
      now_(std::move(now)) {}

RunResult UfwReader::RunLocked(const Command& c) {
  ++runs_;
  return run_(c);
}

RunResult UfwReader::Status(std::chrono::milliseconds maxAge) {
  std::lock_guard l(mu_);
  const Clock::time_point now = now_();
  // A failed run is never reused. With maxAge 5000 ms, a status begun 4 s ago is returned and one
  // begun 6 s ago is replaced.
  if (maxAge.count() > 0 && status_ && !status_->err && now - statusAt_ <= maxAge) return *status_;
  status_ = RunLocked(Command{"ufw", {"status", "verbose"}});
  statusAt_ = now;
  return *status_;
}

UfwListing UfwReader::Listing() {
  UfwListing out;
  // Must come before the lock below: Status takes mu_ itself, and std::mutex is not recursive.
  const RunResult status = Status(std::chrono::milliseconds(0));
  if (status.err) {
    out.err = status.err;
    return out;
  }
  out.active = status.output.find("Status: active") != std::string::npos;
  if (!out.active) return out;
  std::lock_guard l(mu_);
  // Taken before the run: a change during it makes the next stamp differ, and ufw runs again.
  const std::string stamp = stamp_ ? stamp_() : std::string();
  // An empty stamp proves nothing about the files, so it never matches and ufw runs.
  if (!stamp.empty() && stamp == addedStamp_) {
    out.rules = addedRules_;
    return out;
  }
  const RunResult added = RunLocked(Command{"ufw", {"show", "added"}});
  if (added.err) {
    out.err = added.err;
    addedStamp_.clear();
    return out;
  }
  out.rules = ParseAddedRules(added.output);
  addedRules_ = out.rules;
  addedStamp_ = stamp;
  return out;
}

int UfwReader::Runs() const {
  std::lock_guard l(mu_);
  return runs_;
}

std::string UfwReader::UfwRulesFilesStamp() {
  std::string stamp;
  for (const char* file :
       {"/etc/ufw/user.rules", "/etc/ufw/user6.rules", "/etc/ufw/ufw.conf", "/etc/default/ufw"}) {
    struct stat st {};
    // One unreadable file voids the whole stamp, which turns off reuse of the listing.
    if (::stat(file, &st) != 0) return "";
    for (long long v :
         {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
          static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
          static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
          static_cast<long long>(st.st_ctim.tv_nsec)})
      stamp += std::to_string(v) + ":";
    stamp += ";";
  }
  return stamp;
}

}  // namespace veltrane::hostnet
