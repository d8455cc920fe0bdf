// SPDX-License-Identifier: LGPL-2.1-or-later
// The taloq client: consumers with a dispatch thread each, subscription
// expressions, events and publishers.
//
// A consumer's state is shared, by reference count, between its handle and
// its dispatch thread. The thread owns the D-Bus side (one signal
// subscription for all expressions, a watch on the broker's name) on its own
// GMainContext and runs every callback there. Freeing the handle marks the
// state dead and wakes the thread; the thread then stops, tears the D-Bus
// side down and drops its reference, so a callback still running when the
// handle is freed never touches freed memory.
#include "taloq.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "glib_ptr.hh"
#include "taloq_bus.hh"
#include "taloq_consumer.hh"
#include "taloq_core.hh"

using taloq::Condition;
using taloq::EventData;

namespace {
// std::mutex rather than GMutex: thread sanitizer sees through it.
using Lock = std::lock_guard<std::mutex>;
}  // namespace


namespace {

std::atomic<guint> live_consumers{0};
// Signalled whenever a consumer's state is freed, for
// taloq::wait_consumers_alive. Never destroyed: a dispatch thread may still
// free its consumer while the process exits.
std::mutex &alive_mutex = *new std::mutex;
std::condition_variable &alive_cond = *new std::condition_variable;

// How long event_consumer_new waits for the new connection to learn who
// owns the broker's name (the usual D-Bus call timeout).
constexpr std::chrono::seconds kReadyTimeout{25};

}  // namespace

struct taloq_expression {
  std::mutex mutex;
  std::vector<Condition> conditions;
};

// Every callback of one event gets a handle of its own on the one decoded
// event, which nobody changes once decoded.
struct taloq_event {
  std::shared_ptr<const EventData> data;
};

struct taloq_publisher {
  glib::GPtr<GDBusConnection> connection;
};

taloq_consumer::taloq_consumer() { ++live_consumers; }

taloq_consumer::~taloq_consumer() {
  std::lock_guard<std::mutex> lock(alive_mutex);
  --live_consumers;
  alive_cond.notify_all();
}

namespace taloq {

std::atomic<bool> plain_events{false};

void consumer_unref(taloq_consumer *consumer) noexcept {
  if (consumer->refs.fetch_sub(1) == 1) delete consumer;
}

guint consumers_alive() noexcept { return live_consumers.load(); }

bool wait_consumers_alive(guint count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(alive_mutex);
  return alive_cond.wait_for(lock, timeout, [&] { return live_consumers.load() <= count; });
}

void report_exception(const char *function, GError **error) noexcept {
  const char *what = "unknown exception";
  try {
    throw;
  } catch (const std::exception &e) {
    what = e.what();
  } catch (...) {
  }
  g_warning("%s: %s", function, what);
  g_set_error(error, TALOQ_ERROR, TALOQ_ERROR_INTERNAL, "%s: %s", function, what);
}

}  // namespace taloq

namespace {

using taloq::consumer_unref;
using taloq::report_exception;

gboolean do_nothing(gpointer) { return G_SOURCE_REMOVE; }

// Makes the dispatch thread's next (or current) iteration return, whether
// or not it is already polling.
void wake(taloq_consumer *consumer) {
  GSource *source = g_idle_source_new();
  g_source_set_callback(source, do_nothing, nullptr, nullptr);
  g_source_attach(source, consumer->context.get());
  g_source_unref(source);
}

void on_destroyed(gpointer data) { --static_cast<taloq_consumer *>(data)->pending_destroys; }

// Tells the broker of a subscription made (with its conditions) or dropped
// (conditions null), so that a publisher can wait until someone listens.
// No reply is expected: a broker that is not there costs nothing. The
// consumer's match rule went out first on the same connection, so once the
// broker knows, the events it sends reach the subscription.
void tell_broker(GDBusConnection *connection, guint id, const std::vector<taloq::Condition> *conditions) {
  glib::GPtr<GDBusMessage> message = glib::take(g_dbus_message_new_method_call(
      TALOQ_BUS_NAME, TALOQ_OBJECT_PATH, TALOQ_INTERFACE, conditions ? "Subscribed" : "Unsubscribed"));
  if (conditions) {
    GVariantBuilder pairs;
    g_variant_builder_init(&pairs, G_VARIANT_TYPE("a(ss)"));
    for (const taloq::Condition &c : *conditions) g_variant_builder_add(&pairs, "(ss)", c.key.c_str(), c.value.c_str());
    g_dbus_message_set_body(message.get(), g_variant_new("(ua(ss))", id, &pairs));
  } else {
    g_dbus_message_set_body(message.get(), g_variant_new("(u)", id));
  }
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_connection_send_message(connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

void on_owner_appeared(GDBusConnection *connection, const gchar *, const gchar *name_owner, gpointer data) {
  auto *consumer = static_cast<taloq_consumer *>(data);
  Lock lock(consumer->mutex);
  // A broker that started again knows nothing of them.
  if (consumer->owner != name_owner)
    consumer->matcher.for_each([&](guint id, const taloq::Matcher::Subscription &s) {
      tell_broker(connection, id, &s.conditions);
    });
  consumer->owner = name_owner;
  consumer->ready = true;
  consumer->cond.notify_all();
}

void on_owner_vanished(GDBusConnection *, const gchar *, gpointer data) {
  auto *consumer = static_cast<taloq_consumer *>(data);
  Lock lock(consumer->mutex);
  consumer->owner.clear();
  consumer->ready = true;
  consumer->cond.notify_all();
}

// An exception from the application's callback ends the process here, in
// std::terminate, as it would in a C client: it is never taken for one of
// the event bus's own failures below, and never swallowed.
void run_callback(taloq_event_callback_t callback, taloq_event_t *event,
                  gpointer user_data) noexcept {
  callback(event, user_data);
}

// The handle a callback gets: the shared event, or, for the benchmark's
// baseline, a copy of its own that is scanned at each lookup.
taloq_event *event_for_callback(const std::shared_ptr<const EventData> &event) {
  if (!taloq::plain_events.load(std::memory_order_relaxed)) return new taloq_event{event};
  auto copy = std::make_shared<EventData>(*event);
  copy->scan = true;
  return new taloq_event{std::move(copy)};
}

void dispatch(taloq_consumer *consumer, const gchar *sender, GVariant *parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))) return;
  auto decoded = std::make_shared<EventData>();
  glib::GPtr<GVariant> dict = glib::take(g_variant_get_child_value(parameters, 0));
  if (!taloq::decode_event(dict.get(), decoded.get())) return;
  const std::shared_ptr<const EventData> shared = std::move(decoded);
  const EventData &event = *shared;

  std::vector<guint> ids;
  {
    Lock lock(consumer->mutex);
    // The bus already filters on the broker's name, but a signal sent
    // straight to this connection bypasses that filter: only the current
    // owner of the name may speak.
    if (consumer->dead || sender == nullptr || consumer->owner.empty() ||
        consumer->owner != sender) {
      return;
    }
    consumer->matcher.match(event, &ids);
  }

  for (guint id : ids) {
    taloq_event *copy = event_for_callback(shared);
    taloq_event_callback_t callback = nullptr;
    gpointer user_data = nullptr;
    {
      // An earlier callback of this event may have unsubscribed this id or
      // freed the consumer.
      Lock lock(consumer->mutex);
      const taloq::Matcher::Subscription *subscription =
          consumer->dead ? nullptr : consumer->matcher.find(id);
      if (subscription != nullptr) {
        callback = subscription->callback;
        user_data = subscription->user_data;
        consumer->in_callback = true;
      }
    }
    if (callback == nullptr) {
      delete copy;
      continue;
    }
    run_callback(callback, copy, user_data);
    Lock lock(consumer->mutex);
    consumer->in_callback = false;
  }
}

}  // namespace

void taloq::on_event_signal(taloq_consumer *consumer, const gchar *sender,
                            GVariant *parameters) noexcept {
  try {
    dispatch(consumer, sender, parameters);
  } catch (...) {
    // Out of memory while copying an event: that event is lost.
  }
}

namespace {

void on_event(GDBusConnection *, const gchar *sender, const gchar *, const gchar *, const gchar *,
              GVariant *parameters, gpointer data) {
  taloq::on_event_signal(static_cast<taloq_consumer *>(data), sender, parameters);
}

gpointer dispatch_main(gpointer data) {
  auto *consumer = static_cast<taloq_consumer *>(data);
  GMainContext *context = consumer->context.get();
  GDBusConnection *connection = consumer->connection.get();
  g_main_context_push_thread_default(context);

  // One match rule for every expression: the bus allows only a few hundred
  // per connection, and matching happens here anyway.
  consumer->pending_destroys = 2;
  consumer->signal_id = g_dbus_connection_signal_subscribe(
      connection, TALOQ_BUS_NAME, TALOQ_INTERFACE, "Event", TALOQ_OBJECT_PATH, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_event, consumer, on_destroyed);
  consumer->watch_id = g_bus_watch_name_on_connection(
      connection, TALOQ_BUS_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_owner_appeared,
      on_owner_vanished, consumer, on_destroyed);

  for (;;) {
    {
      Lock lock(consumer->mutex);
      if (consumer->dead) break;
    }
    g_main_context_iteration(context, TRUE);
  }

  g_dbus_connection_signal_unsubscribe(connection, consumer->signal_id);
  g_bus_unwatch_name(consumer->watch_id);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  // GDBus hands the subscriptions' user data back through this context;
  // nothing may refer to the consumer once it is gone.
  while (consumer->pending_destroys > 0) g_main_context_iteration(context, TRUE);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  consumer_unref(consumer);
  return nullptr;
}

}  // namespace

extern "C" {

// Every C entry point is a noexcept function-try-block whose handler ends in
// report_exception() and returns the function's failure value, so nothing
// thrown inside (std::bad_alloc above all) crosses the C interface.

GQuark taloq_error_quark(void) noexcept try {
  return g_quark_from_static_string("taloq-error-quark");
} catch (...) {
  report_exception(__func__);
  return 0;
}

taloq_consumer_t *event_consumer_new(const gchar *name) noexcept try {
  glib::GPtr<GDBusConnection> connection = taloq::connect_system_bus(nullptr);
  if (!connection) return nullptr;
  auto consumer = std::make_unique<taloq_consumer>();
  consumer->name = name != nullptr ? name : "";
  consumer->connection = std::move(connection);
  consumer->context.reset(g_main_context_new());
  consumer->thread = g_thread_try_new("taloq-dispatch", dispatch_main, consumer.get(), nullptr);
  if (consumer->thread == nullptr) return nullptr;
  // From here the dispatch thread holds a reference: event_consumer_free
  // is the way out.
  taloq_consumer *started = consumer.release();
  bool ready = false;
  {
    std::unique_lock<std::mutex> lock(started->mutex);
    ready = started->cond.wait_for(lock, kReadyTimeout, [&] { return started->ready; });
  }
  if (!ready) {
    event_consumer_free(started);
    return nullptr;
  }
  return started;
} catch (...) {
  report_exception(__func__);
  return nullptr;
}

void event_consumer_free(taloq_consumer_t *consumer) noexcept try {
  if (consumer == nullptr) return;
  bool join = false;
  {
    Lock lock(consumer->mutex);
    consumer->dead = true;
    // Said before the connection closes, and so before anything the caller
    // does next reaches the broker: it would learn of the closing itself
    // only from the bus, later, and meanwhile still count these.
    consumer->matcher.for_each([&](guint id, const taloq::Matcher::Subscription &) {
      tell_broker(consumer->connection.get(), id, nullptr);
    });
    consumer->matcher.clear();
    // With `dead` set under this lock no callback starts any more, so the
    // thread can be joined unless it is inside one (which may be waiting on
    // a lock our caller holds) or it is this very thread.
    join = !consumer->in_callback && g_thread_self() != consumer->thread;
  }
  wake(consumer);
  if (join) {
    g_thread_join(consumer->thread);
  } else {
    g_thread_unref(consumer->thread);
  }
  consumer_unref(consumer);
} catch (...) {
  report_exception(__func__);
}

taloq_expression_t *subscribe_expression_new(void) noexcept try {
  return new taloq_expression();
} catch (...) {
  report_exception(__func__);
  return nullptr;
}

gboolean subscribe_expression_add_key_value(taloq_expression_t *expression, const gchar *key,
                                            const gchar *value) noexcept try {
  if (expression == nullptr || key == nullptr || value == nullptr) return FALSE;
  // A condition no event can meet is refused rather than kept silently.
  const std::size_t key_len = std::strlen(key);
  if (key_len == 0 || key_len > TALOQ_MAX_TEXT_BYTES ||
      std::strlen(value) > TALOQ_MAX_TEXT_BYTES || !g_utf8_validate(key, -1, nullptr) ||
      !g_utf8_validate(value, -1, nullptr)) {
    return FALSE;
  }
  Lock lock(expression->mutex);
  expression->conditions.push_back(Condition{key, value});
  return TRUE;
} catch (...) {
  report_exception(__func__);
  return FALSE;
}

void subscribe_expression_free(taloq_expression_t *expression) noexcept try {
  delete expression;
} catch (...) {
  report_exception(__func__);
}

guint event_consumer_subscribe(taloq_consumer_t *consumer, taloq_expression_t *expression,
                               taloq_event_callback_t callback, gpointer user_data) noexcept try {
  if (consumer == nullptr || expression == nullptr || callback == nullptr) return 0;
  std::vector<Condition> conditions;
  {
    Lock lock(expression->mutex);
    conditions = expression->conditions;
  }
  Lock lock(consumer->mutex);
  if (consumer->dead) return 0;
  guint id = 0;
  do {
    id = ++consumer->last_id;
  } while (id == 0 || consumer->matcher.find(id) != nullptr);
  tell_broker(consumer->connection.get(), id, &conditions);
  consumer->matcher.add(id, std::move(conditions), callback, user_data);
  return id;
} catch (...) {
  report_exception(__func__);
  return 0;
}

gboolean event_consumer_unsubscribe(taloq_consumer_t *consumer, guint subscription_id,
                                    GError **error) noexcept try {
  if (consumer == nullptr) {
    g_set_error(error, TALOQ_ERROR, TALOQ_ERROR_INVALID_ARGUMENT, "No consumer given");
    return FALSE;
  }
  Lock lock(consumer->mutex);
  if (consumer->matcher.remove(subscription_id)) {
    tell_broker(consumer->connection.get(), subscription_id, nullptr);
    return TRUE;
  }
  g_set_error(error, TALOQ_ERROR, TALOQ_ERROR_NO_SUBSCRIPTION, "No subscription with id %u",
              subscription_id);
  return FALSE;
} catch (...) {
  report_exception(__func__, error);
  return FALSE;
}

const gchar *event_get_value(taloq_event_t *event, const gchar *key) noexcept try {
  if (event == nullptr || key == nullptr) return nullptr;
  const taloq::Field *field = event->data->find(key);
  return field != nullptr ? field->text.c_str() : nullptr;
} catch (...) {
  report_exception(__func__);
  return nullptr;
}

gboolean event_get_typed_value(taloq_event_t *event, const gchar *key, gint32 *value) noexcept try {
  if (event == nullptr || key == nullptr || value == nullptr) return FALSE;
  const taloq::Field *field = event->data->find(key);
  if (field == nullptr) return FALSE;
  if (field->is_int) {
    *value = field->number;
    return TRUE;
  }
  gint64 number = 0;
  if (!g_ascii_string_to_signed(field->text.c_str(), 10, G_MININT32, G_MAXINT32, &number,
                                nullptr)) {
    return FALSE;
  }
  *value = static_cast<gint32>(number);
  return TRUE;
} catch (...) {
  report_exception(__func__);
  return FALSE;
}

void event_free(taloq_event_t *event) noexcept try {
  delete event;
} catch (...) {
  report_exception(__func__);
}

taloq_publisher_t *taloq_publisher_new(GError **error) noexcept try {
  glib::GPtr<GDBusConnection> connection = taloq::connect_system_bus(error);
  if (!connection) return nullptr;
  return new taloq_publisher{std::move(connection)};
} catch (...) {
  report_exception(__func__, error);
  return nullptr;
}

gboolean taloq_publish(taloq_publisher_t *publisher, GVariant *event, GError **error) noexcept try {
  if (event == nullptr) {
    g_set_error(error, TALOQ_ERROR, TALOQ_ERROR_INVALID_ARGUMENT, "No event given");
    return FALSE;
  }
  glib::GPtr<GVariant> owned = glib::ref_sink(event);
  if (publisher == nullptr) {
    g_set_error(error, TALOQ_ERROR, TALOQ_ERROR_INVALID_ARGUMENT, "No publisher given");
    return FALSE;
  }
  // The event goes as it is: taloqd alone judges it, so its verdict reaches
  // the caller unchanged.
  GVariant *child = owned.get();
  glib::GPtr<GVariant> reply = glib::take(g_dbus_connection_call_sync(
      publisher->connection.get(), TALOQ_BUS_NAME, TALOQ_OBJECT_PATH, TALOQ_INTERFACE, "Publish",
      g_variant_new_tuple(&child, 1), G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
      nullptr, error));
  return reply ? TRUE : FALSE;
} catch (...) {
  report_exception(__func__, error);
  return FALSE;
}

gboolean taloq_publish_strings(taloq_publisher_t *publisher, GError **error,
                               const gchar *first_key, ...) noexcept try {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  va_list args;
  va_start(args, first_key);
  bool complete = true;
  for (const gchar *key = first_key; key != nullptr; key = va_arg(args, const gchar *)) {
    const gchar *value = va_arg(args, const gchar *);
    if (value == nullptr || !g_utf8_validate(key, -1, nullptr) ||
        !g_utf8_validate(value, -1, nullptr)) {
      complete = false;
      break;
    }
    g_variant_builder_add(&builder, "{sv}", key, g_variant_new_string(value));
  }
  va_end(args);
  if (!complete) {
    g_variant_builder_clear(&builder);
    g_set_error(error, TALOQ_ERROR, TALOQ_ERROR_INVALID_ARGUMENT, "A key has no value, or a key or value is not UTF-8");
    return FALSE;
  }
  return taloq_publish(publisher, g_variant_builder_end(&builder), error);
} catch (...) {
  report_exception(__func__, error);
  return FALSE;
}

void taloq_publisher_free(taloq_publisher_t *publisher) noexcept try {
  if (publisher == nullptr) return;
  if (publisher->connection) g_dbus_connection_close_sync(publisher->connection.get(), nullptr, nullptr);
  delete publisher;
} catch (...) {
  report_exception(__func__);
}

}  // extern "C"
