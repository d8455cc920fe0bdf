// SPDX-License-Identifier: LGPL-2.1-or-later
// The request mix and the checks of every request's callback.
//
// Client threads each run a main context of their own and make blocking and
// non-blocking requests of every kind, with and without cancellables, in
// bursts over the library's window too; a canceller thread cancels some of
// their requests from outside; a reporter thread never runs its context and
// only sends read/write failure reports. Status callbacks make requests
// through the same table.
//
// The checks, for each request the library accepted:
// - its callback runs at most once, in the thread that made it;
// - it runs where that thread runs its context, within the deadline (both
//   timeouts of a call: 25 s waiting for a slot, 25 s for the reply), unless
//   it was cancelled or a last stop came first;
// - none after a cancel from the requesting thread; after a cancel from
//   another thread only if the completion was already dispatching, that is
//   if the requester's main context had already polled before the cancel
//   returned (the one window the library leaves);
// - none whose dispatch began after a last stop had returned;
// - no bus limit error, for the library's calls or the application's own.
#pragma once

#include <functional>

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace soak {

using Rng = std::mt19937_64;

enum class Kind {
  kGet,
  kGetFromShare,
  kGetAll,
  kSetup,
  kSetupProvider,
  kRelease,
  kReport,
  kGetBlocking,
  kGetFromShareBlocking,
  kGetAllBlocking,
  kReleaseBlocking,
  kCount
};
const char *kind_name(Kind kind);
// The method a request of this kind calls: its lane in the library.
const char *method_of(Kind kind);

// Disk and share ids the soak's fixture holds, and some it does not.
const std::vector<std::string> &disk_ids();
const std::vector<std::string> &share_ids();

struct RequestSettings {
  int clients = 4;
  double deadline = 65;          // seconds from acceptance to the callback
  double actions_per_second = 40;  // per client thread
  // Since when the service has been free of held replies, freezes and
  // delays past the call timeout (+infinity while it is not); unset: the
  // liveness of the window is not judged.
  std::function<double()> calm_since;
  // How long a reply may take from the service to its requester's context.
  double answer_margin = 2;
  // Part of every unique name (application names, unknown ids) of this
  // process's requests, so that another client process's calls in the
  // simulator's log are never taken for its own.
  std::string process_tag;
};

// A TakeCallLog reply, a(sv), taken now: the service has answered each call
// in it, but those of the methods in `unsure` (held, or maybe delayed).
void note_answered(GVariant *calls, const std::set<std::string> &unsure);

class RequestMix {
 public:
  void start(RequestSettings settings, guint64 seed);
  // Stops making requests, waits for the callbacks still due (up to the
  // deadline) and checks them, then ends the threads.
  void finish();
  // The requests made from status callbacks: their deadlines (the event
  // bus's thread runs its context), checked from outside.
  void check_event_thread_requests();
  // Called as a last stop is about to begin: what each client's context
  // had done by then decides which waiting requests the stop excuses.
  void last_stop_begins();
  // Has each client make a burst of releases over the window, and returns
  // once they are made (or after 2 s).
  void release_bursts();

 private:
  void client(int index, guint64 seed);
  void canceller(guint64 seed);
  void reporter(guint64 seed);
  RequestSettings settings_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// One request of the kind from the current thread, which is a status
// callback's (the event bus's thread). Takes no lock of the soak's.
void request_from_status_callback(Kind kind, Rng &rng);

}  // namespace soak
