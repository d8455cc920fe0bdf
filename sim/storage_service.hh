// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator on the bus: the storage service's object, and the control
// object through which tests and the demo edit storages and inject faults.
#pragma once

#include "bounded_log.hh"
#include "glib_ptr.hh"
#include "storage_service_names.h"
#include "scenario_player.hh"
#include "storage_events.hh"
#include "storage_model.hh"

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {

inline constexpr const char kServiceName[] = STORAGE_SERVICE_BUS_NAME;
inline constexpr const char kServicePath[] = STORAGE_SERVICE_OBJECT_PATH;
inline constexpr const char kServiceInterface[] = STORAGE_SERVICE_INTERFACE;
inline constexpr const char kControlPath[] = "/com/vemo/StorageSim";
inline constexpr const char kControlInterface[] = "com.vemo.StorageSim";

class StorageService : private ScenarioActions {
 public:
  StorageService(GDBusConnection *connection, std::string fixture_path, StorageModel model, GMainLoop *loop);
  ~StorageService() override;
  StorageService(const StorageService &) = delete;
  StorageService &operator=(const StorageService &) = delete;

  // Reads and checks a scenario's text (storage-scenario(5)); the error
  // names NAME, the line and what is wrong.
  static bool parse(const std::string &name, const std::string &text, Scenario *scenario, GError **error);
  // Plays the scenario once the service owns its name.
  void play_on_start(Scenario scenario);
  // Exports both objects, then asks for the name: whoever sees the name
  // owned can call at once.
  bool start(GError **error);
  int exit_code() const { return exit_code_; }

 private:
  // One-shot behaviour of the next call of one method.
  struct Fault {
    enum Answer { kNormal, kError, kWrongShape, kEmpty, kGiven } answer = kNormal;
    std::shared_ptr<GVariant> body;  // kGiven: the reply's body, a tuple
    std::string error_name;
    std::string message;
    bool delayed = false;
    guint delay_ms = 0;
  };
  struct Delayed;

  // One table per interface maps a method name to its handler. The service's
  // handlers give the normal answers; faults take their own path (answer())
  // before any handler runs.
  using Handler = void (StorageService::*)(GVariant *params, GDBusMethodInvocation *invocation);
  struct Method {
    const char *name;
    Handler handler;
  };
  static const Method kServiceMethods[];
  static const Method kControlMethods[];
  static const Method *find_method(const Method *table, const char *name);

  static void on_method_call(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *interface,
                             const gchar *method, GVariant *params, GDBusMethodInvocation *invocation,
                             gpointer self);
  static void on_name_acquired(GDBusConnection *, const gchar *name, gpointer self);
  static void on_name_lost(GDBusConnection *, const gchar *name, gpointer self);
  static gboolean on_delay_done(gpointer delayed);
  static gboolean on_restart_done(gpointer self);
  static void free_delayed(gpointer delayed);

  // The storage service: log the call, apply a pending fault, or answer
  // normally through kServiceMethods.
  void service_call(const char *method, GVariant *params, GDBusMethodInvocation *invocation);
  // Holds the call (when held is its method's queue), delays it, or answers it.
  void file_call(std::vector<std::pair<GDBusMethodInvocation *, Fault>> *held, const Fault &fault,
                 GDBusMethodInvocation *invocation);
  void answer(const Fault &fault, GDBusMethodInvocation *invocation);
  void get_storage_info(GVariant *params, GDBusMethodInvocation *invocation);
  void get_storage_info_share_id(GVariant *params, GDBusMethodInvocation *invocation);
  void answer_storage(bool by_share, GVariant *params, GDBusMethodInvocation *invocation);
  void get_all_storages_info(GVariant *params, GDBusMethodInvocation *invocation);
  void setup_storage(GVariant *params, GDBusMethodInvocation *invocation);
  void release_storage(GVariant *params, GDBusMethodInvocation *invocation);
  void read_write_failure(GVariant *params, GDBusMethodInvocation *invocation);
  // The storage of a call's disk id, or null when the call has been refused
  // (an empty or unknown id) as the service refuses it.
  const Storage *require_storage(const char *disk_id, GDBusMethodInvocation *invocation);
  static std::string describe_fault(const Fault &fault, bool held);

  // The control interface.
  void reset(GVariant *params, GDBusMethodInvocation *invocation);
  void add_storage(GVariant *params, GDBusMethodInvocation *invocation);
  void change_storage(GVariant *params, GDBusMethodInvocation *invocation);
  void remove_storage(GVariant *params, GDBusMethodInvocation *invocation);
  enum class Edit { kAdd, kChange, kRemove };
  // Logs an accepted edit and answers once its event is out; answers a
  // refused one with the model's error.
  void finish_edit(bool ok, Edit edit, const Storage &storage, const Storage *before, const GError *error,
                   GDBusMethodInvocation *invocation);
  void log_edit(Edit edit, const Storage &storage, const Storage *before);
  void fail_next(GVariant *params, GDBusMethodInvocation *invocation);
  void delay_next(GVariant *params, GDBusMethodInvocation *invocation);
  void wrong_shape_next(GVariant *params, GDBusMethodInvocation *invocation);
  void empty_reply_next(GVariant *params, GDBusMethodInvocation *invocation);
  void reply_next(GVariant *params, GDBusMethodInvocation *invocation);
  void hold_replies(GVariant *params, GDBusMethodInvocation *invocation);
  // Answers the calls held for the method, in the order they came in.
  void release_held(const std::string &method);
  void take_call_log(GVariant *params, GDBusMethodInvocation *invocation);
  void take_event_log(GVariant *params, GDBusMethodInvocation *invocation);
  void publish_remove_old(GVariant *params, GDBusMethodInvocation *invocation);
  void publish_raw(GVariant *params, GDBusMethodInvocation *invocation);
  void play_scenario(GVariant *params, GDBusMethodInvocation *invocation);
  void wait_scenario(GVariant *params, GDBusMethodInvocation *invocation);

  // Parses both interfaces' XML and checks that each method has a handler.
  bool load_interfaces(GError **error);
  bool serve(GError **error);  // exports the service's object and owns the name

  // Scenario steps, and the pieces they share with the control interface.
  bool play_step(const Step &step, std::string *error) override;
  bool play_edit(const Step &step, std::string *error);
  void restart(guint ms, bool keep, std::function<void()> back) override;
  void wait_subscriber(const std::string &disk, guint ms, std::function<void(std::string)> done) override;
  // What a service that exits leaves its held and delayed callers with.
  void answer_pending_with_no_reply();
  // Finds or creates the fault slot of a service method, or answers Invalid.
  Fault *fault_slot(const char *method, GDBusMethodInvocation *invocation);
  // Sets the fault of the method named first in params, then acknowledges.
  void set_answer_next(GVariant *params, GDBusMethodInvocation *invocation, Fault::Answer answer);

  GDBusConnection *connection_;
  std::string fixture_path_;
  StorageModel model_;
  GMainLoop *loop_;
  glib::GPtr<GDBusNodeInfo> service_info_;
  glib::GPtr<GDBusNodeInfo> control_info_;
  guint service_registration_ = 0;
  guint control_registration_ = 0;
  guint name_owner_ = 0;
  bool name_acquired_ = false;
  int exit_code_ = 0;
  std::map<std::string, Fault> faults_;
  BoundedLog<std::pair<std::string, glib::GPtr<GVariant>>> call_log_;  // (method, parameters)
  std::map<guint, Delayed *> delayed_;  // by source
  // Methods whose replies are held, each with its held calls (owned
  // invocations and the fault each call met), oldest first.
  std::map<std::string, std::vector<std::pair<GDBusMethodInvocation *, Fault>>> held_;
  EventPublisher publisher_;
  std::unique_ptr<Scenario> start_scenario_;  // played once the name is owned
  std::function<void()> restart_back_;        // a restart's caller, once the name is owned again
  guint restart_source_ = 0;
  bool restart_keeps_ = false;                // the storages stay as they were
  ScenarioPlayer player_{*this};  // last: goes first, while the rest is alive
};

}  // namespace sim
