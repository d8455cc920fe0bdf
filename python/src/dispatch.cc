// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dispatch.hh"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace smpy {

namespace {

// Runs a queued job once, in the worker thread.
gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()> *>(data))();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()> *>(data); }

// An unexpected C++ failure of the worker thread, as the library's error.
storage::Error library_error(const char *what) {
  return storage::Error(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED, what);
}

// Makes the request `make` in `loop`'s context, or in the worker thread
// when `loop` is null; a request the library refuses (not started, a bad
// string) answers with its error.
template <typename Make>
void make_request(LoopContext *loop, std::shared_ptr<Reply> reply, Make make) {
  auto job = [reply, make = std::move(make)] {
    try {
      make(reply);
    } catch (const storage::Error &error) {
      reply->send(error);
    } catch (const std::exception &error) {
      reply->send(library_error(error.what()));
    }
  };
  if (loop == nullptr) {
    Worker::instance().run(std::move(job));
  } else if (loop->enter()) {
    job();
    loop->leave();
  } else {
    reply->send(library_error("the loop's main context is held by another thread"));
  }
}

// The library's callable of a request: hands the Result on to the reply.
template <typename T>
struct Deliver {
  std::shared_ptr<Reply> reply;
  void operator()(storage::Result<T> result) const {
    if (result.ok()) {
      reply->send(std::move(result).value());
    } else {
      reply->send(result.error());
    }
  }
};

template <>
struct Deliver<void> {
  std::shared_ptr<Reply> reply;
  void operator()(const storage::Result<void> &result) const {
    if (result.ok()) {
      reply->send(std::monostate{});
    } else {
      reply->send(result.error());
    }
  }
};

}  // namespace

Worker &Worker::instance() {
  // Never destroyed: a reply may come until the process ends.
  static Worker *worker = new Worker;
  return *worker;
}

Worker::Worker() : context_(g_main_context_new()) {
  g_thread_unref(g_thread_new("storage-python", thread_main, this));
}

gpointer Worker::thread_main(gpointer self) {
  GMainContext *context = static_cast<Worker *>(self)->context_;
  g_main_context_push_thread_default(context);
  for (;;) g_main_context_iteration(context, TRUE);
  return nullptr;
}

void Worker::run(std::function<void()> job) {
  g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)),
                             free_job);
}

LoopContext::LoopContext()
    : context_(g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING)),
      timer_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (timer_fd_ < 0) {
    g_main_context_unref(context_);
    throw std::system_error(errno, std::generic_category(), "timerfd_create");
  }
  // A new context polls its wake-up only; the library's sources here (the
  // answers, the clock of the calls) poll no descriptor.
  g_main_context_acquire(context_);
  gint priority = 0;
  gint timeout = 0;
  GPollFD wakeup{};
  g_main_context_prepare(context_, &priority);
  const gint polled = g_main_context_query(context_, G_MAXINT, &timeout, &wakeup, 1);
  g_main_context_release(context_);
  if (polled != 1) {
    close(timer_fd_);
    g_main_context_unref(context_);
    throw std::runtime_error("a new main context polls no wake-up descriptor");
  }
  wakeup_fd_ = wakeup.fd;
}

LoopContext::~LoopContext() {
  close(timer_fd_);
  g_main_context_unref(context_);
}

bool LoopContext::enter() noexcept {
  if (!g_main_context_acquire(context_)) return false;
  g_main_context_push_thread_default(context_);
  return true;
}

void LoopContext::leave() noexcept {
  g_main_context_pop_thread_default(context_);
  // The request's clock woke the context: that is taken here, so that the
  // loop does not wake for nothing (and an answer that is here already
  // is dispatched).
  g_main_context_iteration(context_, FALSE);
  arm();
  g_main_context_release(context_);
}

void LoopContext::dispatch(bool timer) noexcept {
  std::uint64_t expirations;
  if (timer && read(timer_fd_, &expirations, sizeof expirations) == sizeof expirations) armed_us_ = -1;
  if (!g_main_context_acquire(context_)) return;
  g_main_context_iteration(context_, FALSE);
  arm();
  g_main_context_release(context_);
}

// Sets the timer to the context's next timeout, unless it fires before
// that anyway (an early firing only dispatches nothing). The context is
// acquired.
void LoopContext::arm() noexcept {
  gint priority = 0;
  gint timeout_ms = -1;
  GPollFD fd{};
  g_main_context_prepare(context_, &priority);
  g_main_context_query(context_, G_MAXINT, &timeout_ms, &fd, 1);
  if (timeout_ms < 0) return;
  const gint64 due_us = g_get_monotonic_time() + gint64{timeout_ms} * G_TIME_SPAN_MILLISECOND;
  if (armed_us_ >= 0 && armed_us_ <= due_us) return;
  armed_us_ = due_us;
  itimerspec when{};
  when.it_value.tv_sec = due_us / G_USEC_PER_SEC;
  when.it_value.tv_nsec = (due_us % G_USEC_PER_SEC) * 1000;
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

Port::Port() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Port::~Port() { close(fd_); }

void Port::push(Outcome outcome) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> hold(lock_);
    was_empty = queue_.empty() && !held_;
    queue_.push_back(std::move(outcome));
  }
  // One wake-up per batch: the taker empties the whole queue. (A batch
  // that a take_after() takes may leave a wake-up for nothing.)
  if (was_empty) {
    const std::uint64_t one = 1;
    ssize_t written = write(fd_, &one, sizeof one);
    (void)written;  // only EAGAIN, at a counter already far from zero
  }
}

std::vector<Outcome> Port::take() {
  std::uint64_t count;
  ssize_t got = read(fd_, &count, sizeof count);
  (void)got;  // EAGAIN: a wake-up taken with an earlier batch
  std::vector<Outcome> taken;
  std::lock_guard<std::mutex> hold(lock_);
  taken.swap(queue_);
  return taken;
}

void Waiter::push(Outcome outcome) {
  std::lock_guard<std::mutex> hold(lock_);
  outcome_ = std::move(outcome.payload);
  ready_.notify_all();
}

Payload Waiter::wait() {
  std::unique_lock<std::mutex> hold(lock_);
  ready_.wait(hold, [this] { return outcome_.has_value(); });
  return std::move(*outcome_);
}

Reply::~Reply() {
  if (!sent_) sink_->push({token_, Dropped{cancelled_}});
}

void Reply::send(Payload payload) {
  if (sent_.exchange(true)) return;
  sink_->push({token_, std::move(payload)});
}

void Cancel::cancel() {
  if (auto reply = reply_.lock()) reply->mark_cancelled();
  cancellable_.cancel();
}

void get(LoopContext *loop, std::shared_ptr<Sink> sink, std::uint64_t token, std::string disk_id) {
  make_request(loop, std::make_shared<Reply>(std::move(sink), token),
            [disk_id = std::move(disk_id)](const std::shared_ptr<Reply> &reply) {
              storage::get_async(disk_id, Deliver<storage::Info>{reply});
            });
}

void get_from_share(LoopContext *loop, std::shared_ptr<Sink> sink, std::uint64_t token,
                    std::string share_id) {
  make_request(loop, std::make_shared<Reply>(std::move(sink), token),
            [share_id = std::move(share_id)](const std::shared_ptr<Reply> &reply) {
              storage::get_from_share_async(share_id, Deliver<storage::Info>{reply});
            });
}

void get_all(LoopContext *loop, std::shared_ptr<Sink> sink, std::uint64_t token) {
  make_request(loop, std::make_shared<Reply>(std::move(sink), token), [](const std::shared_ptr<Reply> &reply) {
    storage::get_all_async(Deliver<std::vector<storage::Info>>{reply});
  });
}

std::shared_ptr<Cancel> setup(LoopContext *loop, std::shared_ptr<Sink> sink, std::uint64_t token,
                              std::string disk_id, std::string app_id, std::string user_id,
                              bool provider) {
  auto reply = std::make_shared<Reply>(std::move(sink), token);
  storage::Cancellable cancellable;
  auto cancel = std::make_shared<Cancel>(cancellable, reply);
  make_request(loop, std::move(reply), [=](const std::shared_ptr<Reply> &reply) {
    if (provider) {
      storage::setup_provider_async(disk_id, app_id, user_id, Deliver<std::string>{reply}, cancellable);
    } else {
      storage::setup_async(disk_id, app_id, user_id, Deliver<std::string>{reply}, cancellable);
    }
  });
  return cancel;
}

std::shared_ptr<Cancel> release(LoopContext *loop, std::shared_ptr<Sink> sink, std::uint64_t token,
                                std::string disk_id, std::string app_id, std::string user_id) {
  auto reply = std::make_shared<Reply>(std::move(sink), token);
  storage::Cancellable cancellable;
  auto cancel = std::make_shared<Cancel>(cancellable, reply);
  make_request(loop, std::move(reply), [=](const std::shared_ptr<Reply> &reply) {
    storage::release_async(disk_id, app_id, user_id, Deliver<void>{reply}, cancellable);
  });
  return cancel;
}

storage::Subscription subscribe(std::shared_ptr<Sink> sink, std::uint64_t token, Target target,
                                const std::string &id, storage::Event kind) {
  auto deliver = [sink, token](const storage::Info &info) { sink->push({token, info}); };
  const storage::Delivery where = storage::in_context(Worker::instance().context());
  switch (target) {
    case Target::share:
      return storage::subscribe_share(id, kind, deliver, where);
    case Target::all:
      return storage::subscribe("", kind, deliver, where);
    case Target::disk:
      break;
  }
  return storage::subscribe(id, kind, deliver, where);
}

storage::Subscription subscribe_removed_old(std::shared_ptr<Sink> sink, std::uint64_t token,
                                            storage::RemoveOld kind) {
  return storage::subscribe_removed_old(
      kind, [sink, token](const storage::RemovedOldEvent &event) { sink->push({token, event}); },
      storage::in_context(Worker::instance().context()));
}

}  // namespace smpy
