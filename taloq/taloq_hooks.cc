// SPDX-License-Identifier: LGPL-2.1-or-later
// The hooks of taloq_internal.h. Only the tests' archive taloq_internal
// carries them; libtaloq does not.
#include <chrono>
#include <mutex>
#include <string>

#include "glib_ptr.hh"
#include "taloq_consumer.hh"
#include "taloq_internal.h"

using taloq::report_exception;

namespace {
using Lock = std::lock_guard<std::mutex>;
}  // namespace

extern "C" {

const gchar *taloq_consumer_get_unique_name(taloq_consumer_t *consumer) noexcept try {
  if (consumer == nullptr) return nullptr;
  // No lock is taken: `connection` is set before event_consumer_new() returns and fixed from then
  // on.
  return g_dbus_connection_get_unique_name(consumer->connection.get());
} catch (...) {
  report_exception(__func__);
  return nullptr;
}

guint taloq_consumers_alive(void) noexcept {
  return taloq::consumers_alive();
}

gboolean taloq_consumers_wait_alive(guint count, guint timeout_ms) noexcept try {
  return taloq::wait_consumers_alive(count, std::chrono::milliseconds(timeout_ms)) ? TRUE : FALSE;
} catch (...) {
  report_exception(__func__);
  return FALSE;
}

void taloq_consumer_reissue_id(taloq_consumer_t *consumer, guint subscription_id) noexcept try {
  // 0 is never a subscription id, and 0 - 1 would wrap round to the largest guint.
  if (consumer == nullptr || subscription_id == 0) return;
  Lock lock(consumer->mutex);
  // The counter is set one below the wanted id: for 7 it becomes 6, so that the next id is 7.
  consumer->last_id = subscription_id - 1;
} catch (...) {
  report_exception(__func__);
}

guint taloq_consumer_subscription_count(taloq_consumer_t *consumer) noexcept try {
  if (consumer == nullptr) return 0;
  Lock lock(consumer->mutex);
  return static_cast<guint>(consumer->matcher.size());
} catch (...) {
  report_exception(__func__);
  return 0;
}

gchar *taloq_consumer_describe_subscription(taloq_consumer_t *consumer,
                                            guint subscription_id) noexcept try {
  if (consumer == nullptr) return nullptr;
  Lock lock(consumer->mutex);
  // This points into the matcher, so the lock must be held until the text is built.
  const taloq::Matcher::Subscription *subscription = consumer->matcher.find(subscription_id);
  if (subscription == nullptr) return nullptr;
  std::string text;
  for (const taloq::Condition &condition : subscription->conditions) {
    // Even an empty key and value add "=", so `text` is empty only before the first pair. A=1 and
    // B=2 give "A=1,B=2"; a subscription without conditions gives "", not NULL.
    text += (text.empty() ? "" : ",") + condition.key + "=" + condition.value;
  }
  return g_strdup(text.c_str());
} catch (...) {
  report_exception(__func__);
  return nullptr;
}

void taloq_consumer_inject_event(taloq_consumer_t *consumer, const gchar *sender,
                                 GVariant *parameters) noexcept try {
  if (consumer == nullptr || parameters == nullptr) return;
  struct Injected {
    taloq_consumer_t *consumer;
    std::string sender;
    glib::GPtr<GVariant> parameters;
  };
  // The hand-over goes through GLib's main context, whose locks the race
  // detector can't see; this lock shows it that the record is complete.
  static std::mutex handover;
  Injected *injected;
  {
    // This scope must end before the invoke below: called from the dispatch thread, GLib may run
    // the function at once, and locking `handover` again there would deadlock.
    std::lock_guard<std::mutex> lock(handover);
    injected = new Injected{consumer, sender != nullptr ? sender : "",
                            glib::ref_sink(parameters)};
  }
  // Keeps the consumer alive until the record is destroyed, even if its handle is freed meanwhile.
  // It must come first, since the dispatch thread may finish with the record before the invoke
  // returns.
  consumer->refs.fetch_add(1);
  g_main_context_invoke_full(
      consumer->context.get(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        { std::lock_guard<std::mutex> lock(handover); }
        auto *i = static_cast<Injected *>(data);
        taloq::on_event_signal(i->consumer, i->sender.c_str(), i->parameters.get());
        return G_SOURCE_REMOVE;
      },
      injected,
      [](gpointer data) {
        // GLib also calls this if the queued source is dropped without running, so the reference
        // and the record are released here, not in the function above.
        auto *i = static_cast<Injected *>(data);
        taloq::consumer_unref(i->consumer);
        delete i;
      });
} catch (...) {
  report_exception(__func__);
}

void taloq_consumer_set_plain_events(gboolean plain) noexcept { taloq::plain_events = plain != FALSE; }

}  // extern "C"
