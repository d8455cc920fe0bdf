// SPDX-License-Identifier: LGPL-2.1-or-later
// Inside of a taloq consumer, shared by the client (taloq.cc) and the hooks
// that only the tests' archive carries (taloq_hooks.cc). Not part of
// taloq.h, and nothing here is exported.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "glib_ptr.hh"
#include "taloq.h"
#include "taloq_core.hh"

// A consumer's state, shared by reference count between its handle and its
// dispatch thread.
struct taloq_consumer {
  // One for the handle, one for the dispatch thread.
  std::atomic<int> refs{2};

  std::mutex mutex;
  std::condition_variable cond;  // signals `ready`

  // Guarded by mutex.
  bool dead = false;
  bool ready = false;        // the first owner lookup of the broker's name is done
  bool in_callback = false;  // the dispatch thread is inside a callback
  std::string owner;         // unique name of the broker, "" while it has none
  taloq::Matcher matcher;
  guint last_id = 0;

  // Set before event_consumer_new returns, then fixed.
  std::string name;
  glib::GPtr<GDBusConnection> connection;
  glib::GPtr<GMainContext> context;
  GThread *thread = nullptr;

  // Dispatch thread only.
  guint signal_id = 0;
  guint watch_id = 0;
  int pending_destroys = 0;

  taloq_consumer();
  ~taloq_consumer();
};

namespace taloq {

// Drops a reference; the last one frees the consumer.
void consumer_unref(taloq_consumer *consumer) noexcept;

// Handles an Event signal from `sender` (the tuple (a{sv})) as the bus
// would. Dispatch thread only.
void on_event_signal(taloq_consumer *consumer, const gchar *sender, GVariant *parameters) noexcept;

// How many consumers exist in the process, counting those that were freed
// but whose dispatch thread has not finished yet.
guint consumers_alive() noexcept;

// Waits until consumers_alive() is `count` or less, or `timeout` passes.
bool wait_consumers_alive(guint count, std::chrono::milliseconds timeout);

// Logs the exception being handled; with `error`, also reports it there.
// Called only from a handler, which keeps the exception (and what()) alive.
void report_exception(const char *function, GError **error = nullptr) noexcept;

// Set by taloq_consumer_set_plain_events (taloq_internal.h) only.
extern std::atomic<bool> plain_events;

}  // namespace taloq
