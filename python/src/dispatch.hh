// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the binding's non-blocking requests run and how their outcomes reach
// Python. Nothing here touches Python: outcomes are C++ values queued on a
// sink, and Python takes them when it is woken, in its own thread, so no
// thread of the library or of the event bus ever waits for the GIL.
#pragma once

#include <storage_manager.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace smpy {

// One thread of the binding's own that iterates a main context: the
// non-blocking requests of GLib main contexts and the blocking setup are
// made there, so they complete there, and every subscription delivers
// there. Started on first use; it runs until the process ends (a request
// may complete at any time before that).
class Worker {
 public:
  static Worker &instance();
  GMainContext *context() const noexcept { return context_; }
  // Runs `job` in the worker thread, soon, in the order of the calls.
  void run(std::function<void()> job);

 private:
  Worker();
  static gpointer thread_main(gpointer self);
  GMainContext *context_;
};

// A main context of one asyncio loop's own. The loop's requests are made
// from its thread with this context as the thread's default, so they
// complete here; the loop dispatches it, without blocking, whenever one of
// two descriptors is readable: the context's wake-up (an answer came) or a
// timer set to its next timeout (the library's clock of its calls). That
// saves a request the two hand-overs to and from the worker.
//
// Nothing of the library's or of a request holds this object: a call
// holds the GMainContext only until its answer comes. So once the loop
// lets go of it, what is answered later goes with the context, undelivered
// (its reply hears that it was dropped), and keeps nothing alive.
class LoopContext {
 public:
  LoopContext();
  ~LoopContext();
  LoopContext(const LoopContext &) = delete;
  LoopContext &operator=(const LoopContext &) = delete;

  int wakeup_fd() const noexcept { return wakeup_fd_; }
  int timer_fd() const noexcept { return timer_fd_; }
  // Makes the context the calling thread's default, for a request; false
  // when another thread holds it.
  bool enter() noexcept;
  // Ends enter(), with the timer set for what the request left here.
  void leave() noexcept;
  // Dispatches what is ready, without blocking, and sets the timer;
  // `timer` when the timer's descriptor is what woke the loop.
  void dispatch(bool timer) noexcept;

 private:
  void arm() noexcept;

  GMainContext *context_;
  int wakeup_fd_ = -1;
  int timer_fd_ = -1;
  // When the timer fires (monotonic microseconds), or -1 when it is off.
  gint64 armed_us_ = -1;
};

// A request that the library dropped without an answer (a cancellation, or
// the library's last stop).
struct Dropped {
  bool cancelled;
};

// What a request or a subscription hands back: nothing (a release), a
// record, a list, a text (a setup's answer), an error, a removed-old event,
// or the word that it was dropped.
using Payload = std::variant<std::monostate, storage::Info, std::vector<storage::Info>, std::string,
                             storage::Error, storage::RemovedOldEvent, Dropped>;

struct Outcome {
  std::uint64_t token;
  Payload payload;
};

// Receives outcomes, from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void push(Outcome outcome) = 0;
};

// The outcomes of one event loop (an asyncio loop or a GLib main context),
// queued until it takes them. An eventfd is readable while some are queued:
// the loop watches it.
class Port final : public Sink {
 public:
  Port();
  ~Port() override;
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  int fd() const noexcept { return fd_; }
  void push(Outcome outcome) override;
  std::vector<Outcome> take();
  // Runs `deliver` and takes what it, and any other thread meanwhile,
  // queued: no wake-up is made for that, the taker being right here.
  template <typename Deliver>
  std::vector<Outcome> take_after(Deliver deliver) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      held_ = true;
    }
    deliver();
    std::vector<Outcome> taken;
    std::lock_guard<std::mutex> hold(lock_);
    held_ = false;
    taken.swap(queue_);
    return taken;
  }

 private:
  int fd_;
  std::mutex lock_;  // guards queue_ and held_; never held across a call out
  std::vector<Outcome> queue_;
  bool held_ = false;  // a take_after() is running
};

// The one outcome of a blocking call, waited for with the GIL released.
class Waiter final : public Sink {
 public:
  void push(Outcome outcome) override;
  Payload wait();

 private:
  std::mutex lock_;  // guards outcome_
  std::condition_variable ready_;
  std::optional<Payload> outcome_;
};

// The answer of one request, sent once: when the library's callable is
// destroyed uncalled (a cancellation, the last stop, a request that could
// not be made), the sink hears that it was dropped, so no caller waits for
// ever.
class Reply {
 public:
  Reply(std::shared_ptr<Sink> sink, std::uint64_t token) : sink_(std::move(sink)), token_(token) {}
  ~Reply();
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;

  void send(Payload payload);
  void mark_cancelled() noexcept { cancelled_ = true; }

 private:
  std::shared_ptr<Sink> sink_;
  std::uint64_t token_;
  std::atomic<bool> sent_{false};
  std::atomic<bool> cancelled_{false};
};

// The cancellation of one setup or release.
class Cancel {
 public:
  Cancel(storage::Cancellable cancellable, std::weak_ptr<Reply> reply)
      : cancellable_(std::move(cancellable)), reply_(std::move(reply)) {}
  void cancel();

 private:
  storage::Cancellable cancellable_;
  std::weak_ptr<Reply> reply_;
};

// The non-blocking requests, made in `loop`'s context from the calling
// thread (the loop's), or in the worker thread when `loop` is null; each
// answers `token` on `sink`.
void get(LoopContext *loop, std::shared_ptr<Sink> sink, std::uint64_t token, std::string disk_id);
void get_from_share(LoopContext *loop, std::shared_ptr<Sink> sink, std::uint64_t token,
                    std::string share_id);
void get_all(LoopContext *loop, std::shared_ptr<Sink> sink, std::uint64_t token);
std::shared_ptr<Cancel> setup(LoopContext *loop, std::shared_ptr<Sink> sink, std::uint64_t token,
                              std::string disk_id, std::string app_id, std::string user_id,
                              bool provider);
std::shared_ptr<Cancel> release(LoopContext *loop, std::shared_ptr<Sink> sink, std::uint64_t token,
                                std::string disk_id, std::string app_id, std::string user_id);

// Which storages a status subscription is about.
enum class Target { disk, share, all };

// Subscriptions that deliver in the worker thread, each event as an outcome
// of `token` on `sink`.
storage::Subscription subscribe(std::shared_ptr<Sink> sink, std::uint64_t token, Target target,
                                const std::string &id, storage::Event kind);
storage::Subscription subscribe_removed_old(std::shared_ptr<Sink> sink, std::uint64_t token,
                                            storage::RemoveOld kind);

}  // namespace smpy
