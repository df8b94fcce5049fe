#pragma once
// Chan<T>: a queue between tasks with the semantics of a Go channel.
//
//   capacity 0  a hand-over: send() waits until a receiver has taken the item.
//   capacity N  send() waits only while N items are queued.
//
// try_send() never waits. On a hand-over queue it succeeds only when a receiver is already
// blocked in recv()/recv_until(), so the item is never parked where nobody will pick it up.
// close() wakes everybody: sends fail, receives drain what is queued and then return nullopt.
//
// Select waits on several channels at once (receive side only) with an optional deadline; while
// it waits it counts as a blocked receiver of each of its hand-over channels, for send() and
// try_send() alike.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace veltrane {

using Clock = std::chrono::steady_clock;

namespace detail {
// Wakes a Select that is waiting on several channels. A Select that is blocked counts as a
// receiver for try_send() on a hand-over channel: the sender claims it (at most one sender per
// wait), parks its item in that channel, and the Select takes from that channel first.
struct SelectSignal {
  std::mutex mu;  // guards fired, blocked, claimed_by
  std::condition_variable cv;
  bool fired = false;
  bool blocked = false;              // waiting in cv, not yet claimed
  const void* claimed_by = nullptr;  // the channel that holds an item promised to this Select
  void fire() {
    {
      std::lock_guard lk(mu);
      fired = true;
    }
    cv.notify_all();
  }
  bool claim(const void* channel) {
    {
      std::lock_guard lk(mu);
      if (!blocked || claimed_by) return false;
      blocked = false;
      claimed_by = channel;
      fired = true;
    }
    cv.notify_all();
    return true;
  }
};
}  // namespace detail

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Blocks until the item is queued (capacity > 0) or taken (capacity 0). False when closed.
  bool send(T v) { return send_impl(std::move(v), std::nullopt); }

  // As send(), but gives up at the deadline; false on time-out or when closed.
  bool send_until(T v, Clock::time_point deadline) { return send_impl(std::move(v), deadline); }
  template <class Rep, class Period>
  bool send_for(T v, std::chrono::duration<Rep, Period> d) {
    return send_until(std::move(v), Clock::now() + d);
  }

  // Never blocks; false when the item could not be placed at once.
  bool try_send(T v) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (!has_room_locked() && !claim_blocked_select_locked()) return false;
    buf_.push_back(std::move(v));
    notify_locked();
    return true;
  }

  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> recv() { return recv_impl(std::nullopt); }
  std::optional<T> recv_until(Clock::time_point deadline) { return recv_impl(deadline); }
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> d) {
    return recv_until(Clock::now() + d);
  }

  // Takes an item when one is ready now. `closed` (optional) reports a closed, drained channel.
  std::optional<T> try_recv(bool* closed = nullptr) {
    std::unique_lock lk(mu_);
    auto v = take_locked();
    if (closed) *closed = !v && closed_;
    return v;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notify_locked();
    space_cv_.notify_all();  // blocked senders give up
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Select support: observers are fired whenever an item becomes available or on close.
  void add_observer(const std::shared_ptr<detail::SelectSignal>& s) {
    std::lock_guard lk(mu_);
    observers_.push_back(s);
  }
  void remove_observer(const std::shared_ptr<detail::SelectSignal>& s) {
    std::lock_guard lk(mu_);
    observers_.remove(s);
  }

 private:
  // A sender blocked on a hand-over queue, waiting for a receiver to take its value.
  struct Offer {
    std::optional<T> value;
    bool taken = false;
  };

  // Room for an item without a new receiver: queue space, or a blocked receiver that no
  // other parked item is already promised to.
  bool has_room_locked() const {
    if (capacity_ > 0) return buf_.size() < capacity_;
    return waiting_receivers_ > buf_.size();
  }

  // On a hand-over channel, promises the next item to a Select blocked on this channel.
  bool claim_blocked_select_locked() {
    if (capacity_ > 0) return false;
    for (auto& o : observers_) {
      if (o->claim(this)) return true;
    }
    return false;
  }

  std::optional<T> take_locked() {
    if (!buf_.empty()) {
      T v = std::move(buf_.front());
      buf_.pop_front();
      // A queue slot opened, or an offer may now move into the buffer.
      space_cv_.notify_all();
      return v;
    }
    while (!offers_.empty()) {
      Offer* o = offers_.front();
      offers_.pop_front();
      if (!o->value) continue;
      T v = std::move(*o->value);
      o->value.reset();
      o->taken = true;
      space_cv_.notify_all();
      return v;
    }
    return std::nullopt;
  }

  bool send_impl(T v, std::optional<Clock::time_point> deadline) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      auto ready = [&] { return closed_ || buf_.size() < capacity_; };
      if (deadline) {
        if (!space_cv_.wait_until(lk, *deadline, ready)) return false;
      } else {
        space_cv_.wait(lk, ready);
      }
      if (closed_) return false;
      buf_.push_back(std::move(v));
      notify_locked();
      return true;
    }
    if (has_room_locked()) {  // a receiver is already blocked: hand the value straight over
      buf_.push_back(std::move(v));
      notify_locked();
      return true;
    }
    Offer offer;
    offer.value = std::move(v);
    offers_.push_back(&offer);
    notify_locked();
    auto done = [&] { return offer.taken || closed_; };
    bool ok = deadline ? space_cv_.wait_until(lk, *deadline, done) : (space_cv_.wait(lk, done), true);
    if (offer.taken) return true;
    (void)ok;
    offers_.remove(&offer);  // timed out or closed before anybody took it
    return false;
  }

  std::optional<T> recv_impl(std::optional<Clock::time_point> deadline) {
    std::unique_lock lk(mu_);
    if (auto v = take_locked()) return v;
    ++waiting_receivers_;
    // A blocked receiver makes room on a hand-over queue: wake try_send/send waiters.
    space_cv_.notify_all();
    auto ready = [&] { return closed_ || !buf_.empty() || !offers_.empty(); };
    if (deadline) {
      data_cv_.wait_until(lk, *deadline, ready);
    } else {
      data_cv_.wait(lk, ready);
    }
    --waiting_receivers_;
    if (auto v = take_locked()) return v;
    return std::nullopt;
  }

  void notify_locked() {
    data_cv_.notify_all();
    for (auto& o : observers_) o->fire();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable data_cv_;   // receivers wait here for items
  std::condition_variable space_cv_;  // senders wait here for room or a taker
  std::deque<T> buf_;
  std::list<Offer*> offers_;
  std::size_t waiting_receivers_ = 0;
  bool closed_ = false;
  std::list<std::shared_ptr<detail::SelectSignal>> observers_;
};

// Waits on several channels at once and runs the handler of the first that yields an item.
//
//   Select sel;
//   sel.on(a, [&](std::optional<A> v) { ... })   // nullopt: channel closed
//      .on(b, [&](std::optional<B> v) { ... });
//   bool got = sel.wait_until(deadline);         // false on time-out
class Select {
 public:
  template <class T, class F>
  Select& on(Chan<T>& ch, F handler) {
    cases_.push_back(Case{
        &ch,
        [&ch, handler]() mutable -> bool {
          bool closed = false;
          auto v = ch.try_recv(&closed);
          if (v) {
            handler(std::move(v));
            return true;
          }
          if (closed) {
            handler(std::optional<T>{});
            return true;
          }
          return false;
        },
        [&ch](const std::shared_ptr<detail::SelectSignal>& s) { ch.add_observer(s); },
        [&ch](const std::shared_ptr<detail::SelectSignal>& s) { ch.remove_observer(s); }});
    return *this;
  }

  // Blocks until one case ran.
  void wait() { wait_impl(std::nullopt); }
  // True when a case ran, false when the deadline passed first.
  bool wait_until(Clock::time_point deadline) { return wait_impl(deadline); }
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) {
    return wait_until(Clock::now() + d);
  }

 private:
  struct Case {
    const void* channel;
    std::function<bool()> try_take;
    std::function<void(const std::shared_ptr<detail::SelectSignal>&)> subscribe;
    std::function<void(const std::shared_ptr<detail::SelectSignal>&)> unsubscribe;
  };

  bool try_all() {
    // Start at a rotating index so that a busy channel cannot starve the others.
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      std::size_t k = (start_ + i) % cases_.size();
      if (cases_[k].try_take()) {
        start_ = k + 1;
        return true;
      }
    }
    return false;
  }

  bool wait_impl(std::optional<Clock::time_point> deadline) {
    if (try_all()) return true;
    auto sig = std::make_shared<detail::SelectSignal>();
    for (auto& c : cases_) c.subscribe(sig);
    bool ran = false;
    for (;;) {
      if (try_all()) {
        ran = true;
        break;
      }
      const void* claimed = nullptr;
      bool woken = true;
      {
        std::unique_lock lk(sig->mu);
        sig->blocked = true;
        auto ready = [&] { return sig->fired; };
        if (deadline) {
          woken = sig->cv.wait_until(lk, *deadline, ready);
        } else {
          sig->cv.wait(lk, ready);
        }
        sig->blocked = false;
        sig->fired = false;
        claimed = sig->claimed_by;
        sig->claimed_by = nullptr;
      }
      // An item parked for us must be taken before anything else, or it would be stranded.
      if (claimed && try_channel(claimed)) {
        ran = true;
        break;
      }
      if (!woken) break;
    }
    for (auto& c : cases_) c.unsubscribe(sig);
    return ran;
  }

  bool try_channel(const void* channel) {
    for (std::size_t k = 0; k < cases_.size(); ++k) {
      if (cases_[k].channel == channel && cases_[k].try_take()) {
        start_ = k + 1;
        return true;
      }
    }
    return false;
  }

  std::vector<Case> cases_;
  std::size_t start_ = 0;
};

}  // namespace veltrane
