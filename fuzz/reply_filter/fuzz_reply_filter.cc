// SPDX-License-Identifier: LGPL-2.1-or-later
// The window's reply filter at message level, over a peer-to-peer
// connection (a socket pair) whose other end this target plays as the bus:
// it answers the owner watch's AddMatch and GetNameOwner, routes each call
// of the library to the name's owner of the moment, and sends owner
// changes and replies with forged serials and senders.
//
// A pending call completes only with a reply whose serial is its own and
// whose sender is the bus or the owner the call was routed to (or one that
// owned the name after it); then with exactly that reply's values or error
// name, once. When the bus will not tell the owner, any sender's reply with
// the call's serial is taken. A forged reply completes nothing and frees no
// slot; a cancelled call keeps its slot until its reply comes; when the
// connection closes, every call still pending completes once.
//
// An input: byte 0 says how the bus answers the watch (bit 0: AddMatch
// refused; bits 1-2: GetNameOwner answers ":1.1", no owner, a refusal, or
// a reply from a peer that is not the bus). Then operations, each a byte
// and its arguments:
//   0  a call                      bit 0 of the next byte: with a cancellable
//   1  an owner change             owner (bits 0-1), from another peer (bit 2),
//                                  of another name (bit 3), of the wrong type (bit 4)
//   2  a reply                     kind byte (bit 0 error, bit 1 no values),
//                                  serial byte (a call's, its neighbours', the
//                                  watch's calls', or four bytes of the input),
//                                  call byte, sender byte
//   3  a cancellation              call byte
// After each operation the target waits until the library's connection has
// read everything sent (a marker signal comes back through its filters),
// and runs the completions that are due.
#include <gio/gio.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "glib_ptr.hh"
#include "sm_window.hh"

namespace {

using glib::GPtr;

constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kService[] = "com.vemo.Storage";
constexpr char kMarkerInterface[] = "com.vemo.Test.Marker";
const char *const kOwners[] = {":1.1", ":1.2", ":1.3", ""};
// Reply senders: none, the bus, unique names, and a well-known name, which
// a bus never puts there.
const char *const kSenders[] = {nullptr, kBus, ":1.1", ":1.2", ":1.3", ":1.9", kService};
constexpr char kErrorName[] = "com.vemo.Storage.Error.Fuzz";
constexpr size_t kMaxCalls = 12;
constexpr unsigned kMaxOwnerChanges = 8;  // fewer than the watch keeps
constexpr size_t kMaxOperations = 64;
constexpr gint64 kDeadlineUs = 10 * G_USEC_PER_SEC;

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "fuzz_reply_filter: %s\n", what.c_str());
  __builtin_trap();
}

GMainContext *context = nullptr;  // this thread's default: completions run here

// One call of the library, as the completion saw it and as the bus knows it.
struct Slot {
  int completions = 0;
  GPtr<GVariant> reply;
  std::string error_name;  // the remote error's, or "cancelled", "closed"
  guint32 serial = 0;      // as the bus read it
  size_t known = 0;        // the owners the watch knew when the call was sent
  bool on_wire = true;     // no reply was taken yet
  bool cancelled = false;
  GPtr<GCancellable> cancellable;
};

void complete(gpointer data, GVariant *reply, GError *error) noexcept {
  auto *slot = static_cast<Slot *>(data);
  ++slot->completions;
  slot->reply.reset(reply);
  if (error != nullptr) {
    GPtr<char> remote(g_dbus_error_get_remote_error(error));
    slot->error_name = remote                                                   ? remote.get()
                       : g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? "cancelled"
                                                                                  : "closed";
    g_error_free(error);
  }
}

void forget(gpointer) noexcept {}

// The bus's end: the messages the library sent, in order.
struct BusEnd {
  GPtr<GDBusConnection> connection;
  GAsyncQueue *received = g_async_queue_new_full(g_object_unref);
  ~BusEnd() { g_async_queue_unref(received); }

  static GDBusMessage *take(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) noexcept {
    if (!incoming) return message;
    g_async_queue_push(static_cast<BusEnd *>(data)->received, message);  // the filter's reference
    return nullptr;  // nobody else on this end answers it
  }
};

// The library's end: how many markers its filters have read.
struct LibraryEnd {
  GPtr<GDBusConnection> connection;
  std::mutex mutex;
  std::condition_variable seen;
  guint32 markers = 0;

  static GDBusMessage *watch(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) noexcept {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
        g_strcmp0(g_dbus_message_get_interface(message), kMarkerInterface) == 0) {
      auto *self = static_cast<LibraryEnd *>(data);
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->markers;
      self->seen.notify_all();
    }
    return message;
  }
};

GIOStream *stream_of(int fd) {
  GSocket *socket = g_socket_new_from_fd(fd, nullptr);
  if (socket == nullptr) fail("no socket");
  GIOStream *stream = G_IO_STREAM(g_socket_connection_factory_create_connection(socket));
  g_object_unref(socket);
  return stream;
}

class Bus {
 public:
  Bus(uint8_t mode) : mode_(mode) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("no socket pair");
    GPtr<GIOStream> bus_stream(stream_of(fds[0])), library_stream(stream_of(fds[1]));
    GPtr<char> guid(g_dbus_generate_guid());
    // The bus's end authenticates in GIO's worker while this thread makes
    // the library's end.
    struct Made {
      GDBusConnection *connection = nullptr;
      bool done = false;
    } made;
    g_dbus_connection_new(
        bus_stream.get(), guid.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER |
                                          G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
        nullptr, nullptr,
        [](GObject *, GAsyncResult *result, gpointer data) {
          auto *m = static_cast<Made *>(data);
          m->connection = g_dbus_connection_new_finish(result, nullptr);
          m->done = true;
        },
        &made);
    library_.connection.reset(g_dbus_connection_new_sync(
        library_stream.get(), nullptr,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
        nullptr, nullptr, nullptr));
    const gint64 deadline = g_get_monotonic_time() + kDeadlineUs;
    while (!made.done && g_get_monotonic_time() < deadline) g_main_context_iteration(context, TRUE);
    if (!made.done || made.connection == nullptr || !library_.connection) fail("no peer-to-peer connection");
    bus_.connection.reset(made.connection);
    g_dbus_connection_add_filter(bus_.connection.get(), BusEnd::take, &bus_, nullptr);
    // Before the window's filter: a marker seen here comes after every
    // message the window's filter has finished with.
    g_dbus_connection_add_filter(library_.connection.get(), LibraryEnd::watch, &library_, nullptr);
    g_dbus_connection_set_exit_on_close(library_.connection.get(), FALSE);
    g_dbus_connection_start_message_processing(bus_.connection.get());
    g_dbus_connection_start_message_processing(library_.connection.get());
    sm::window_attach(library_.connection.get());
  }

  ~Bus() {
    g_dbus_connection_close_sync(bus_.connection.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(library_.connection.get(), nullptr, nullptr);
  }

  GDBusConnection *library() const { return library_.connection.get(); }

  // Sends a message from the bus's end; FALSE if GIO refuses it as built.
  bool send(GDBusMessage *message) {
    return g_dbus_connection_send_message(bus_.connection.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                          nullptr);
  }

  // Waits until the library's end has read everything sent so far.
  void sync() {
    GPtr<GDBusMessage> marker(g_dbus_message_new_signal("/fuzz", kMarkerInterface, "Mark"));
    if (!send(marker.get())) return;  // the connection is closed
    ++markers_sent_;
    std::unique_lock<std::mutex> lock(library_.mutex);
    if (!library_.seen.wait_for(lock, std::chrono::seconds(10), [&] { return library_.markers >= markers_sent_; }))
      fail("the library's connection did not read a marker in time");
  }

  // Reads what the library sent until its next call of the service,
  // answering the watch's calls to the bus as the input's mode says.
  GDBusMessage *next_call() {
    for (;;) {
      auto *message = static_cast<GDBusMessage *>(
          g_async_queue_timeout_pop(bus_.received, static_cast<guint64>(kDeadlineUs)));
      if (message == nullptr) fail("the library's call did not arrive");
      if (g_strcmp0(g_dbus_message_get_destination(message), kBus) != 0) return message;
      answer_watch(message);
      g_object_unref(message);
    }
  }

  // The owners the watch has been told of, oldest first.
  std::vector<std::string> owners;
  bool blind = false;  // the watch was refused what it asked
  guint32 match_serial = 0, owner_serial = 0;
  bool owner_pending = false;  // the bus has not answered GetNameOwner yet

  // A reply from the bus to GetNameOwner, still awaited, is its answer,
  // whatever else the input meant by it: an owner, none, or a refusal.
  void answer_owner(bool error, GVariant *values) {
    owner_pending = false;
    if (error) {
      blind = true;
      return;
    }
    const char *owner = "";
    if (values != nullptr && g_variant_is_of_type(values, G_VARIANT_TYPE("(s)"))) g_variant_get(values, "(&s)", &owner);
    owners.push_back(owner);
  }

 private:
  void answer_watch(GDBusMessage *call) {
    const char *member = g_dbus_message_get_member(call);
    if (g_strcmp0(member, "AddMatch") == 0) {
      match_serial = g_dbus_message_get_serial(call);
      if (mode_ & 1) {
        reply_error(call, "org.freedesktop.DBus.Error.AccessDenied", kBus);
        blind = true;
      } else {
        reply_values(call, nullptr, kBus);
      }
    } else if (g_strcmp0(member, "GetNameOwner") == 0) {
      owner_serial = g_dbus_message_get_serial(call);
      switch ((mode_ >> 1) & 3) {
        case 0: reply_values(call, g_variant_new("(s)", ":1.1"), kBus); owners.push_back(":1.1"); break;
        case 1: reply_error(call, "org.freedesktop.DBus.Error.NameHasNoOwner", kBus); owners.push_back(""); break;
        case 2: reply_error(call, "org.freedesktop.DBus.Error.AccessDenied", kBus); blind = true; break;
        default:  // not the bus: unheard
          reply_values(call, g_variant_new("(s)", ":1.9"), ":1.9");
          owner_pending = true;
          break;
      }
    }
    // RemoveMatch expects no reply.
  }

  void reply_values(GDBusMessage *call, GVariant *values, const char *sender) {
    GPtr<GDBusMessage> reply(g_dbus_message_new_method_reply(call));
    if (values != nullptr) g_dbus_message_set_body(reply.get(), values);
    g_dbus_message_set_sender(reply.get(), sender);
    send(reply.get());
  }

  void reply_error(GDBusMessage *call, const char *name, const char *sender) {
    GPtr<GDBusMessage> reply(g_dbus_message_new_method_error_literal(call, name, "refused"));
    g_dbus_message_set_sender(reply.get(), sender);
    send(reply.get());
  }

  uint8_t mode_;
  BusEnd bus_;
  LibraryEnd library_;
  guint32 markers_sent_ = 0;
};

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  guint32 word() {
    guint32 w = 0;
    for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
    return w;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

void run_due_completions() {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

// Whether the watch lets `sender` answer `slot` (see the header comment).
bool may_answer(const Bus &bus, const Slot &slot, const char *sender) {
  if (bus.blind || g_strcmp0(sender, kBus) == 0) return true;
  if (sender == nullptr) return false;
  const size_t first = slot.known == 0 ? 0 : slot.known - 1;  // the owner in effect, and later ones
  for (size_t i = first; i < bus.owners.size(); ++i) {
    if (bus.owners[i] == sender) return true;
  }
  return false;
}

guint on_wire(const std::vector<std::unique_ptr<Slot>> &slots) {
  guint count = 0;
  for (const auto &slot : slots) count += slot->on_wire;
  return count;
}

void check_counts(const std::vector<std::unique_ptr<Slot>> &slots, const std::vector<int> &before) {
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]->completions != before[i]) fail("a call completed that should not have");
  }
  if (sm::calls_in_flight() != on_wire(slots)) fail("the window holds another number of slots than calls await replies");
}

void submit(Bus &bus, std::vector<std::unique_ptr<Slot>> &slots, bool cancellable) {
  slots.push_back(std::make_unique<Slot>());
  Slot *slot = slots.back().get();
  slot->known = bus.owners.size();
  if (cancellable) slot->cancellable.reset(g_cancellable_new());
  const std::string tag = "call " + std::to_string(slots.size());
  sm::submit_call({bus.library(), kService, "/com/vemo/Storage", kService, "GetStorageInfo",
                   g_variant_ref_sink(g_variant_new("(s)", tag.c_str())), slot->cancellable.get(),
                   sm::Delivery::kRequesterContext, complete, slot, forget, false});
  GPtr<GDBusMessage> call(bus.next_call());
  slot->serial = g_dbus_message_get_serial(call.get());
}

void owner_change(Bus &bus, uint8_t how, unsigned *changes) {
  if (++*changes > kMaxOwnerChanges) return;
  const char *owner = kOwners[how & 3];
  const bool forged = how & 4, other_name = how & 8, wrong_type = how & 16;
  GPtr<GDBusMessage> signal(g_dbus_message_new_signal("/org/freedesktop/DBus", kBus, "NameOwnerChanged"));
  g_dbus_message_set_sender(signal.get(), forged ? ":1.2" : kBus);
  const char *name = other_name ? "com.vemo.Other" : kService;
  g_dbus_message_set_body(signal.get(), wrong_type ? g_variant_new("(ss)", name, owner)
                                                   : g_variant_new("(sss)", name, "", owner));
  // The watch hears of changes from its AddMatch on; before its first
  // call, nobody asked.
  if (bus.send(signal.get()) && !forged && !other_name && !wrong_type && bus.match_serial != 0)
    bus.owners.push_back(owner);
}

void reply(Bus &bus, Reader &in, std::vector<std::unique_ptr<Slot>> &slots) {
  const uint8_t kind = in.byte(), serial_choice = in.byte();
  Slot *target = slots.empty() ? nullptr : slots[in.byte() % slots.size()].get();
  const char *sender = kSenders[in.byte() % G_N_ELEMENTS(kSenders)];
  guint32 serial = 0;
  switch (serial_choice % 6) {
    case 0: serial = target ? target->serial : 0; break;
    case 1: serial = target ? target->serial + 1 : 1; break;
    case 2: serial = target ? target->serial - 1 : 2; break;
    case 3: serial = bus.match_serial; break;
    case 4: serial = bus.owner_serial; break;
    default: serial = in.word();
  }
  const bool error = kind & 1;
  GPtr<GDBusMessage> message(g_dbus_message_new());
  g_dbus_message_set_message_type(message.get(), error ? G_DBUS_MESSAGE_TYPE_ERROR : G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_message_set_reply_serial(message.get(), serial);
  if (sender != nullptr) g_dbus_message_set_sender(message.get(), sender);
  if (error) g_dbus_message_set_error_name(message.get(), kErrorName);
  GPtr<GVariant> values;
  if (!(kind & 2)) {
    values = glib::ref_sink(g_variant_new("(s)", ("answer " + std::to_string(serial)).c_str()));
    g_dbus_message_set_body(message.get(), values.get());
  }
  // The call this reply must complete, if any.
  Slot *answered = nullptr;
  size_t answered_index = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]->serial == serial && slots[i]->on_wire && may_answer(bus, *slots[i], sender)) {
      answered = slots[i].get();
      answered_index = i;
    }
  }
  std::vector<int> before;
  for (const auto &slot : slots) before.push_back(slot->completions);
  if (!bus.send(message.get())) return;
  if (g_strcmp0(sender, kBus) == 0 && serial == bus.owner_serial && bus.owner_pending) bus.answer_owner(error, values.get());
  bus.sync();
  run_due_completions();
  if (answered != nullptr) {
    answered->on_wire = false;
    if (!answered->cancelled) {
      GPtr<GVariant> none = glib::ref_sink(g_variant_new_tuple(nullptr, 0));
      GVariant *expected = values ? values.get() : none.get();
      if (answered->completions != 1) fail("a call did not complete with its reply");
      if (error ? answered->error_name != kErrorName
                : !answered->reply || !g_variant_equal(answered->reply.get(), expected))
        fail("a call completed with other values than its reply's");
      before[answered_index] = 1;
    }
  }
  check_counts(slots, before);
}

void cancel(Bus &bus, Slot *slot, std::vector<std::unique_ptr<Slot>> &slots) {
  if (slot == nullptr || !slot->cancellable) return;
  const bool pending = slot->completions == 0;
  g_cancellable_cancel(slot->cancellable.get());
  run_due_completions();
  if (pending) {
    slot->cancelled = true;
    if (slot->completions != 1 || slot->error_name != "cancelled") fail("a cancelled call did not complete as cancelled");
  }
  std::vector<int> now;
  for (const auto &s : slots) now.push_back(s->completions);
  bus.sync();
  run_due_completions();
  check_counts(slots, now);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  context = g_main_context_new();
  g_main_context_push_thread_default(context);
  sm::set_call_timeout_for_tests(600000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in(data, size);
  std::vector<std::unique_ptr<Slot>> slots;
  {
    Bus bus(in.byte());
    unsigned owner_changes = 0;
    for (size_t op = 0; op < kMaxOperations && !in.done(); ++op) {
      switch (in.byte() % 4) {
        case 0: {
          const bool cancellable = in.byte() & 1;
          if (slots.size() < kMaxCalls) submit(bus, slots, cancellable);
          bus.sync();
          run_due_completions();
          break;
        }
        case 1: {
          std::vector<int> now;
          for (const auto &s : slots) now.push_back(s->completions);
          owner_change(bus, in.byte(), &owner_changes);
          bus.sync();
          run_due_completions();
          check_counts(slots, now);
          break;
        }
        case 2: reply(bus, in, slots); break;
        default: cancel(bus, slots.empty() ? nullptr : slots[in.byte() % slots.size()].get(), slots);
      }
    }
    sm::window_detach(bus.library());
  }
  // The connection closed: every call still pending completes, once.
  const gint64 deadline = g_get_monotonic_time() + kDeadlineUs;
  auto all_done = [&] {
    for (const auto &slot : slots) {
      if (slot->completions == 0) return false;
    }
    return sm::calls_in_flight() == 0;
  };
  while (!all_done() && g_get_monotonic_time() < deadline) g_main_context_iteration(context, TRUE);
  run_due_completions();
  for (const auto &slot : slots) {
    if (slot->completions != 1) fail("a call did not complete exactly once by the close");
  }
  if (sm::calls_in_flight() != 0) fail("slots are held after the close");
  return 0;
}
