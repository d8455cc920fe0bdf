// SPDX-License-Identifier: LGPL-2.1-or-later
// Requests to the storage service: the wire format, the decoders, the
// blocking requests and the non-blocking requests with their completion
// handlers.
//
// Every call, blocking or not, goes through the window of calls in flight
// (sm_window.hh): counted in one budget, with GIO's default timeout counted
// from the request, on the proxy's connection and to the proxy's
// coordinates, but addressed to the service's well-known name rather than
// through the proxy: a GDBusProxy learns a new owner of the name only when
// the thread-default context of the thread that made it runs, and until
// then sends to the unique name of an owner that may be gone. The bus
// routes a call to the well-known name to whoever owns it at that moment.
#include "lib_storage_manager_dbus.h"

#include <syslog.h>

#include <initializer_list>

#include "glib_ptr.hh"
#include "lib_storage_manager_dbus_internal.h"
#include "sm_error.hh"
#include "sm_lock.hh"
#include "sm_window.hh"

namespace {

// The prefix of this module's log lines.
constexpr const char *kLogModule = "lib_storage_manager_dbus";

constexpr const char *kRecordType = "(ssssibbbbbbbbbbbb)";
constexpr const char *kAllReplyType = "(a(ssssibbbbbbbbbbbb))";

// Blocking calls are counted in the window's budget like the others: the
// bus counts them the same, and many threads blocked at once would
// otherwise take the application's share of the bus's limit.
GVariant *call_sync(GDBusConnection *connection, const char *method, GVariant *parameters,
                    GError **error) {
  return sm::call_and_wait(connection, sm::kServiceName, sm::kServicePath,
                           sm::kServiceInterface, method, parameters, error);
}

}  // namespace

namespace sm {

bool check_reply_type(const char *method, GVariant *reply, const char *expected,
                      GError **error) noexcept {
  const char *received = g_variant_get_type_string(reply);
  if (g_strcmp0(received, expected) == 0) return true;
  set_library_error(kLogModule, error, "%s: received a reply of type '%s', expected '%s'", method,
                    received, expected);
  return false;
}

storage_info_t *decode_record_reply(const char *method, GVariant *reply, GError **error) noexcept {
  if (!check_reply_type(method, reply, kRecordType, error)) return nullptr;
  return storage_info_from_variant(reply);
}

storage_info_t **decode_all_reply(GVariant *reply, GError **error) noexcept {
  // No value at all: the service has no storages.
  if (g_variant_n_children(reply) == 0) {
    return static_cast<storage_info_t **>(g_malloc0(sizeof(storage_info_t *)));
  }
  // The array and nothing else: a reply with more values is not this
  // method's answer, even if it starts like one.
  if (!check_reply_type("GetAllStoragesInfo", reply, kAllReplyType, error)) return nullptr;
  return storage_info_array_from_variant(reply);
}

}  // namespace sm

extern "C" {

storage_info_t *storage_info_from_variant(GVariant *value) noexcept {
  if (value == nullptr) return nullptr;
  const gchar *disk_id = nullptr, *friendly_name = nullptr, *mount_point = nullptr,
              *status = nullptr;
  gint32 disk_type = 0;
  gboolean disruption = FALSE, available = FALSE, removed = FALSE, locked = FALSE,
           full = FALSE, read_only = FALSE, exiting = FALSE, storage_disk = FALSE,
           recipient_disk = FALSE, read_write_failure = FALSE, spare_1 = FALSE,
           spare_2 = FALSE;
  // Borrowed strings: storage_info_create() makes the record's own copies.
  g_variant_get(value, "(&s&s&s&sibbbbbbbbbbbb)", &disk_id, &friendly_name, &mount_point,
                &status, &disk_type, &disruption, &available, &removed, &locked, &full,
                &read_only, &exiting, &storage_disk, &recipient_disk, &read_write_failure,
                &spare_1, &spare_2);
  // The last two values are part of the wire record but of no field.
  return storage_info_create(disk_id, friendly_name, mount_point, status, disk_type,
                             disruption, available, removed, locked, full, read_only, exiting,
                             storage_disk, recipient_disk, read_write_failure);
}

storage_info_t **storage_info_array_from_variant(GVariant *reply) noexcept {
  glib::GPtr<GVariant> array = glib::take(g_variant_get_child_value(reply, 0));
  const gsize count = g_variant_n_children(array.get());
  auto **records = static_cast<storage_info_t **>(g_malloc0_n(count + 1, sizeof(storage_info_t *)));
  GVariantIter iter;
  g_variant_iter_init(&iter, array.get());
  for (gsize i = 0; i < count; ++i) {
    glib::GPtr<GVariant> element = glib::take(g_variant_iter_next_value(&iter));
    records[i] = storage_info_from_variant(element.get());
  }
  return records;
}

storage_info_t *storage_info_call_sync(const gchar *method, const gchar *identifier,
                                       GError **error) noexcept {
  // Not started: nothing to call through, and no error to report.
  glib::GPtr<GDBusConnection> connection = sm::started_connection();
  if (!connection) return nullptr;
  if (!sm::check_string_argument(kLogModule, method, "identifier", identifier, error) ||
      !sm::check_argument_size(kLogModule, method, {identifier}, error)) {
    return nullptr;
  }
  glib::GPtr<GVariant> reply = glib::take(
      call_sync(connection.get(), method, g_variant_new("(s)", identifier), error));
  if (!reply) return nullptr;
  return sm::decode_record_reply(method, reply.get(), error);
}

storage_info_t *storage_get(const gchar *disk_id, GError **error) noexcept {
  return storage_info_call_sync("GetStorageInfo", disk_id, error);
}

storage_info_t *storage_get_from_share(const gchar *share_id, GError **error) noexcept {
  return storage_info_call_sync("GetStorageInfoShareId", share_id, error);
}

storage_info_t **storage_get_all(GError **error) noexcept {
  glib::GPtr<GDBusConnection> connection = sm::started_connection();
  if (!connection) return nullptr;
  glib::GPtr<GVariant> reply =
      glib::take(call_sync(connection.get(), "GetAllStoragesInfo", nullptr, error));
  if (!reply) return nullptr;
  return sm::decode_all_reply(reply.get(), error);
}

gboolean storage_release(const gchar *disk_id, const gchar *app_id, const gchar *user_id,
                         GError **error) noexcept {
  glib::GPtr<GDBusConnection> connection = sm::started_connection();
  if (!connection) return FALSE;
  if (!sm::check_string_argument(kLogModule, "ReleaseStorage", "disk_id", disk_id, error) ||
      !sm::check_string_argument(kLogModule, "ReleaseStorage", "app_id", app_id, error) ||
      !sm::check_string_argument(kLogModule, "ReleaseStorage", "user_id", user_id, error) ||
      !sm::check_argument_size(kLogModule, "ReleaseStorage", {disk_id, app_id, user_id}, error)) {
    return FALSE;
  }
  glib::GPtr<GVariant> reply = glib::take(
      call_sync(connection.get(), "ReleaseStorage",
                g_variant_new("(sss)", disk_id, app_id, user_id), error));
  // Any reply is success: its contents are not read.
  return reply ? TRUE : FALSE;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Non-blocking requests
//
// Each request enters a pending call under a new call id, then hands its
// method call, with a CallTag (generation and id) as the completion's data,
// to the window of calls in flight (sm_window.hh). The completion runs in
// the thread-default main context of the requesting thread. A tag of an
// earlier initialisation is a call dropped by a stop: its outcome is
// dropped, silently.
// ---------------------------------------------------------------------------

namespace {

// Why a request is refused before anything is sent, or nullptr if it may go.
const char *refusal(GCallback callback, bool needs_callback,
                    std::initializer_list<const char *> strings) {
  if (needs_callback && callback == nullptr) return "with a NULL callback";
  for (const char *text : strings) {
    if (text == nullptr) return "with a NULL string argument";
    if (!g_utf8_validate(text, -1, nullptr)) return "with a string argument that is not UTF-8";
  }
  return nullptr;
}

void log_refusal(const char *request, const char *reason) {
  syslog(LOG_WARNING, "lib_storage_manager_dbus : %s called %s", request, reason);
}

bool accept_arguments(const char *request, GCallback callback, bool needs_callback,
                      std::initializer_list<const char *> strings) {
  if (const char *reason = refusal(callback, needs_callback, strings)) {
    log_refusal(request, reason);
    return false;
  }
  glib::Error error;
  if (sm::check_argument_size(nullptr, request, strings, error)) return true;
  syslog(LOG_WARNING, "lib_storage_manager_dbus : %s", error->message);
  return false;
}

void log_no_caller(guint id) {
  syslog(LOG_WARNING, "lib_storage_manager_dbus : No caller found for dbus_async_callback id %u",
         id);
}

// Owns a completion's tag and outcome, and what the registry held for its
// call when the completion began.
class Completion {
 public:
  Completion(gpointer data, GVariant *reply, GError *error)
      : tag_(static_cast<sm::CallTag *>(data)), reply_(glib::take(reply)) {
    if (error != nullptr) g_propagate_error(error_, error);
    caller_ = sm::find_caller(tag_);
  }
  ~Completion() { g_free(tag_); }
  Completion(const Completion &) = delete;
  Completion &operator=(const Completion &) = delete;

  // A call made before the last stop: what came back is dropped, silently.
  bool dropped_by_stop() const { return !caller_.current; }

  // The pending call as it was found; it may be gone by now.
  const sm::Caller &caller() const { return caller_; }

  // Removes the pending call, unless a cancellation or a stop came first.
  void forget() { sm::forget(tag_); }

  glib::GPtr<GVariant> &reply() { return reply_; }
  glib::Error &error() { return error_; }
  guint id() const { return tag_->id; }
  const char *method() const { return tag_->method; }

 private:
  sm::CallTag *tag_;
  glib::GPtr<GVariant> reply_;
  glib::Error error_;
  sm::Caller caller_;
};

// Enters the pending call and hands the method call to the window, which
// sends it now or as soon as a slot frees. False, with a warning, when the
// library is not started. `parameters` may be floating; it is consumed.
bool issue(const char *request, const char *method, GVariant *parameters, GCallback callback,
           GCancellable *cancellable, gpointer user_data, sm::CompletionFunc complete,
           sm::Delivery delivery) {
  glib::GPtr<GVariant> values = glib::ref_sink(parameters);
  glib::GPtr<GDBusConnection> connection;
  sm::CallTag *tag = sm::enter_call(method, callback, user_data, cancellable, &connection);
  if (tag == nullptr) {
    log_refusal(request, "while the library is not started");
    return false;
  }
  sm::submit_call({connection.get(), sm::kServiceName, sm::kServicePath, sm::kServiceInterface,
                   method, values.release(), cancellable, delivery, complete, tag, g_free, false});
  return true;
}

// The frame of the two query completions: the callback borrows the result
// and the error, which are freed once it returns.
template <typename Result, typename Callback>
void complete_query(gpointer data, GVariant *reply, GError *error,
                    Result (*decode)(const char *method, GVariant *reply, GError **error),
                    void (*dispose)(Result)) {
  Completion completion(data, reply, error);
  if (completion.dropped_by_stop()) return;
  const sm::Caller &caller = completion.caller();
  Result value = completion.reply()
                     ? decode(completion.method(), completion.reply().get(), completion.error())
                     : nullptr;
  completion.reply().reset();
  if (caller.found) {
    reinterpret_cast<Callback>(caller.callback)(value != nullptr, value, caller.user_data,
                                                completion.error().get());
    completion.forget();
  } else {
    log_no_caller(completion.id());
  }
  dispose(value);
}

// The exported request that sends `method` with one string argument, which
// its log lines name.
const char *string_request(const char *method) {
  static constexpr struct {
    const char *method;
    const char *request;
  } kRequests[] = {
      {"GetStorageInfo", "storage_get_async"},
      {"GetStorageInfoShareId", "storage_get_from_share_async"},
      {"ReadWriteFailure", "storage_notify_read_write_error"},
  };
  for (const auto &entry : kRequests) {
    if (g_strcmp0(entry.method, method) == 0) return entry.request;
  }
  return method;
}

}  // namespace

extern "C" {

void get_async_dbus_callback(gpointer data, GVariant *reply, GError *error) noexcept {
  complete_query<storage_info_t *, storage_get_async_callback_t>(
      data, reply, error, sm::decode_record_reply, storage_info_dispose);
}

void get_all_async_dbus_callback(gpointer data, GVariant *reply, GError *error) noexcept {
  complete_query<storage_info_t **, storage_get_all_async_callback_t>(
      data, reply, error,
      [](const char *, GVariant *values, GError **decode_error) {
        return sm::decode_all_reply(values, decode_error);
      },
      storage_info_dispose_array);
}

void setup_async_dbus_callback(gpointer data, GVariant *reply, GError *error) noexcept {
  Completion completion(data, reply, error);
  if (completion.dropped_by_stop()) return;
  const sm::Caller &caller = completion.caller();
  gchar *text = nullptr;
  if (completion.reply() &&
      sm::check_reply_type("SetupStorage", completion.reply().get(), "(s)", completion.error())) {
    g_variant_get(completion.reply().get(), "(s)", &text);
  }
  completion.reply().reset();
  if (caller.found) {
    // The setup callback owns the error.
    reinterpret_cast<storage_setup_async_callback_t>(caller.callback)(
        text != nullptr, text, caller.user_data, completion.error().release());
    completion.forget();
  } else {
    log_no_caller(completion.id());
  }
  g_free(text);
}

void release_async_dbus_callback(gpointer data, GVariant *reply, GError *error) noexcept {
  Completion completion(data, reply, error);
  if (completion.dropped_by_stop()) return;
  const sm::Caller &caller = completion.caller();
  // Any reply is success: its contents are not read.
  const bool replied = static_cast<bool>(completion.reply());
  if (caller.found) {
    // The release callback owns the error.
    reinterpret_cast<storage_release_async_callback_t>(caller.callback)(
        replied, caller.user_data, completion.error().release());
    completion.forget();
  } else {
    log_no_caller(completion.id());
  }
}

void rw_failure_async_dbus_callback(gpointer data, GVariant *reply, GError *error) noexcept {
  Completion completion(data, reply, error);
  if (completion.dropped_by_stop()) return;
  if (completion.error()) {
    syslog(LOG_WARNING,
           "lib_storage_manager_dbus : Failed to send read/write failure notification: '%s'",
           completion.error()->message);
  }
  if (completion.caller().found) {
    completion.forget();
  } else {
    syslog(LOG_WARNING,
           "lib_storage_manager_dbus : No caller found for rw_failure_async_dbus_callback id %u",
           completion.id());
  }
}

gboolean async_dbus_call_string(const gchar *method, const gchar *text, GCallback callback,
                                sm::CompletionFunc handler, gpointer user_data) noexcept {
  const char *request = string_request(method);
  if (!accept_arguments(request, callback, false, {text})) return FALSE;
  // Only the failure report has no caller to report to; it completes in
  // whichever thread learns its outcome, so a thread that never runs its
  // context still hears of its reports' failures.
  const sm::Delivery delivery =
      callback != nullptr ? sm::Delivery::kRequesterContext : sm::Delivery::kAnyThread;
  return issue(request, method, g_variant_new("(s)", text), callback, nullptr, user_data, handler,
               delivery)
             ? TRUE
             : FALSE;
}

gboolean setup_async_dbus_call(const gchar *disk_id, const gchar *app_id, const gchar *user_id,
                               gboolean provider, storage_setup_async_callback_t callback,
                               GCancellable *cancellable, gpointer user_data) noexcept {
  const char *request = provider ? "storage_setup_provider_async" : "storage_setup_async";
  if (!accept_arguments(request, G_CALLBACK(callback), true, {disk_id, app_id, user_id})) {
    return FALSE;
  }
  return issue(request, "SetupStorage",
               g_variant_new("(sssb)", disk_id, app_id, user_id, provider), G_CALLBACK(callback),
               cancellable, user_data, setup_async_dbus_callback, sm::Delivery::kRequesterContext)
             ? TRUE
             : FALSE;
}

gboolean storage_get_async(const gchar *disk_id, storage_get_async_callback_t callback,
                           gpointer user_data) noexcept {
  if (!accept_arguments("storage_get_async", G_CALLBACK(callback), true, {})) return FALSE;
  return async_dbus_call_string("GetStorageInfo", disk_id, G_CALLBACK(callback),
                                get_async_dbus_callback, user_data);
}

gboolean storage_get_from_share_async(const gchar *share_id,
                                      storage_get_async_callback_t callback,
                                      gpointer user_data) noexcept {
  if (!accept_arguments("storage_get_from_share_async", G_CALLBACK(callback), true, {})) {
    return FALSE;
  }
  return async_dbus_call_string("GetStorageInfoShareId", share_id, G_CALLBACK(callback),
                                get_async_dbus_callback, user_data);
}

gboolean storage_get_all_async(storage_get_all_async_callback_t callback,
                               gpointer user_data) noexcept {
  if (!accept_arguments("storage_get_all_async", G_CALLBACK(callback), true, {})) return FALSE;
  return issue("storage_get_all_async", "GetAllStoragesInfo", nullptr, G_CALLBACK(callback),
               nullptr, user_data, get_all_async_dbus_callback, sm::Delivery::kRequesterContext);
}

gboolean storage_setup_async(const gchar *disk_id, const gchar *app_id, const gchar *user_id,
                             storage_setup_async_callback_t callback, GCancellable *cancellable,
                             gpointer user_data) noexcept {
  return setup_async_dbus_call(disk_id, app_id, user_id, FALSE, callback, cancellable, user_data);
}

gboolean storage_setup_provider_async(const gchar *disk_id, const gchar *app_id,
                                      const gchar *user_id,
                                      storage_setup_async_callback_t callback,
                                      GCancellable *cancellable, gpointer user_data) noexcept {
  return setup_async_dbus_call(disk_id, app_id, user_id, TRUE, callback, cancellable, user_data);
}

gboolean storage_release_async(const gchar *disk_id, const gchar *app_id, const gchar *user_id,
                               storage_release_async_callback_t callback,
                               GCancellable *cancellable, gpointer user_data) noexcept {
  if (!accept_arguments("storage_release_async", G_CALLBACK(callback), true,
                        {disk_id, app_id, user_id})) {
    return FALSE;
  }
  return issue("storage_release_async", "ReleaseStorage",
               g_variant_new("(sss)", disk_id, app_id, user_id), G_CALLBACK(callback),
               cancellable, user_data, release_async_dbus_callback,
               sm::Delivery::kRequesterContext);
}

gboolean storage_notify_read_write_error(const gchar *disk_id) noexcept {
  return async_dbus_call_string("ReadWriteFailure", disk_id, nullptr,
                                rw_failure_async_dbus_callback, nullptr);
}

}  // extern "C"
