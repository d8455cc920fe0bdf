// SPDX-License-Identifier: LGPL-2.1-or-later
// A main context that another thread iterates, as a GUI or service
// thread's would be. run() makes a call inside it and waits for it; hold()
// keeps that thread inside one call of the context until release(), so
// that deliveries queue up meanwhile. What goes to the thread through
// GLib (whose locks ThreadSanitizer does not see) is handed over under a
// mutex made before the thread.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "glib_ptr.hh"
#include "test_env.hh"

namespace test {

class ContextThread {
 public:
  ContextThread()
      : context_(glib::take(g_main_context_new())),
        loop_(glib::take(g_main_loop_new(context_.get(), FALSE))),
        thread_([this] {
          g_main_context_push_thread_default(context_.get());
          g_main_loop_run(loop_.get());
          g_main_context_pop_thread_default(context_.get());
        }) {}
  ~ContextThread() {
    if (held_) release();
    g_main_loop_quit(loop_.get());
    thread_.join();
  }
  ContextThread(const ContextThread &) = delete;
  ContextThread &operator=(const ContextThread &) = delete;

  GMainContext *get() const { return context_.get(); }
  std::thread::id id() const { return thread_.get_id(); }
  bool in_it() const { return std::this_thread::get_id() == id(); }

  void run(const std::function<void()> &work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_ = &work;
      done_ = false;
    }
    g_main_context_invoke(
        context_.get(),
        [](gpointer data) -> gboolean {
          auto *self = static_cast<ContextThread *>(data);
          const std::function<void()> *work = nullptr;
          {
            std::lock_guard<std::mutex> lock(self->mutex_);
            work = self->work_;
          }
          (*work)();
          {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->done_ = true;
          }
          self->notifier_.notify();
          return G_SOURCE_REMOVE;
        },
        this);
    ASSERT_TRUE(notifier_.wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return done_;
        },
        10000));
  }

  void hold() {
    held_ = true;
    g_main_context_invoke(
        context_.get(),
        [](gpointer data) -> gboolean {
          auto *self = static_cast<ContextThread *>(data);
          self->holding_ = true;
          self->notifier_.notify();
          self->notifier_.wait_until([self] { return !self->held_; }, 60000);
          self->holding_ = false;
          self->notifier_.notify();
          return G_SOURCE_REMOVE;
        },
        this);
    ASSERT_TRUE(notifier_.wait_until([this] { return holding_.load(); }));
  }
  // Returns once the thread left the held call.
  void release() {
    held_ = false;
    notifier_.notify();
    ASSERT_TRUE(notifier_.wait_until([this] { return !holding_; }));
  }

 private:
  std::mutex mutex_;
  const std::function<void()> *work_ = nullptr;  // guarded by mutex_
  bool done_ = false;                            // guarded by mutex_
  std::atomic<bool> held_{false}, holding_{false};
  Notifier notifier_;
  glib::GPtr<GMainContext> context_;
  glib::GPtr<GMainLoop> loop_;
  std::thread thread_;
};

}  // namespace test
