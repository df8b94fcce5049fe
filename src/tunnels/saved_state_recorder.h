#pragma once
// Keeps the saved node state (tunnels/saved_state.h) in step with the node.
//
// Whoever changes the node's state (client parameters, peer information, peers ended) calls
// Changed(); a task of the recorder's own then captures the state and rewrites the file when it
// differs from what the file holds, so neither the receive task nor a table lock ever waits on
// the disk. It also looks every `rescan` interval, for changes nobody reported (the stale-peer
// cleaner). Nothing is written before the controller has given this run a state (Arm), so a
// node started from the file never rewrites it with its own, older view.
//
// The controller keeps the last word: Forget() deletes the file and stops writing until the
// next login's client parameters arm the recorder again. Hold() stops writing and keeps the
// file, for the daemon ending its peers on its way out (a restart must find them).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tunnels/saved_state.h"

namespace veltrane::tunnels {

class SavedStateRecorder {
 public:
  using Capture = std::function<SavedNodeState()>;

  // capture gives the node's state as applied now (CaptureNodeState in the daemon).
  SavedStateRecorder(Capture capture, std::chrono::milliseconds rescan = std::chrono::seconds(20));
  ~SavedStateRecorder();
  SavedStateRecorder(const SavedStateRecorder&) = delete;
  SavedStateRecorder& operator=(const SavedStateRecorder&) = delete;

  // The file to keep, once the configuration names the device; before it nothing is written.
  void Open(std::string path);
  std::string path() const;

  void Arm();       // the controller's client parameters: its state is the node's from now on
  void Changed();   // the state may have changed
  void Refresh();   // write again even when unchanged: the controller was heard until now
  void Forget();    // delete the file; no writing until Arm
  void Hold();      // no writing until Arm; the file stays

  // Waits until every change reported before the call is on disk (tests, orderly ends).
  void Flush();

 private:
  void Run(std::stop_token stop);
  void WriteIfChanged(std::unique_lock<std::mutex>& lk);

  const Capture capture_;
  const std::chrono::milliseconds rescan_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any wake_;
  std::condition_variable_any written_;
  std::string path_;
  bool armed_ = false;
  bool dirty_ = false;
  bool refresh_ = false;
  std::uint64_t generation_ = 0;  // counts Forget/Hold/Arm: a capture taken before one is void
  std::uint64_t requested_ = 0, done_ = 0;  // changes reported and changes handled
  std::string lastBody_;                     // what the file holds, received time left out
  std::jthread task_;                        // last: it runs on the members above
};

}  // namespace veltrane::tunnels
