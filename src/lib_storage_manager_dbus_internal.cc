// SPDX-License-Identifier: LGPL-2.1-or-later
// The bus connection to the storage service and the registry of pending
// non-blocking calls.
//
// Lock discipline:
// - lifetime_lock (static, never freed) guards the current generation, the
//   existence of dbus_mutex and the registry, and the window of calls in
//   flight (its count and its queue of waiting calls). Completion and cancel
//   handlers run in any thread at any time, also while the last stop tears
//   the module down, so they take it first, check that their call belongs
//   to the current initialisation, and only then touch dbus_mutex. The stop
//   clears the generation and frees dbus_mutex under it. It is held only
//   for short bookkeeping, never across a user callback or a GIO call, so a
//   stop never waits for a running callback.
// - dbus_mutex (recursive, on the heap) guards dbus_async_callback_info,
//   dbus_async_callback_id and every pending call's fields. Taken after
//   lifetime_lock, never before it.
// - awaited_lock (static, never freed) guards the sets of awaited reply
//   serials and each sent call's serial. A request holds it from before it
//   hands its call to GIO until the call's serial is filed, so a reply that
//   reaches the filter in between waits there instead of passing unnoticed.
//   It is the one lock held across a GIO call, so it is a leaf: nothing else
//   is taken while it is held, and it is never taken while lifetime_lock or
//   dbus_mutex is held (GIO's worker may hold the connection's lock while it
//   waits in g_cancellable_disconnect for a cancel handler, which waits for
//   lifetime_lock).
// - g_cancellable_connect() and g_cancellable_disconnect() are called with
//   neither lock held: GIO runs the handler at once inside a connect to a
//   cancelled cancellable, and makes a disconnect wait for a running
//   "cancelled" emission, whose handler takes both locks. Removals therefore
//   take the pending call out of the table under the locks and free it
//   after unlocking.
// The module variables themselves are written only by init_dbus() and
// uninit_dbus(), which the library's start lock serialises.
#include "lib_storage_manager_dbus_internal.h"

#include <syslog.h>

#include <atomic>

#include "glib_ptr.hh"
#include "sm_lock.hh"

extern "C" {

STORAGE_MANAGER_EXPORT gboolean dbus_inited = FALSE;
STORAGE_MANAGER_EXPORT GDBusConnection *dbus_connection = nullptr;
STORAGE_MANAGER_EXPORT GDBusProxy *dbus_proxy = nullptr;
STORAGE_MANAGER_EXPORT GRecMutex *dbus_mutex = nullptr;
STORAGE_MANAGER_EXPORT GHashTable *dbus_async_callback_info = nullptr;
STORAGE_MANAGER_EXPORT guint dbus_async_callback_id = 0;

}  // extern "C"

namespace {

// Statically allocated: valid before the first start and after the last
// stop, as GLib allows without g_mutex_init().
GMutex lifetime_lock;
GMutex awaited_lock;

// Generations count initialisations over the life of the process; the
// current one is 0 while the module is not initialised. Written only by
// init_dbus() and uninit_dbus(), under lifetime_lock; atomic because
// requests read it without the lock to tag their calls (requests never
// overlap a start or a stop).
guint64 last_generation = 0;
std::atomic<guint64> current_generation{0};

// The window of calls in flight, under lifetime_lock.
// - in_flight counts the library's non-blocking calls that hold a slot on
//   the bus: sent and not yet answered, plus those that got a slot and are
//   on their way to their requester's context to be sent. A call gives its
//   slot back when its reply reaches the connection (a filter in GIO's
//   worker thread matches the reply's serial), or, if no reply comes (GIO's
//   own error, a timeout), when GIO completes it: whichever takes the
//   serial out of the connection's set first. So a thread that never runs
//   its context holds no slots for the calls it sent. The count survives
//   stops: a call dropped by a stop still holds its slot on the bus until
//   its reply comes or GIO completes it.
// - waiting holds the call ids of requests of the current initialisation
//   that wait for a slot, oldest first. The calls themselves hang off their
//   pending calls (`waiting`), so a cancellation or a stop, which frees the
//   pending call, drops the call unsent with it; an id whose pending call is
//   gone is skipped. The last stop empties the queue.
// - A request sends at once while fewer than kMaxCallsInFlight are in
//   flight and nobody waits; otherwise it waits. A freed slot goes to the
//   oldest waiting call, which is handed with g_main_context_invoke to the
//   context its requester made it in: GIO binds a call's completion to the
//   thread-default context current when the call is issued, so the call is
//   issued there (at once when the freeing thread owns that context, else
//   when the requester's thread next runs it), and its callback runs there,
//   exactly once. A waiting call of a thread that never runs its context
//   is therefore never sent, and keeps the slot it was given.
guint in_flight = 0;
GQueue waiting = G_QUEUE_INIT;

void free_outgoing(sm::OutgoingCall *call) {
  if (call == nullptr) return;
  if (call->parameters != nullptr) g_variant_unref(call->parameters);
  g_clear_object(&call->cancellable);
  g_free(call->tag);
  g_main_context_unref(call->context);
  g_object_unref(call->connection);
  g_free(call);
}

// The set of reply serials awaited on a connection, kept with the
// connection: calls dropped by a stop still find it when they complete.
constexpr char kAwaitedKey[] = "lib-storage-manager-awaited-replies";

GHashTable *awaited_replies(GDBusConnection *connection) {
  auto *awaited = static_cast<GHashTable *>(g_object_get_data(G_OBJECT(connection), kAwaitedKey));
  if (awaited == nullptr) {
    awaited = g_hash_table_new(g_direct_hash, g_direct_equal);
    g_object_set_data_full(G_OBJECT(connection), kAwaitedKey, awaited,
                           reinterpret_cast<GDestroyNotify>(g_hash_table_destroy));
  }
  return awaited;
}

// The filter on dbus_connection while the module is initialised.
guint reply_filter = 0;

// Hands the call to GIO in the current thread, whose thread-default context
// is the requester's, and files its serial so that its reply's arrival
// gives the slot back. GIO numbers a call in the thread that makes it; a
// call it completes at once (its cancellable already cancelled) gets no
// serial, and its completion gives the slot back.
void send_now(sm::OutgoingCall *call) {
  call->handled = true;
  sm::CallTag *tag = call->tag;
  call->tag = nullptr;  // the completion handler's from here on
  tag->awaited = static_cast<GHashTable *>(
      g_object_get_data(G_OBJECT(call->connection), kAwaitedKey));
  sm::Locked<GMutex> filing(&awaited_lock);
  const guint32 before = g_dbus_connection_get_last_serial(call->connection);
  g_dbus_connection_call(call->connection, sm::kServiceName, sm::kServicePath,
                         sm::kServiceInterface, call->method, call->parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, sm::kDefaultTimeout, call->cancellable,
                         call->handler, tag);
  const guint32 serial = g_dbus_connection_get_last_serial(call->connection);
  // The completion cannot run before this returns: it is dispatched in the
  // context this thread holds.
  if (serial != before && tag->awaited != nullptr) {
    tag->serial = serial;
    g_hash_table_add(tag->awaited, GUINT_TO_POINTER(serial));
  }
}

bool is_current(const sm::CallTag *tag) {
  const guint64 generation = current_generation;
  return generation != 0 && tag->generation == generation;
}

// Undoes what a failed init_dbus() obtained, so that nothing leaks and the
// next attempt starts from nothing.
void release_partial_init() {
  g_clear_object(&dbus_proxy);
  g_clear_object(&dbus_connection);
  sm::free_mutex(dbus_mutex);
  dbus_mutex = nullptr;
}

// Takes the pending call out of the table without freeing it. Caller holds
// dbus_mutex.
dbus_async_callback_t *steal_pending(guint id) {
  gpointer value = nullptr;
  if (dbus_async_callback_info == nullptr ||
      !g_hash_table_steal_extended(dbus_async_callback_info, GUINT_TO_POINTER(id), nullptr,
                                   &value)) {
    return nullptr;
  }
  return static_cast<dbus_async_callback_t *>(value);
}

}  // namespace

namespace sm {

CallTag *call_tag_new(guint id, const char *method) noexcept {
  auto *tag = g_new0(CallTag, 1);
  tag->generation = current_generation;
  tag->id = id;
  tag->method = method;
  return tag;
}

Caller find_caller(const CallTag *tag) noexcept {
  Caller caller;
  Locked<GMutex> alive(&lifetime_lock);
  if (!is_current(tag)) return caller;
  caller.current = true;
  Locked<GRecMutex> locked(dbus_mutex);
  if (auto *pending = static_cast<dbus_async_callback_t *>(
          g_hash_table_lookup(dbus_async_callback_info, GUINT_TO_POINTER(tag->id)))) {
    caller.found = true;
    caller.callback = pending->callback;
    caller.user_data = pending->user_data;
  }
  return caller;
}

namespace {

// A waiting call that got a slot, now in its requester's context. A stop or
// a cancellation may have come since it left the queue: it is then dropped,
// never sent, and its slot goes to the next one.
gboolean send_when_its_turn_comes(gpointer data) {
  auto *call = static_cast<OutgoingCall *>(data);
  bool still_wanted = false;
  {
    Locked<GMutex> alive(&lifetime_lock);
    if (is_current(call->tag)) {
      Locked<GRecMutex> locked(dbus_mutex);
      still_wanted = g_hash_table_contains(dbus_async_callback_info,
                                           GUINT_TO_POINTER(call->tag->id));
    }
  }
  if (still_wanted) {
    // The context is owned by this thread here (GIO's invoke guarantees
    // it), so it can be made thread-default for the call to bind to.
    g_main_context_push_thread_default(call->context);
    send_now(call);
    g_main_context_pop_thread_default(call->context);
  }
  return G_SOURCE_REMOVE;
}

// Runs once the call is done with, sent or not, also when its context went
// away before its turn came.
void end_waiting_call(gpointer data) {
  auto *call = static_cast<OutgoingCall *>(data);
  bool handled = false;
  {
    // The call was handed over under this lock, by another thread maybe.
    Locked<GMutex> alive(&lifetime_lock);
    handled = call->handled;
  }
  free_outgoing(call);
  if (!handled) release_slot(nullptr);
}

}  // namespace

void send_or_queue(OutgoingCall *call) noexcept {
  bool send = false;
  {
    Locked<GMutex> alive(&lifetime_lock);
    if (in_flight < kMaxCallsInFlight && g_queue_is_empty(&waiting)) {
      ++in_flight;
      send = true;
    } else {
      Locked<GRecMutex> locked(dbus_mutex);
      auto *pending = static_cast<dbus_async_callback_t *>(
          g_hash_table_lookup(dbus_async_callback_info, GUINT_TO_POINTER(call->tag->id)));
      // No pending call: its cancellable was cancelled before the request
      // was made. A request that would wait is then forgotten, never sent.
      if (pending != nullptr) {
        pending->waiting = call;
        g_queue_push_tail(&waiting, GUINT_TO_POINTER(call->tag->id));
        return;
      }
    }
  }
  if (send) send_now(call);
  free_outgoing(call);
}

namespace {

// A waiting call that got a slot, and (referenced) the context to send it
// in. Both are read under lifetime_lock: once the call is handed to its
// context, its requester's thread may send and free it at any moment.
struct Handover {
  OutgoingCall *call = nullptr;
  GMainContext *context = nullptr;
};

// Gives one slot back and gives it to the oldest waiting call that is still
// wanted. Caller holds lifetime_lock.
Handover pass_slot_on() {
  --in_flight;
  Handover next;
  while (next.call == nullptr && !g_queue_is_empty(&waiting)) {
    const guint id = GPOINTER_TO_UINT(g_queue_pop_head(&waiting));
    Locked<GRecMutex> locked(dbus_mutex);
    auto *pending = static_cast<dbus_async_callback_t *>(
        g_hash_table_lookup(dbus_async_callback_info, GUINT_TO_POINTER(id)));
    if (pending != nullptr) std::swap(next.call, pending->waiting);
  }
  if (next.call != nullptr) {
    ++in_flight;
    next.context = g_main_context_ref(next.call->context);
  }
  return next;
}

// Sends the call that got a slot, in its requester's context: right here
// when this thread owns that context, otherwise when the requester's
// thread next iterates it. The handover's own reference keeps the context
// alive until the call is attached to it, even if the call is sent and
// freed meanwhile.
void send_in_its_context(const Handover &next) {
  if (next.call == nullptr) return;
  g_main_context_invoke_full(next.context, G_PRIORITY_DEFAULT, send_when_its_turn_comes,
                             next.call, end_waiting_call);
  g_main_context_unref(next.context);
}

// Runs in GIO's worker thread for every message the connection receives:
// a reply to one of the library's calls frees its slot on the bus now,
// whether or not the requester ever runs its context to complete it.
GDBusMessage *notice_reply(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                           gpointer data) {
  if (!incoming) return message;
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) {
    return message;
  }
  const gpointer serial = GUINT_TO_POINTER(g_dbus_message_get_reply_serial(message));
  bool awaited = false;
  {
    Locked<GMutex> filing(&awaited_lock);
    awaited = g_hash_table_remove(static_cast<GHashTable *>(data), serial);
  }
  if (!awaited) return message;
  Handover next;
  {
    Locked<GMutex> alive(&lifetime_lock);
    next = pass_slot_on();
  }
  send_in_its_context(next);
  return message;
}

}  // namespace

void release_slot(CallTag *tag) noexcept {
  bool still_held = true;
  if (tag != nullptr) {
    // A serial still filed: no reply arrived (an error of GIO's, a timeout,
    // a closed connection).
    Locked<GMutex> filing(&awaited_lock);
    still_held = tag->serial == 0 ||
                 g_hash_table_remove(tag->awaited, GUINT_TO_POINTER(tag->serial));
    tag->serial = 0;
  }
  if (!still_held) return;
  Handover next;
  {
    Locked<GMutex> alive(&lifetime_lock);
    next = pass_slot_on();
  }
  send_in_its_context(next);
}

guint calls_in_flight() noexcept {
  Locked<GMutex> alive(&lifetime_lock);
  return in_flight;
}

void forget(const CallTag *tag) noexcept {
  dbus_async_callback_t *pending = nullptr;
  {
    Locked<GMutex> alive(&lifetime_lock);
    if (!is_current(tag)) return;
    Locked<GRecMutex> locked(dbus_mutex);
    pending = steal_pending(tag->id);
  }
  // Outside the locks: this disconnects the cancel handler.
  dbus_async_callback_free(pending);
}

}  // namespace sm

extern "C" {

gboolean init_dbus(void) noexcept {
  if (dbus_inited) return TRUE;

  dbus_mutex = sm::new_rec_mutex();

  glib::Error error;
  dbus_connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (dbus_connection == nullptr) {
    syslog(LOG_ERR, "lib_storage_manager_dbus_internal : Failed to set up dbus: %s",
           error->message);
    release_partial_init();
    return FALSE;
  }

  dbus_proxy = g_dbus_proxy_new_sync(dbus_connection,
                                     G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION,
                                     nullptr, sm::kServiceName, sm::kServicePath, sm::kServiceInterface,
                                     nullptr, error);
  if (dbus_proxy == nullptr) {
    syslog(LOG_ERR, "lib_storage_manager_dbus_internal : Failed to set up dbus proxy: %s",
           error->message);
    release_partial_init();
    return FALSE;
  }

  dbus_async_callback_info =
      g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, dbus_async_callback_free);
  reply_filter = g_dbus_connection_add_filter(dbus_connection, sm::notice_reply,
                                              awaited_replies(dbus_connection), nullptr);
  dbus_async_callback_id = 1;
  {
    sm::Locked<GMutex> alive(&lifetime_lock);
    current_generation = ++last_generation;
  }
  dbus_inited = TRUE;
  return TRUE;
}

gboolean uninit_dbus(void) noexcept {
  if (!dbus_inited) return TRUE;

  // The filter may still run once more in GIO's worker thread; what it
  // touches lives as long as the connection. Calls still on the wire give
  // their slots back when GIO completes them.
  g_dbus_connection_remove_filter(dbus_connection, reply_filter);
  reply_filter = 0;
  g_clear_object(&dbus_proxy);
  g_clear_object(&dbus_connection);

  GHashTable *registry = nullptr;
  {
    // From here on, handlers that are running or about to run find their
    // calls dropped and leave dbus_mutex alone.
    sm::Locked<GMutex> alive(&lifetime_lock);
    sm::lock(dbus_mutex);
    registry = dbus_async_callback_info;
    dbus_async_callback_info = nullptr;
    dbus_async_callback_id = 1;
    current_generation = 0;
    // The waiting calls go with their pending calls, never sent.
    g_queue_clear(&waiting);
    sm::unlock(dbus_mutex);
    sm::free_mutex(dbus_mutex);
    dbus_mutex = nullptr;
    dbus_inited = FALSE;
  }

  // Outside the locks: freeing disconnects the cancel handlers, which may
  // be running in other threads right now.
  g_hash_table_destroy(registry);
  return TRUE;
}

guint dbus_async_callback_add(GCallback callback, gpointer user_data,
                              GCancellable *cancellable) noexcept {
  auto *pending = g_new0(dbus_async_callback_t, 1);
  pending->callback = callback;
  pending->user_data = user_data;
  if (cancellable != nullptr) pending->cancellable = G_CANCELLABLE(g_object_ref(cancellable));

  sm::lock(dbus_mutex);
  const guint id = dbus_async_callback_id++;
  // Only after the counter wrapped can an older call still hold this id.
  dbus_async_callback_t *replaced = steal_pending(id);
  g_hash_table_insert(dbus_async_callback_info, GUINT_TO_POINTER(id), pending);
  sm::unlock(dbus_mutex);
  dbus_async_callback_free(replaced);

  if (cancellable != nullptr) {
    // Without the lock: on a cancellable that is already cancelled, GIO runs
    // the handler right here, and it takes lifetime_lock, which is taken
    // before dbus_mutex. It then forgets and frees the call, and connect
    // returns 0.
    const gulong handler_id =
        g_cancellable_connect(cancellable, G_CALLBACK(dbus_async_callback_cancelled),
                              sm::call_tag_new(id, nullptr), g_free);
    if (handler_id != 0) {
      sm::lock(dbus_mutex);
      // A cancellation in another thread may have forgotten the call since.
      const bool still_pending =
          g_hash_table_lookup(dbus_async_callback_info, GUINT_TO_POINTER(id)) == pending;
      if (still_pending) pending->handler_id = handler_id;
      sm::unlock(dbus_mutex);
      if (!still_pending) g_cancellable_disconnect(cancellable, handler_id);
    }
  }
  return id;
}

dbus_async_callback_t *dbus_async_callback_lookup(guint id) noexcept {
  sm::lock(dbus_mutex);
  auto *pending = static_cast<dbus_async_callback_t *>(
      dbus_async_callback_info
          ? g_hash_table_lookup(dbus_async_callback_info, GUINT_TO_POINTER(id))
          : nullptr);
  sm::unlock(dbus_mutex);
  return pending;
}

void dbus_async_callback_remove(guint id) noexcept {
  sm::lock(dbus_mutex);
  dbus_async_callback_t *pending = steal_pending(id);
  sm::unlock(dbus_mutex);
  dbus_async_callback_free(pending);
}

void dbus_async_callback_free(gpointer data) noexcept {
  auto *pending = static_cast<dbus_async_callback_t *>(data);
  if (pending == nullptr) return;
  if (pending->cancellable != nullptr) {
    if (pending->handler_id != 0) {
      g_cancellable_disconnect(pending->cancellable, pending->handler_id);
      pending->handler_id = 0;
    }
    g_object_unref(pending->cancellable);
  }
  free_outgoing(pending->waiting);
  g_free(pending);
}

void dbus_async_callback_cancelled(GCancellable *, gpointer data) noexcept {
  const auto *tag = static_cast<const sm::CallTag *>(data);
  dbus_async_callback_t *pending = nullptr;
  {
    // A handler of an earlier initialisation may still be connected to the
    // caller's cancellable, and may run while a stop frees dbus_mutex.
    sm::Locked<GMutex> alive(&lifetime_lock);
    if (!is_current(tag)) return;
    sm::Locked<GRecMutex> locked(dbus_mutex);
    pending = steal_pending(tag->id);
    // This runs inside the "cancelled" emission: a disconnect from here
    // would wait for this very handler.
    if (pending != nullptr) pending->handler_id = 0;
  }
  dbus_async_callback_free(pending);
}

}  // extern "C"
