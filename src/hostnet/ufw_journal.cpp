/*
 * Keeps the ufw add commands this daemon has open as a list in memory and mirrors it to one JSON
 * file per device. Open() picks the file and loads what an earlier run left; Record() and Forget()
 * then change the list and save it, under one mutex. Around a rule the order is Record, run ufw,
 * then Forget if the add fails or once the rule is deleted. RemoveStaleRules() has to run before
 * this run records rules of its own, since it deletes whatever is listed.
 */
#include "hostnet/ufw_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "hostnet/ufw.h"
#include "logging/logger.h"
#include "util/json_text.h"

namespace veltrane::hostnet {

namespace {

constexpr const char* kDefaultStateDirectory = "/var/lib/veltrane";
// A journal is a few kilobytes; anything far larger is not one of ours.
constexpr std::size_t kMaxJournalBytes = 4 << 20;
constexpr std::size_t kMaxValueLength = 253;  // a DNS name at most

// "veltrane0" -> "ufw-rules-veltrane0.json"; a name that is no plain interface name is
// spelled with "_" in place of its other characters, so it never leaves the directory.
std::string JournalName(const std::string& device) {
  // An empty name gives "ufw-rules-default.json"; a dot is replaced as well, so "wg0.5" gives
  // "ufw-rules-wg0_5.json".
  std::string safe = device.empty() ? "default" : device;
  for (char& c : safe) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return "ufw-rules-" + safe + ".json";
}

// Bytes from 0x80 up fail too: where char is signed they are negative and fail the first
// comparison, where it is unsigned they fail the second.
bool IsPlainValue(const std::string& v) {
  if (v.empty() || v.size() > kMaxValueLength || v[0] == '-') return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

Error SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MakeError("open %s: %s", dir, std::strerror(errno));
  const int rc = ::fsync(fd);
  // close() may overwrite errno, so the fsync error is kept first.
  const int saved = errno;
  ::close(fd);
  return rc == 0 ? Error() : MakeError("fsync %s: %s", dir, std::strerror(saved));
}

// Writes text to path as one step: a reader (or the next start after a crash) sees the old
// file or the new one.
Error WriteAtomically(const std::string& path, const std::string& text) {
  // The temporary file lies beside the target because rename() cannot cross file systems; O_TRUNC
  // clears what a crashed run left in it.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("open %s: %s", tmp, std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return MakeError("write %s: %s", tmp, std::strerror(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    return MakeError("sync %s: %s", tmp, std::strerror(saved));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    return MakeError("rename %s: %s", tmp, std::strerror(saved));
  }
  // The rename is sure to survive a power loss once the directory is synced; an error here is
  // returned although the new file is already in place.
  return SyncDirectory(std::filesystem::path(path).parent_path().string());
}

// Stores just the argument vectors, such as ["route", "allow", "in", ...]; LoadLocked() puts the
// program "ufw" back.
std::string ToJson(const std::vector<Command>& entries) {
  boost::json::array rules;
  for (const Command& c : entries) {
    boost::json::array args;
    for (const std::string& a : c.args) args.emplace_back(a);
    rules.emplace_back(std::move(args));
  }
  return json::JsonWrite(boost::json::object{{"rules", std::move(rules)}}, {.indent = 2}) + "\n";
}

}  // namespace

std::string StateDirectory() {
  const char* env = std::getenv("STATE_DIRECTORY");
  if (env && env[0] == '/') {
    // "/a:/b" gives "/a"; without a colon find() returns npos and substr() keeps the whole text.
    std::string first(env);
    return first.substr(0, first.find(':'));
  }
  return kDefaultStateDirectory;
}

UfwJournal::UfwJournal(std::string directory) : dir_(std::move(directory)) {}

UfwJournal::UfwJournal(std::string directory, const std::string& device) : UfwJournal(std::move(directory)) {
  Open(device);
}

void UfwJournal::Open(const std::string& device) {
  std::lock_guard lk(mu_);
  file_ = dir_ + "/" + JournalName(device);
  entries_.clear();
  LoadLocked();
}

std::string UfwJournal::file() const {
  std::lock_guard lk(mu_);
  return file_;
}

bool UfwJournal::IsRuleCommand(const Command& add) {
  // A null stands for a value slot. The shapes have 13 and 10 words, so the length alone decides
  // which one can match; a delete command fits neither, its second word being "delete".
  static const char* const kOnDevice[] = {"route", "allow", "in",    "on",    nullptr, "from", nullptr,
                                          "to",    nullptr, "port", nullptr, "proto", nullptr};
  static const char* const kEarlier[] = {"route", "allow", "from", nullptr, "to",
                                         nullptr, "port",  nullptr, "proto", nullptr};
  auto matches = [&](const char* const* words, std::size_t n) {
    if (add.program != "ufw" || add.args.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (words[i] ? add.args[i] != words[i] : !IsPlainValue(add.args[i])) return false;
    }
    return true;
  };
  return matches(kOnDevice, std::size(kOnDevice)) || matches(kEarlier, std::size(kEarlier));
}

// The source is args[6] in "route allow in on D from X" and args[3] in "route allow from X". The
// result may refer into add, so it must not be used after that command is gone.
const std::string& UfwJournal::RuleSource(const Command& add) {
  static const std::string none;
  if (add.args.size() > 6 && add.args[2] == "in") return add.args[6];
  if (add.args.size() > 3) return add.args[3];
  return none;
}

std::vector<Command> UfwJournal::EntriesFrom(const std::string& address) const {
  std::lock_guard lk(mu_);
  std::vector<Command> out;
  for (const Command& c : entries_)
    if (RuleSource(c) == address) out.push_back(c);
  return out;
}

void UfwJournal::LoadLocked() {
  // Whatever of an earlier run's journal cannot be read leaves this one incomplete: a rule of
  // that run may still be open, so removals ask ufw again.
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) incomplete_ = true;  // no file: nothing was left behind
    return;
  }
  std::string text;
  // One byte beyond the limit is asked for, so a file of exactly 4194304 bytes is accepted and a
  // longer one is recognised without reading it whole.
  text.resize(kMaxJournalBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxJournalBytes) {
    logging::Errorf("UFW: ignoring %s: larger than %d bytes", file_, kMaxJournalBytes);
    incomplete_ = true;
    return;
  }
  boost::json::value v;
  const Error err = json::JsonParse(text, v);
  const boost::json::value* rules = v.is_object() ? v.as_object().if_contains("rules") : nullptr;
  if (err || !rules || !rules->is_array()) {
    logging::Errorf("UFW: ignoring %s: not a rule journal: %s", file_, err.text());
    incomplete_ = true;
    return;
  }
  for (const boost::json::value& r : rules->as_array()) {
    // An entry that is no array keeps no words, and a word that is no string becomes empty;
    // IsRuleCommand() refuses both.
    Command c{"ufw", {}};
    if (r.is_array()) {
      for (const boost::json::value& a : r.as_array()) {
        c.args.push_back(a.is_string() ? std::string(a.as_string()) : std::string());
      }
    }
    if (!IsRuleCommand(c)) {
      logging::Errorf("UFW: ignoring an entry of %s that is no rule: %s", file_, boost::json::serialize(r));
      incomplete_ = true;
      continue;
    }
    // Listing a command once lets Forget() erase a single match and be done.
    if (std::find(entries_.begin(), entries_.end(), c) == entries_.end()) entries_.push_back(std::move(c));
  }
}

Error UfwJournal::SaveLocked() {
  if (file_.empty()) return Error("the rule journal was not opened");
  // An empty list means no file; one that was never written counts as removed.
  if (entries_.empty()) {
    if (::unlink(file_.c_str()) == 0) return SyncDirectory(dir_);
    if (errno == ENOENT) return Error();
    return MakeError("remove %s: %s", file_, std::strerror(errno));
  }
  // The directory appears with the first rule: a node that never opens one leaves no trace.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return MakeError("mkdir %s: %s", dir_, std::strerror(errno));
  }
  return WriteAtomically(file_, ToJson(entries_));
}

UfwJournal::Recorded UfwJournal::Record(const Command& add) {
  Recorded out;
  std::lock_guard lk(mu_);
  if (!IsRuleCommand(add)) {
    // From here on MayHoldRulesFrom() answers true for every address, as nothing in this class
    // resets the flag.
    incomplete_ = true;
    out.err = MakeError("not a rule command: %s", add.text());
    return out;
  }
  // fresh stays false for a listed command, so when its repeated add fails, RunInOrder() keeps the
  // entry that an earlier add made.
  if (std::find(entries_.begin(), entries_.end(), add) != entries_.end()) return out;
  entries_.push_back(add);
  out.fresh = true;
  out.err = SaveLocked();
  return out;
}

void UfwJournal::Forget(const Command& add) {
  std::lock_guard lk(mu_);
  const auto it = std::find(entries_.begin(), entries_.end(), add);
  if (it == entries_.end()) return;
  entries_.erase(it);
  // If the save fails, the file still lists the command until a later save succeeds, and the next
  // start would try the delete again.
  if (Error err = SaveLocked()) logging::Errorf("UFW: unable to update %s: %s", file_, err.text());
}

void UfwJournal::ForgetSource(const std::string& address) {
  std::lock_guard lk(mu_);
  const auto from = [&](const Command& c) { return RuleSource(c) == address; };
  if (std::none_of(entries_.begin(), entries_.end(), from)) return;
  // One save covers the whole address, where Forget() would save once per rule.
  std::erase_if(entries_, from);
  if (Error err = SaveLocked()) logging::Errorf("UFW: unable to update %s: %s", file_, err.text());
}

bool UfwJournal::MayHoldRulesFrom(const std::string& address) const {
  std::lock_guard lk(mu_);
  return incomplete_ ||
         std::any_of(entries_.begin(), entries_.end(), [&](const Command& c) { return RuleSource(c) == address; });
}

void UfwJournal::RemoveStaleRules() {
  // Entries() returns a copy and leaves mu_ free: Forget() locks it below, and other tasks need
  // not wait while ufw runs.
  for (const Command& add : Entries()) {
    const Command remove = createRemoveRuleCommand(add);
    logging::Infof("UFW: removing rule left by an earlier run: %s", remove.text());
    const RunResult r = RunCommand(remove);
    if (r.err) {
      logging::Errorf("Error excecuting ufw command %v: Error: %s.", remove.text(), r.err.text());
      continue;  // tried again at the next start
    }
    Forget(add);
  }
}

std::vector<Command> UfwJournal::Entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

}  // namespace veltrane::hostnet
