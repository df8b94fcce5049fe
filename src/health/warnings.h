#pragma once
// The node's health warnings: what is wrong right now, for the operator.
//
// A module that can see a fault raises a warning through the small WarningSink interface that
// the composition root hands it, and clears it when the cause goes. Each warning is known by a
// stable code (and a subject, when several of one code can stand at once, as one per peer).
// A warning shows only once it has stood for its delay, so a blip never raises it; raising it
// again updates its text and keeps the time it began.
//
// The registry's own task writes one notify line when a warning shows and one when a shown
// warning clears, and then calls the change listeners. Raise and Clear never log and never wait,
// so any task may call them (the notification task included).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace veltrane::health {

enum class Severity { kError = 0, kWarning = 1, kInfo = 2 };  // worst first

// "error", "warning", "info".
std::string_view SeverityName(Severity s);

// What a module raises.
struct WarningSpec {
  std::string code;     // stable, in kebab case: "controller-unreachable"
  std::string subject;  // "" or what it is about (a peer name) when several may stand
  Severity severity = Severity::kWarning;
  std::string text;                  // one line for the operator
  bool cutsConnectivity = false;     // traffic does not get through while it stands
  std::chrono::milliseconds delay{0};  // how long it must stand before it shows
};

// The interface modules are given. Thread-safe; neither call blocks on anything but the
// registry's own short lock.
class WarningSink {
 public:
  virtual ~WarningSink() = default;
  virtual void Raise(const WarningSpec& warning) = 0;
  // Clears the warning (code, subject); nothing happens when it does not stand.
  virtual void Clear(std::string_view code, std::string_view subject = {}) = 0;
};

// A warning as it is shown.
struct Warning {
  std::string code;
  std::string subject;
  Severity severity = Severity::kWarning;
  std::string text;
  bool cutsConnectivity = false;
  std::chrono::system_clock::time_point since;  // when it was first raised
};

class Warnings final : public WarningSink {
 public:
  using Clock = std::chrono::steady_clock;

  Warnings();  // starts the registry's task
  ~Warnings() override;
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;

  void Raise(const WarningSpec& warning) override;
  void Clear(std::string_view code, std::string_view subject = {}) override;

  // The warnings that have stood for their delay, worst first, then oldest first.
  std::vector<Warning> Snapshot() const { return Snapshot(Clock::now()); }
  std::vector<Warning> Snapshot(Clock::time_point now) const;
  std::optional<Warning> Worst() const;

  // Called on the registry's task after a warning showed or a shown one cleared. Listeners are
  // added while the node is built, before anything raises.
  void OnChange(std::function<void()> listener);

  // From now on every warning raised for the first time waits `delay` instead of its own
  // (the configuration's "warning_delay"); none gives each its own delay again.
  void ReplaceDelays(std::optional<std::chrono::milliseconds> delay);

 private:
  struct Entry {
    WarningSpec spec;
    Clock::time_point raisedAt;
    std::chrono::system_clock::time_point since;
    bool announced = false;  // its "began" line was written
  };
  struct Announcement {
    bool began;
    Warning warning;
  };
  using Key = std::pair<std::string, std::string>;  // code, subject

  static Warning Shown(const Entry& e);
  void Run(std::stop_token stop);

  mutable std::mutex mu_;  // guards entries_, pending_, listeners_, delayOverride_
  std::condition_variable_any wake_;
  std::map<Key, Entry> entries_;
  std::vector<Announcement> pending_;  // "cleared" lines not yet written
  std::vector<std::function<void()>> listeners_;
  std::optional<std::chrono::milliseconds> delayOverride_;
  std::jthread task_;  // last: it runs on the members above
};

}  // namespace veltrane::health
