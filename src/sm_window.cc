// SPDX-License-Identifier: LGPL-2.1-or-later
// The window of calls in flight (sm_window.hh).
//
// A call is sent as a plain method call message with
// g_dbus_connection_send_message(), and the window's filter on the
// connection, in GIO's worker thread, picks its reply out by serial. So a
// reply frees its slot the moment it reaches the process, whoever sent the
// call and whether or not the requester ever runs its context, and the
// next waiting call goes out right there. GIO's own per-call machinery
// would bind both the sending and the completion to the sending thread's
// context, which is what let a thread without a main loop clog the window.
//
// Lock discipline: window_lock (sm_lock.hh says what it guards, and its
// rank) is static, valid before the first start and after the last stop.
// No other lock of the library is taken while it is held, and no
// application code and no destroy notify of anyone else's runs under
// it, so the GLib calls that can run those (dropping a main context,
// destroying a source, disconnecting from a cancellable) come after it is
// released, through an Aftermath. It is held across
// g_dbus_connection_send_message(), so that the call's serial is filed
// before the filter can look for its reply; GIO runs none of the
// library's code while it sends (the window gives GIO no cancellable).
#include "sm_window.hh"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "glib_ptr.hh"
#include "sm_lock.hh"
#include "sm_owner.hh"


namespace sm {
namespace {

std::atomic<gint64> call_timeout_ms{kCallTimeoutMs};

gint64 timeout_from_now() {
  return g_get_monotonic_time() + call_timeout_ms.load() * G_TIME_SPAN_MILLISECOND;
}

// How often a clock looks whether a connection closed while it has calls:
// GIO tells of the closing only in the context the connection was made in,
// which nobody may run.
constexpr gint64 kClosedCheckUs = 500 * G_TIME_SPAN_MILLISECOND;

// When a clock whose earliest timeout is `timeout_us` fires next.
gint64 next_check(gint64 timeout_us) {
  const gint64 check = g_get_monotonic_time() + kClosedCheckUs;
  return timeout_us < 0 || check < timeout_us ? check : timeout_us;
}

struct Line;
struct Lane;
struct Clock;

// Where a call is. It moves only through move_to(), and only forwards.
enum class State {
  kNew,      // being submitted
  kWaiting,  // in its lane's queue
  kOnWire,   // sent; holds a slot until its reply comes or the line closes
  kDone,     // answered, failed, or settled before it was sent
};
inline constexpr int kStates = 4;

// The moves a call may make, kMoves[from][to]:
// - kNew -> kWaiting: no slot at its submission, or others wait;
// - kNew -> kOnWire: sent at its submission;
// - kNew -> kDone: its outcome taken before its submission filed it (a
//   cancellable that was cancelled already);
// - kWaiting -> kOnWire: sent as a slot frees;
// - kWaiting -> kDone: timed out, cancelled or its line closed, never sent;
// - kOnWire -> kDone: answered, the send failed, or its line closed.
// A sent call that times out or is cancelled stays on the wire: the bus
// still counts it.
inline constexpr bool kMoves[kStates][kStates] = {
    //            kNew   kWaiting kOnWire kDone
    /* kNew */     {false, true,    true,   true},
    /* kWaiting */ {false, false,   true,   true},
    /* kOnWire */  {false, false,   false,  true},
    /* kDone */    {false, false,   false,  false},
};

const char *state_name(State state) {
  switch (state) {
    case State::kNew: return "new";
    case State::kWaiting: return "waiting";
    case State::kOnWire: return "on the wire";
    case State::kDone: return "done";
  }
  return "unknown";
}

// The cancel handler's hold on its call. The cancellable keeps it as long
// as the handler stays connected, which may be longer than the call lives:
// the window disconnects only where no "cancelled" emission can be running
// in the same thread.
struct CancelLink {
  std::atomic<int> refs{2};  // the call's and the handler's
  struct Call *call GUARDED_BY(window_lock);
};

// One request's method call, from its submission until its outcome has
// been handed over and nobody holds it any more.
struct Call {
  std::atomic<int> refs{1};
  // Set at submission, then read-only. No hold on the connection: its line
  // holds it while the call may go out, and an outcome that waits in a
  // context that never runs must not keep a closed connection alive (GIO
  // hands that out again as long as anyone holds it).
  glib::GPtr<GDBusMessage> message;
  // The caller's cancellable, held weakly: the window lets go of it at
  // once, and only looks for it again to disconnect its handler.
  GWeakRef cancellable;
  const char *method = nullptr;
  bool blocking = false;
  Delivery delivery = Delivery::kAnyThread;
  CompletionFunc complete = nullptr;
  gpointer data = nullptr;
  GDestroyNotify destroy = nullptr;
  bool completion_ran = false;  // written once, by the thread that runs it

  State state GUARDED_BY(window_lock) = State::kNew;
  Line *line GUARDED_BY(window_lock) = nullptr;
  Lane *lane GUARDED_BY(window_lock) = nullptr;
  GList *wait_link GUARDED_BY(window_lock) = nullptr;  // its place in the lane's queue
  guint32 serial GUARDED_BY(window_lock) = 0;
  // Who may answer it: the watch of its destination on its line, and what
  // the watch knew when the call was sent.
  OwnerWatch *watch GUARDED_BY(window_lock) = nullptr;
  guint64 owner_epoch GUARDED_BY(window_lock) = 0;
  // Timed out on the wire: its slot is held until the reply comes.
  bool expired GUARDED_BY(window_lock) = false;
  // The outcome is taken: handed over, or never to be (its context went).
  bool outcome_taken GUARDED_BY(window_lock) = false;
  // The requester's context, referenced until the outcome is taken, and
  // the clock there that times the call out, with the call's place in it.
  glib::GPtr<GMainContext> context GUARDED_BY(window_lock);
  Clock *clock GUARDED_BY(window_lock) = nullptr;
  GList *clock_link GUARDED_BY(window_lock) = nullptr;
  gint64 timeout_us GUARDED_BY(window_lock) = 0;  // monotonic
  CancelLink *cancel_link = nullptr;  // the call's reference, set at submission
  gulong cancel_handler GUARDED_BY(window_lock) = 0;
};

#if defined(SM_CHECK_STATES)
constexpr bool kCheckMoves = true;
#else
constexpr bool kCheckMoves = false;
#endif

[[noreturn]] void fail_move(State from, State to) {
  std::fprintf(stderr, "lib_storage_manager: call state: no move from %s to %s\n",
               state_name(from), state_name(to));
  std::abort();
}

// The one way a call's state changes. The checking builds (the CMake
// option SM_LOCK_CHECKS) abort on a move that kMoves does not allow.
void move_to(Call *call, State next) REQUIRES(window_lock) {
  assert_held(window_lock);
  if (kCheckMoves && !kMoves[static_cast<int>(call->state)][static_cast<int>(next)]) {
    fail_move(call->state, next);
  }
  call->state = next;
}

Call *ref_call(Call *call) {
  call->refs.fetch_add(1, std::memory_order_relaxed);
  return call;
}

// The handler's reference goes when GLib finalizes its closure, after any
// emission that runs the handler: an order of GLib's that TSan cannot see,
// so the handler announces its end (notice_cancel) and the last owner takes
// it over here.
void unref_cancel_link(CancelLink *link) {
  if (link->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  taking_over(link);
  delete link;
}

// Takes no library lock: the last reference may go anywhere.
void unref_call(Call *call) {
  if (call->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (call->cancel_link != nullptr) unref_cancel_link(call->cancel_link);
  if (!call->completion_ran && call->destroy != nullptr) call->destroy(call->data);
  g_weak_ref_clear(&call->cancellable);
  delete call;
}

// The calls of one method of one kind on a line.
struct Lane {
  // Set when it is made, then read-only.
  const char *method;  // static
  bool blocking;
  guint reserve;       // slots of its own; 0 past the library's kLanes lanes
  guint in_flight GUARDED_BY(window_lock) = 0;
  GQueue waiting GUARDED_BY(window_lock) = G_QUEUE_INIT;  // Call *, referenced, oldest first
  // Calls that timed out on the wire and still hold their slots, since
  // when (real time), and how many the log last named.
  guint expired GUARDED_BY(window_lock) = 0;
  gint64 expired_since_us GUARDED_BY(window_lock) = 0;
  guint expired_logged GUARDED_BY(window_lock) = 0;
  bool log_due GUARDED_BY(window_lock) = false;
};

// The calls of the library on one connection: the bus counts replies
// awaited per connection, so each has its own budget.
struct Line {
  // Set when it is made, then read-only.
  glib::GPtr<GDBusConnection> connection;
  guint filter_id = 0;
  gulong closed_handler = 0;
  bool retired GUARDED_BY(window_lock) = false;
  guint users GUARDED_BY(window_lock) = 0;        // started modules that keep the line
  guint in_flight GUARDED_BY(window_lock) = 0;    // calls holding a slot
  // Of those, the slots beyond their lanes' reserves.
  guint shared_in_use GUARDED_BY(window_lock) = 0;
  guint waiting GUARDED_BY(window_lock) = 0;      // calls in the lanes' queues
  std::vector<std::unique_ptr<Lane>> lanes GUARDED_BY(window_lock);
  size_t next_lane GUARDED_BY(window_lock) = 0;   // where the next round of sending starts
  // Serial -> Call *, referenced: the calls on the wire.
  glib::GPtr<GHashTable> on_wire GUARDED_BY(window_lock){
      g_hash_table_new(g_direct_hash, g_direct_equal)};
  // One per destination the line's calls went to (one in practice).
  std::vector<std::unique_ptr<OwnerWatch>> watches GUARDED_BY(window_lock);
};

// The watch of `destination` on the line, started before the first call
// to it is sent.
OwnerWatch *watch_for(Line *line, const char *destination) REQUIRES(window_lock) {
  assert_held(window_lock);
  for (const auto &watch : line->watches) {
    if (watch->name() == destination) return watch.get();
  }
  line->watches.push_back(std::make_unique<OwnerWatch>(line->connection.get(), destination));
  return line->watches.back().get();
}

GList *lines GUARDED_BY(window_lock) = nullptr;

// The timeouts of the calls made in one context: one source there for all
// of them, so that a burst of requests costs the context one source, not
// one each. It exists while its context has calls whose outcome is still
// to come, and each of those holds a reference to the context, so the
// context outlives it.
struct Clock {
  GMainContext *context;  // set when it is made, then read-only
  glib::GPtr<GSource> source GUARDED_BY(window_lock);  // attached to `context`
  // Call *, unreferenced: a call leaves as its outcome is taken.
  GQueue calls GUARDED_BY(window_lock) = G_QUEUE_INIT;
  gint64 ready_us GUARDED_BY(window_lock) = -1;  // when the source fires next
};

// GMainContext * -> Clock *
GHashTable *clocks GUARDED_BY(window_lock) = nullptr;

// What a locked section leaves to do once window_lock is released.
struct Aftermath {
  struct Outcome {
    Call *call;  // referenced
    glib::GPtr<GMainContext> context;
    GVariant *reply;
    GError *error;
  };
  std::vector<Outcome> outcomes;
  std::vector<Call *> unrefs;
  std::vector<glib::GPtr<GSource>> clocks;  // retired: to destroy
  std::vector<Line *> retired;
  std::vector<Lane *> lanes_to_log;  // valid while window_lock is held
  std::vector<std::string> log_lines;
  // Inside a request: outcomes for any thread go to their requester's
  // context too, so that no completion runs inside the request.
  bool inside_request = false;
};

Line *find_line(GDBusConnection *connection) REQUIRES(window_lock) {
  assert_held(window_lock);
  for (GList *link = lines; link != nullptr; link = link->next) {
    auto *line = static_cast<Line *>(link->data);
    if (line->connection.get() == connection) return line;
  }
  return nullptr;
}

GDBusMessage *notice_reply(GDBusConnection *connection, GDBusMessage *message,
                           gboolean incoming, gpointer) noexcept;
void notice_close(GDBusConnection *connection, gboolean, GError *, gpointer) noexcept;

Line *line_for(GDBusConnection *connection) REQUIRES(window_lock) {
  assert_held(window_lock);
  if (Line *line = find_line(connection)) return line;
  auto *line = new Line;
  line->connection = glib::ref(connection);
  // Neither callback holds data of the line's: they find it by connection,
  // so one that runs after the line is gone finds nothing.
  line->filter_id = g_dbus_connection_add_filter(connection, notice_reply, nullptr, nullptr);
  line->closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(notice_close), nullptr);
  lines = g_list_prepend(lines, line);
  return line;
}

void retire_if_idle(Line *line, Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  if (line->retired || line->users != 0 || line->in_flight != 0 || line->waiting != 0) {
    return;
  }
  line->retired = true;
  lines = g_list_remove(lines, line);
  after.retired.push_back(line);
}

// Times the call out at `timeout_us`.
void set_timeout(Call *call, gint64 timeout_us) REQUIRES(window_lock) {
  assert_held(window_lock);
  call->timeout_us = timeout_us;
  Clock *clock = call->clock;
  const gint64 ready_us = next_check(timeout_us);
  if (clock->ready_us < 0 || ready_us < clock->ready_us) {
    clock->ready_us = ready_us;
    g_source_set_ready_time(clock->source.get(), ready_us);
  }
}

void leave_clock(Call *call, Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  Clock *clock = call->clock;
  if (clock == nullptr) return;
  g_queue_delete_link(&clock->calls, call->clock_link);
  call->clock = nullptr;
  call->clock_link = nullptr;
  if (!g_queue_is_empty(&clock->calls)) return;
  g_hash_table_remove(clocks, clock->context);
  // Destroyed with window_lock released; the source's data is the clock,
  // which goes with it.
  after.clocks.push_back(std::move(clock->source));
}

// Claims the call's outcome for this caller and returns the slot to fill
// with it, or nullptr if it was claimed before. The requester's context
// goes with the outcome, to be released once window_lock is; from here on
// neither a cancellation nor the clock finds anything to do.
Aftermath::Outcome *take_outcome(Call *call, Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  if (call->outcome_taken) return nullptr;
  call->outcome_taken = true;
  if (call->cancel_link != nullptr) call->cancel_link->call = nullptr;
  leave_clock(call, after);
  after.outcomes.push_back({ref_call(call), std::move(call->context), nullptr, nullptr});
  return &after.outcomes.back();
}

// Claims the outcome for an error, if it is still to be claimed.
void settle_with_error(Call *call, GError *(*make_error)(), Aftermath &after)
    REQUIRES(window_lock) {
  assert_held(window_lock);
  if (Aftermath::Outcome *outcome = take_outcome(call, after)) outcome->error = make_error();
}

GError *timed_out_error() {
  return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
}

GError *closed_error() {
  return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
}

GError *cancelled_error() {
  return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
}

Lane *lane_for(Line *line, const char *method, bool blocking) REQUIRES(window_lock) {
  assert_held(window_lock);
  for (const std::unique_ptr<Lane> &lane : line->lanes) {
    if (lane->blocking == blocking && g_strcmp0(lane->method, method) == 0) return lane.get();
  }
  const guint reserve = line->lanes.size() < kLanes ? kLaneReserve : 0;
  line->lanes.push_back(std::unique_ptr<Lane>(new Lane{method, blocking, reserve}));
  return line->lanes.back().get();
}

// The rule of the shares: a lane may have up to its share in flight, its
// reserve whatever the others hold, and beyond it the shared slots that
// are free; the line never has more than the budget.
bool may_send(const Line *line, const Lane *lane) REQUIRES(window_lock) {
  assert_held(window_lock);
  if (line->in_flight >= kBudget || lane->in_flight >= kLaneShare) return false;
  return lane->in_flight < lane->reserve || line->shared_in_use < kSharedSlots;
}

// The call goes on the wire, in a slot of its lane.
void take_slot(Call *call) REQUIRES(window_lock) {
  assert_held(window_lock);
  move_to(call, State::kOnWire);
  Lane *lane = call->lane;
  if (lane->in_flight >= lane->reserve) ++call->line->shared_in_use;
  ++lane->in_flight;
  ++call->line->in_flight;
}

// Names the lane in the next log of timed-out calls that hold slots.
void note_expired_change(Lane *lane, Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  if (lane->log_due) return;
  lane->log_due = true;
  after.lanes_to_log.push_back(lane);
}

// A sent call's reply came, or none can come: it gives its slot back and
// is done.
void give_slot_back(Call *call, Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  move_to(call, State::kDone);
  Lane *lane = call->lane;
  --lane->in_flight;
  if (lane->in_flight >= lane->reserve) --call->line->shared_in_use;
  --call->line->in_flight;
  if (call->expired) {
    call->expired = false;
    --lane->expired;
    note_expired_change(lane, after);
  }
}

std::string lane_name(const Lane *lane) {
  return std::string(lane->method) + (lane->blocking ? " (blocking)" : "");
}

// Says once in syslog, for each lane whose count changed in this locked
// section, how many of its calls timed out and still hold their slots.
// Caller holds window_lock, at the end of its section.
void log_expired_changes(Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  for (Lane *lane : after.lanes_to_log) {
    lane->log_due = false;
    if (lane->expired == lane->expired_logged) continue;
    const std::string name = lane_name(lane);
    if (lane->expired == 0) {
      after.log_lines.push_back("sm_window : no call of " + name +
                                " that timed out holds a slot any more");
    } else {
      glib::GPtr<GDateTime> since = glib::take(
          g_date_time_new_from_unix_local(lane->expired_since_us / G_USEC_PER_SEC));
      glib::GCharPtr when = glib::take(g_date_time_format(since.get(), "%F %T"));
      glib::GCharPtr text = glib::take(g_strdup_printf(
          "sm_window : %u calls of %s timed out and still hold their slots, since %s; they "
          "hold them until the service answers or leaves the bus",
          lane->expired, name.c_str(), when.get()));
      after.log_lines.push_back(text.get());
    }
    lane->expired_logged = lane->expired;
  }
  after.lanes_to_log.clear();
}

void enqueue(Lane *lane, Call *call) REQUIRES(window_lock) {
  assert_held(window_lock);
  move_to(call, State::kWaiting);
  g_queue_push_tail(&lane->waiting, ref_call(call));
  call->wait_link = lane->waiting.tail;
  ++call->line->waiting;
}

// Takes the call out of its lane's queue, in O(1) by its link; the queue's
// reference goes to `after`.
void dequeue(Call *call, Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  g_queue_delete_link(&call->lane->waiting, call->wait_link);
  call->wait_link = nullptr;
  --call->line->waiting;
  after.unrefs.push_back(call);
}

// Settles a call that was never sent, with the error `make_error` makes
// unless its outcome was taken before. A waiting call leaves its lane's
// queue and is done, and its line retires if that left it idle; a call
// still being submitted has no line yet, and its submission finds the
// outcome taken.
void settle_unsent(Call *call, GError *(*make_error)(), Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  settle_with_error(call, make_error, after);
  if (call->state != State::kWaiting) return;
  dequeue(call, after);
  move_to(call, State::kDone);
  retire_if_idle(call->line, after);
}

// Sends one call of `line`, which has a slot for it in the call's lane. A
// send that fails (the connection closed) frees the slot at once.
void send_on_line(Line *line, Call *call, Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  take_slot(call);
  call->watch = watch_for(line, g_dbus_message_get_destination(call->message.get()));
  call->owner_epoch = call->watch->epoch();
  glib::Error error;
  guint32 serial = 0;
  if (g_dbus_connection_send_message(line->connection.get(), call->message.get(),
                                     G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial, error)) {
    call->serial = serial;
    g_hash_table_insert(line->on_wire.get(), GUINT_TO_POINTER(serial), ref_call(call));
    return;
  }
  give_slot_back(call, after);
  if (Aftermath::Outcome *outcome = take_outcome(call, after)) outcome->error = error.release();
}

// Sends the oldest waiting call of the lane if it may have a slot; a call
// that waited past its timeout is not sent but completes with the
// timed-out error. False when the lane has nothing it may send.
bool send_next(Line *line, Lane *lane, gint64 now, Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  while (!g_queue_is_empty(&lane->waiting) && may_send(line, lane)) {
    auto *call = static_cast<Call *>(lane->waiting.head->data);
    if (call->outcome_taken || now >= call->timeout_us) {
      settle_unsent(call, timed_out_error, after);
      continue;
    }
    dequeue(call, after);
    send_on_line(line, call, after);
    return true;
  }
  return false;
}

// Gives free slots to waiting calls, one lane after the other in turn, so
// that the shared slots go round the lanes that wait for them.
void send_waiting(Line *line, Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  if (line->waiting == 0) return;
  const gint64 now = g_get_monotonic_time();
  const size_t count = line->lanes.size();
  bool sent = true;
  while (sent && line->waiting != 0) {
    sent = false;
    for (size_t i = 0; i < count; ++i) {
      Lane *lane = line->lanes[(line->next_lane + i) % count].get();
      sent = send_next(line, lane, now, after) || sent;
    }
    line->next_lane = (line->next_lane + 1) % count;
  }
}

// The connection closed: the bus has forgotten every call on it, so their
// slots are free; those not answered yet, and those waiting, complete with
// GIO's closed error.
void close_line(Line *line, Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  GHashTableIter iter;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, line->on_wire.get());
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    auto *call = static_cast<Call *>(value);
    give_slot_back(call, after);
    settle_with_error(call, closed_error, after);
    after.unrefs.push_back(call);
    g_hash_table_iter_remove(&iter);
  }
  for (const std::unique_ptr<Lane> &lane : line->lanes) {
    while (!g_queue_is_empty(&lane->waiting)) {
      settle_unsent(static_cast<Call *>(lane->waiting.head->data), closed_error, after);
    }
  }
  retire_if_idle(line, after);
}

// ---- handing outcomes over, with window_lock released ----

struct Delivered {
  Call *call;  // referenced
  GVariant *reply;
  GError *error;
};

void run_completion(Call *call, GVariant *reply, GError *error) noexcept {
  call->completion_ran = true;
  call->complete(call->data, reply, error);
}

// The cancel handler stays connected after the call is done unless it is
// disconnected here, where no emission of the cancellable can be running
// in this thread: in the requester's context, after the completion ran.
// A call made without a cancellable has nothing to do here, and takes no
// lock.
void disconnect_cancel_handler(Call *call) {
  if (call->cancel_link == nullptr) return;
  gulong handler = 0;
  {
    Locked locked(window_lock);
    std::swap(handler, call->cancel_handler);
  }
  if (handler == 0) return;
  // A cancellable the caller has let go of took its handlers with it.
  glib::GPtr<GCancellable> cancellable =
      glib::take(static_cast<GCancellable *>(g_weak_ref_get(&call->cancellable)));
  if (cancellable) g_cancellable_disconnect(cancellable.get(), handler);
}

gboolean dispatch_delivered(gpointer data) noexcept {
  auto *delivered = static_cast<Delivered *>(data);
  taking_over(delivered);
  GVariant *reply = std::exchange(delivered->reply, nullptr);
  GError *error = std::exchange(delivered->error, nullptr);
  run_completion(delivered->call, reply, error);
  disconnect_cancel_handler(delivered->call);
  return G_SOURCE_REMOVE;
}

// Also runs when the context is freed before it dispatched the outcome.
void free_delivered(gpointer data) noexcept {
  auto *delivered = static_cast<Delivered *>(data);
  taking_over(delivered);
  if (delivered->reply != nullptr) g_variant_unref(delivered->reply);
  if (delivered->error != nullptr) g_error_free(delivered->error);
  unref_call(delivered->call);
  delete delivered;
}

void deliver(Call *call, GMainContext *context, GVariant *reply, GError *error,
             bool inside_request) {
  if (call->delivery == Delivery::kAnyThread && !inside_request) {
    run_completion(call, reply, error);
    return;
  }
  glib::GPtr<GSource> idle = glib::take(g_idle_source_new());
  g_source_set_priority(idle.get(), G_PRIORITY_DEFAULT);
  auto *delivered = new Delivered{ref_call(call), reply, error};
  handing_over(delivered);
  g_source_set_callback(idle.get(), dispatch_delivered, delivered, free_delivered);
  g_source_attach(idle.get(), context);
}

// A retired line has left `lines`: nobody else can reach it, so its
// guarded fields need no lock here.
void stop_watches(Line *line) NO_THREAD_SAFETY_ANALYSIS {
  for (const auto &watch : line->watches) watch->stop(line->connection.get());
}

void finish(Aftermath &after) {
  for (const std::string &line : after.log_lines) syslog(LOG_WARNING, "%s", line.c_str());
  for (auto &clock : after.clocks) g_source_destroy(clock.get());
  after.clocks.clear();
  for (Aftermath::Outcome &outcome : after.outcomes) {
    deliver(outcome.call, outcome.context.get(), outcome.reply, outcome.error,
            after.inside_request);
    // If the requester's context had no other owner left, this frees it,
    // and the outcome with it, undispatched.
    outcome.context.reset();
    unref_call(outcome.call);
  }
  for (Call *call : after.unrefs) unref_call(call);
  for (Line *line : after.retired) {
    stop_watches(line);
    g_signal_handler_disconnect(line->connection.get(), line->closed_handler);
    g_dbus_connection_remove_filter(line->connection.get(), line->filter_id);
    delete line;
  }
}

// ---- the callbacks: the reply filter, the closed signal, the clock, the
// cancel handler ----

GVariant *reply_values(GDBusMessage *reply) {
  GVariant *body = g_dbus_message_get_body(reply);
  return body != nullptr ? g_variant_ref(body)
                         : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0));
}

// The owner changes of the destinations of the calls, read in the order
// the connection received them.
GDBusMessage *notice_owner_change(GDBusConnection *connection, GDBusMessage *message) {
  Locked locked(window_lock);
  if (Line *line = find_line(connection)) {
    for (const auto &watch : line->watches) watch->observe(message);
  }
  return message;
}

// In GIO's worker thread, for every message the connection receives. A
// reply is the answer to a call of the window's only if its serial names
// the call and its sender is the peer the call was routed to.
GDBusMessage *notice_reply(GDBusConnection *connection, GDBusMessage *message,
                           gboolean incoming, gpointer) noexcept {
  if (!incoming) return message;
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (OwnerWatch::may_be_owner_change(message)) return notice_owner_change(connection, message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) {
    return message;
  }
  const gpointer serial = GUINT_TO_POINTER(g_dbus_message_get_reply_serial(message));
  Aftermath after;
  {
    Locked locked(window_lock);
    Line *line = find_line(connection);
    if (line == nullptr) return message;
    for (const auto &watch : line->watches) watch->observe(message);
    auto *call = static_cast<Call *>(g_hash_table_lookup(line->on_wire.get(), serial));
    if (call == nullptr ||
        !call->watch->may_answer(g_dbus_message_get_sender(message), call->owner_epoch)) {
      return message;
    }
    g_hash_table_steal(line->on_wire.get(), serial);
    after.unrefs.push_back(call);  // the table's reference
    give_slot_back(call, after);
    if (Aftermath::Outcome *outcome = take_outcome(call, after)) {
      if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
        g_dbus_message_to_gerror(message, &outcome->error);
      } else {
        outcome->reply = reply_values(message);
      }
    }
    send_waiting(line, after);
    retire_if_idle(line, after);
    log_expired_changes(after);
  }
  finish(after);
  return message;
}

// In the context the connection was made in, if that ever runs.
void notice_close(GDBusConnection *connection, gboolean, GError *, gpointer) noexcept {
  Aftermath after;
  {
    Locked locked(window_lock);
    if (Line *line = find_line(connection)) close_line(line, after);
    log_expired_changes(after);
  }
  finish(after);
}

// The call's timeout has come. Caller holds window_lock.
void time_out(Call *call, Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  if (call->outcome_taken) return;  // settled by an earlier one's closing
  Line *line = call->line;
  if (line != nullptr && g_dbus_connection_is_closed(line->connection.get())) {
    // No reply can come: GIO's "closed" may never be seen in a context
    // nobody runs.
    close_line(line, after);
    return;
  }
  if (call->state != State::kOnWire) {
    settle_unsent(call, timed_out_error, after);
    return;
  }
  // A sent call keeps its slot: the bus still awaits its reply.
  settle_with_error(call, timed_out_error, after);
  call->expired = true;
  Lane *lane = call->lane;
  if (lane->expired++ == 0) lane->expired_since_us = g_get_real_time();
  note_expired_change(lane, after);
}

// Completes the calls of every line whose connection has closed.
void close_closed_lines(Aftermath &after) REQUIRES(window_lock) {
  assert_held(window_lock);
  std::vector<Line *> closed;
  for (GList *link = lines; link != nullptr; link = link->next) {
    auto *line = static_cast<Line *>(link->data);
    if (g_dbus_connection_is_closed(line->connection.get())) closed.push_back(line);
  }
  for (Line *line : closed) close_line(line, after);
}

// In the clock's context, when the earliest timeout of its calls may have
// come, and at least every kClosedCheckUs while it has calls.
gboolean notice_timeouts(gpointer data) noexcept {
  auto *clock = static_cast<Clock *>(data);
  Aftermath after;
  {
    Locked locked(window_lock);
    const gint64 now = g_get_monotonic_time();
    std::vector<Call *> due;
    gint64 next = -1;
    for (GList *link = clock->calls.head; link != nullptr; link = link->next) {
      auto *call = static_cast<Call *>(link->data);
      if (call->timeout_us <= now) {
        due.push_back(call);
      } else if (next < 0 || call->timeout_us < next) {
        next = call->timeout_us;
      }
    }
    if (clock->source) {
      clock->ready_us = next_check(next);
      g_source_set_ready_time(clock->source.get(), clock->ready_us);
    }
    close_closed_lines(after);
    for (Call *call : due) time_out(call, after);
    log_expired_changes(after);
  }
  // The dispatch is done with the clock: a thread that destroys its source
  // meanwhile frees it once GLib's dispatch lets go of it.
  handing_over(clock);
  finish(after);
  return G_SOURCE_CONTINUE;
}

// In the cancelling thread, inside the "cancelled" emission, or inside
// submit_call()'s g_cancellable_connect() for a cancellable that already
// is cancelled.
void notice_cancel(GCancellable *, gpointer data) noexcept {
  auto *link = static_cast<CancelLink *>(data);
  Aftermath after;
  {
    Locked locked(window_lock);
    Call *call = link->call;
    handing_over(link);
    if (call == nullptr) return;
    if (call->state == State::kOnWire) {
      // A sent call keeps its slot until its reply comes.
      settle_with_error(call, cancelled_error, after);
    } else {
      settle_unsent(call, cancelled_error, after);
    }
  }
  finish(after);
}

void free_cancel_link(gpointer link) { unref_cancel_link(static_cast<CancelLink *>(link)); }

// A source that fires at its ready time.
gboolean dispatch_clock(GSource *, GSourceFunc callback, gpointer data) { return callback(data); }
GSourceFuncs clock_funcs = {nullptr, nullptr, dispatch_clock, nullptr, nullptr, nullptr};

// When the clock's source is destroyed and no dispatch of it runs: in the
// destroying thread, or at the end of the dispatch that was running.
void free_clock(gpointer clock) {
  taking_over(clock);
  delete static_cast<Clock *>(clock);
}

// Files the call in its context's clock, made if need be. Caller holds
// window_lock.
void join_clock(Call *call) REQUIRES(window_lock) {
  assert_held(window_lock);
  GMainContext *context = call->context.get();
  if (clocks == nullptr) clocks = g_hash_table_new(g_direct_hash, g_direct_equal);
  auto *clock = static_cast<Clock *>(g_hash_table_lookup(clocks, context));
  if (clock == nullptr) {
    clock = new Clock;
    clock->context = context;
    clock->source = glib::take(g_source_new(&clock_funcs, sizeof(GSource)));
    g_source_set_priority(clock->source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(clock->source.get(), notice_timeouts, clock, free_clock);
    g_source_attach(clock->source.get(), context);
    g_hash_table_insert(clocks, context, clock);
  }
  g_queue_push_tail(&clock->calls, call);
  call->clock = clock;
  call->clock_link = clock->calls.tail;
  set_timeout(call, timeout_from_now());
}

// What a blocking call's completion leaves for its waiting caller, in the
// caller's own thread.
struct Waiter {
  bool done = false;
  GVariant *reply = nullptr;
  GError *error = nullptr;
};

void wake_waiter(gpointer data, GVariant *reply, GError *error) noexcept {
  auto *waiter = static_cast<Waiter *>(data);
  waiter->reply = reply;
  waiter->error = error;
  waiter->done = true;
}

// Nobody else sees the call until it is submitted, so its guarded fields
// need no lock here.
Call *new_call(const CallRequest &request) NO_THREAD_SAFETY_ANALYSIS {
  auto *call = new Call;
  call->message = glib::take(g_dbus_message_new_method_call(request.service, request.path,
                                                            request.interface, request.method));
  if (request.parameters != nullptr) {
    g_dbus_message_set_body(call->message.get(), request.parameters);
    g_variant_unref(request.parameters);
  }
  call->method = request.method;
  call->blocking = request.blocking;
  g_weak_ref_init(&call->cancellable, request.cancellable);
  call->delivery = request.delivery;
  call->complete = request.complete;
  call->data = request.data;
  call->destroy = request.destroy;
  call->context = glib::take(g_main_context_ref_thread_default());
  if (request.cancellable != nullptr) {
    call->cancel_link = new CancelLink;
    call->cancel_link->call = call;
  }
  return call;
}

}  // namespace

void submit_call(const CallRequest &request) noexcept {
  Call *call = new_call(request);
  gulong handler = 0;
  if (request.cancellable != nullptr) {
    {
      // The handler may take the outcome, which goes with the clock.
      Locked locked(window_lock);
      join_clock(call);
    }
    // Without window_lock: on a cancellable that is already cancelled, the
    // handler runs right here and takes the call's outcome; GIO has then
    // dropped its reference to the link already, and returns 0.
    handler = g_cancellable_connect(request.cancellable, G_CALLBACK(notice_cancel),
                                    call->cancel_link, free_cancel_link);
  }
  Aftermath after;
  after.inside_request = true;
  {
    Locked locked(window_lock);
    if (call->clock == nullptr && !call->outcome_taken) join_clock(call);
    call->cancel_handler = handler;
    Line *line = line_for(request.connection);
    if (g_dbus_connection_is_closed(line->connection.get())) close_line(line, after);
    line = line_for(request.connection);
    call->line = line;
    call->lane = lane_for(line, call->method, call->blocking);
    if (call->outcome_taken) {
      // Cancelled before it was made: never sent.
      move_to(call, State::kDone);
    } else if (g_queue_is_empty(&call->lane->waiting) && may_send(line, call->lane)) {
      send_on_line(line, call, after);
    } else {
      enqueue(call->lane, call);
    }
    retire_if_idle(line, after);
    log_expired_changes(after);
  }
  after.unrefs.push_back(call);  // the submission's reference
  finish(after);
}

GVariant *call_and_wait(GDBusConnection *connection, const char *service, const char *path,
                        const char *interface, const char *method, GVariant *parameters,
                        GError **error) noexcept {
  glib::GPtr<GMainContext> context = glib::take(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  Waiter waiter;
  submit_call({connection, service, path, interface, method,
               parameters != nullptr ? g_variant_ref_sink(parameters) : nullptr, nullptr,
               Delivery::kRequesterContext, wake_waiter, &waiter, nullptr, true});
  // The outcome always comes here: the reply, the call's clock in this
  // context, or the connection's closing.
  while (!waiter.done) g_main_context_iteration(context.get(), TRUE);
  g_main_context_pop_thread_default(context.get());
  if (waiter.error != nullptr) g_propagate_error(error, waiter.error);
  return waiter.reply;
}

void window_attach(GDBusConnection *connection) noexcept {
  Locked locked(window_lock);
  ++line_for(connection)->users;
}

void window_detach(GDBusConnection *connection) noexcept {
  Aftermath after;
  {
    Locked locked(window_lock);
    if (Line *line = find_line(connection)) {
      if (line->users > 0) --line->users;
      // No reply comes on a closed connection: the window lets go of it,
      // so that GIO can make a new shared connection once nobody else
      // holds the old one.
      if (g_dbus_connection_is_closed(connection)) close_line(line, after);
      retire_if_idle(line, after);
    }
    log_expired_changes(after);
  }
  finish(after);
}

void window_let_go_of_closed() noexcept {
  Aftermath after;
  {
    Locked locked(window_lock);
    close_closed_lines(after);
    log_expired_changes(after);
  }
  finish(after);
}

void set_call_timeout_for_tests(gint64 milliseconds) noexcept { call_timeout_ms = milliseconds; }

guint calls_in_flight(const char *method) noexcept {
  Locked locked(window_lock);
  guint count = 0;
  for (GList *link = lines; link != nullptr; link = link->next) {
    for (const std::unique_ptr<Lane> &lane : static_cast<Line *>(link->data)->lanes) {
      if (method == nullptr || g_strcmp0(lane->method, method) == 0) count += lane->in_flight;
    }
  }
  return count;
}

guint calls_waiting(const char *method) noexcept {
  Locked locked(window_lock);
  guint count = 0;
  for (GList *link = lines; link != nullptr; link = link->next) {
    for (const std::unique_ptr<Lane> &lane : static_cast<Line *>(link->data)->lanes) {
      if (method == nullptr || g_strcmp0(lane->method, method) == 0) {
        count += g_queue_get_length(&lane->waiting);
      }
    }
  }
  return count;
}

}  // namespace sm
