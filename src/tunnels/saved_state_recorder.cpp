#include "tunnels/saved_state_recorder.h"

#include <unistd.h>

#include <algorithm>

#include "logging/logger.h"

namespace veltrane::tunnels {

SavedStateRecorder::SavedStateRecorder(Capture capture, std::chrono::milliseconds rescan)
    : capture_(std::move(capture)), rescan_(rescan), task_([this](std::stop_token st) { Run(st); }) {}

SavedStateRecorder::~SavedStateRecorder() {
  task_.request_stop();
  wake_.notify_all();
}

void SavedStateRecorder::Open(std::string path) {
  std::lock_guard lk(mu_);
  path_ = std::move(path);
}

std::string SavedStateRecorder::path() const {
  std::lock_guard lk(mu_);
  return path_;
}

void SavedStateRecorder::Arm() {
  {
    std::lock_guard lk(mu_);
    armed_ = true;
    ++generation_;
    dirty_ = true;
    ++requested_;
  }
  wake_.notify_all();
}

void SavedStateRecorder::Changed() {
  {
    std::lock_guard lk(mu_);
    if (!armed_) return;
    dirty_ = true;
    ++requested_;
  }
  wake_.notify_all();
}

void SavedStateRecorder::Refresh() {
  {
    std::lock_guard lk(mu_);
    if (!armed_) return;
    dirty_ = refresh_ = true;
    ++requested_;
  }
  wake_.notify_all();
}

void SavedStateRecorder::Forget() {
  std::lock_guard lk(mu_);
  armed_ = false;
  ++generation_;
  lastBody_.clear();
  if (path_.empty() || ::access(path_.c_str(), F_OK) != 0) return;
  if (Error e = RemoveSavedStateFile(path_)) {
    logging::Errorf("Saved node state: %v\n", e);
  } else {
    logging::Infof("Saved node state %s deleted\n", path_);
  }
}

void SavedStateRecorder::Hold() {
  std::lock_guard lk(mu_);
  armed_ = false;
  ++generation_;
}

void SavedStateRecorder::Flush() {
  std::unique_lock lk(mu_);
  const std::uint64_t target = requested_;
  written_.wait(lk, [&] { return done_ >= target || !armed_; });
}

void SavedStateRecorder::Run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    wake_.wait_for(lk, stop, rescan_, [&] { return dirty_; });
    if (stop.stop_requested()) return;
    if (armed_) WriteIfChanged(lk);
    dirty_ = false;
    written_.notify_all();
  }
}

void SavedStateRecorder::WriteIfChanged(std::unique_lock<std::mutex>& lk) {
  const std::uint64_t generation = generation_;
  const std::uint64_t handled = requested_;
  const bool refresh = refresh_;
  refresh_ = false;
  // The capture takes the peer table's and the peers' locks: never under this one.
  lk.unlock();
  SavedNodeState state = capture_();
  const std::int64_t received = state.ReceivedAt;
  state.ReceivedAt = 0;
  std::string body = EncodeSavedState(state);
  state.ReceivedAt = received;
  const std::string text = EncodeSavedState(state);
  lk.lock();
  done_ = std::max(done_, handled);
  if (generation != generation_ || !armed_ || path_.empty()) return;  // forgotten or held meanwhile
  if (body == lastBody_ && !refresh) return;
  if (Error e = WriteSavedStateFile(path_, text)) {
    logging::Errorf("Saved node state not written: %v\n", e);
    return;
  }
  lastBody_ = std::move(body);
  logging::Debugf("Saved node state written: %d peers\n", state.Peers.size());
}

}  // namespace veltrane::tunnels
