// SPDX-License-Identifier: LGPL-2.1-or-later
#include "conductor.hh"

#include <algorithm>
#include <cmath>
#include <limits>

#include "delivery.hh"
#include "journal.hh"
#include "lifecycle.hh"
#include "shared_bus.hh"
#include "watchdog.hh"

#include <signal.h>

#include <vector>

namespace soak {

namespace {

// Drives a randomised soak: about ten times a second one thread draws from a seeded generator to
// edit disks, inject faults, start or stop the library, and freeze or restart the simulator or the
// broker. A second thread wakes every 50 ms to end freezes and held replies that are due, so the
// frozen states and holds_ are shared under the recursive state_mutex_. What was sent and what the
// simulator logged goes to delivery() and statuses_, which do the checking. At the end the faults
// are undone first, then the remaining replies, statuses and calls are collected and settled.
const char *const kMethods[] = {"GetStorageInfo", "GetStorageInfoShareId", "GetAllStoragesInfo",
                                "SetupStorage",   "ReleaseStorage",        "ReadWriteFailure"};
// edit() indexes this table with a draw from 0 to 6, so the bound there must follow the table's
// length.
const char *const kFlags[] = {"DiskDisruption", "DiskAvailable", "DiskLocked",           "DiskFull",
                              "DiskReadOnly",   "DiskExiting",   "DiskReadWriteFailure"};

double uniform(Rng &rng, double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); }
// Both ends are included: pick_method() draws 0 to 5 for its six entries, so a method added to
// kMethods needs a higher bound there.
int uniform_int(Rng &rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
bool chance(Rng &rng, double p) { return uniform(rng, 0, 1) < p; }
const char *pick_method(Rng &rng) { return kMethods[uniform_int(rng, 0, 5)]; }

const char *signal_name(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGKILL: return "SIGKILL";
    default: return "SIGSTOP";
  }
}

}  // namespace

bool Conductor::sim(const char *method, GVariant *params, int timeout_ms) {
  glib::Error error;
  glib::GPtr<GVariant> reply(services_.sim_call(method, params, timeout_ms, error));
  if (!reply) journal().log("conductor: %s failed: %s", method, error->message);
  return reply != nullptr;
}

// A negative thaw means not frozen. A frozen process keeps its pid, so the pid alone would not
// tell that calls to it go unanswered. Callers may already hold the lock, which is why the mutex
// is recursive.
bool Conductor::simulator_usable() {
  std::lock_guard<std::recursive_mutex> lock(state_mutex_);
  return simulator_frozen_.thaw < 0 && services_.simulator().pid() > 0;
}

// With the state lock held.
void Conductor::note_disturbance() {
  const bool was = disturbed_;
  disturbed_ = !holds_.empty() || simulator_frozen_.thaw >= 0 || taloqd_frozen_.thaw >= 0 || bus_restarting_;
  if (was && !disturbed_) calm_since_ = std::max(calm_since_.load(), now_s());
}

double Conductor::calm_since() const {
  return disturbed_ ? std::numeric_limits<double>::infinity() : calm_since_.load();
}

// Runs on its own thread so that a freeze or hold can end while the conductor waits in a bus call,
// such as an edit with its 3 s timeout.
void Conductor::timers() {
  enroll("timers");
  while (!timers_stopping_) {
    heartbeat();
    {
      // The lock's scope ends before the sleep; otherwise the conductor thread would be shut out
      // for most of the time.
      std::lock_guard<std::recursive_mutex> lock(state_mutex_);
      thaw_due();
      note_disturbance();
    }
    g_usleep(50000);  // the timers' resolution
  }
  leave();
}

// Forgets what was known of each disk, as needed when a new simulator process takes over. Two
// disks have a share and two have none, and the map must not be empty because edit() picks an
// index up to size - 1.
void Conductor::reset_disks() {
  disks_.clear();
  disks_["soak-d0"].share = "soak-share-0";
  disks_["soak-d1"].share = "soak-share-1";
  disks_["soak-d2"];
  disks_["soak-d3"];
}

bool Conductor::in_calm_stretch(double now) const {
  const double quarter = settings_.seconds / 4;
  const double length = std::min(quarter / 2, std::max(25.0, quarter / 5));
  const double into = std::fmod(now - start_, quarter);
  return into >= 0.4 * quarter && into < 0.4 * quarter + length;
}

// Everything that holds calls up ends now.
void Conductor::calm_down() {
  std::lock_guard<std::recursive_mutex> lock(state_mutex_);
  if (!disturbed_) return;
  journal().log("conductor: a calm stretch begins");
  if (simulator_frozen_.thaw >= 0) simulator_frozen_.thaw = 0;
  if (taloqd_frozen_.thaw >= 0) taloqd_frozen_.thaw = 0;
  for (auto &hold : holds_) hold.second = 0;
  thaw_due();
  note_disturbance();
}

void Conductor::run(ConductorSettings settings, guint64 seed) {
  settings_ = settings;
  rng_.seed(seed);
  enroll("conductor");
  reset_disks();
  start_ = now_s();
  last_last_stop_ = start_;
  const double end = now_s() + settings_.seconds;
  next_fault_ = now_s() + 2;
  next_restart_ = now_s() + uniform(rng_, 5, 15);
  schedule_bus_restarts();
  std::thread timer_thread(&Conductor::timers, this);
  while (now_s() < end) {
    heartbeat();
    step();
    // The conductor's pace: about ten steps a second.
    g_usleep(100000);
  }
  journal().log("conductor: the soak's time is up; %d bus restarts made; winding down", bus_restarts_);
  if (bus_restarts_ == 0) journal().breach("bus-restart", "no bus restart was made in %.0f s", settings_.seconds);
  if (settings_.time_up) settings_.time_up();
  wind_down();
  timers_stopping_ = true;
  timer_thread.join();
  leave();
}

void Conductor::step() {
  const double now = now_s();
  check_stand_ins();
  if (in_calm_stretch(now)) calm_down();
  if (lifecycle().starts() == 0 || now >= next_lifecycle_) lifecycle_action();
  if (!bus_restarts_due_.empty() && now > bus_restarts_due_.front().latest) {
    journal().log("conductor: a bus restart due at %.1f s is left out: at %.1f s it would fall where a "
                  "stand-in is judged", bus_restarts_due_.front().due - start_, now - start_);
    bus_restarts_due_.erase(bus_restarts_due_.begin());
  }
  if (!bus_restarts_due_.empty() && now >= bus_restarts_due_.front().due && lifecycle().starts() > 0 &&
      !in_calm_stretch(now)) {
    bus_restarts_due_.erase(bus_restarts_due_.begin());
    bus_restart_action();
    return;
  }
  if (now >= next_restart_) restart_action();
  if (hear_by_ > 0 && now > hear_by_) {
    journal().breach("bus-restart", "no subscriber of the library heard the broker within %.0f s of the recovery "
                     "from bus restart %d", 2 * settings_.sync_wait, bus_restarts_);
    hear_by_ = 0;
  }
  if (!simulator_usable()) return;
  if (!statuses_.gate_open() && lifecycle().starts() > 0) probe();
  // Status changes at a pace that lets a fault of one event in hundreds
  // show within minutes.
  for (int i = 0; i < 2; ++i)
    if (!taloqd_frozen() && chance(rng_, 0.5)) edit();
  if (now >= next_fault_) inject_fault();
  if (now >= next_take_) {
    take_logs();
    next_take_ = now + 5;
  }
  if (now >= next_verify_) {
    statuses_.verify(settings_.sync_wait, "periodic");
    next_verify_ = now + 20;
  }
  if (now >= next_scan_) {
    requests_.check_event_thread_requests();
    next_scan_ = now + 5;
  }
}

void Conductor::check_stand_ins() {
  std::lock_guard<std::recursive_mutex> lock(state_mutex_);
  for (Service *service : {&services_.simulator(), &services_.taloqd()}) {
    std::string how;
    if (!service->ended_by_itself(&how)) continue;
    journal().breach("stand-in-ended", "%s ended by itself (%s); see its log", service->name().c_str(), how.c_str());
    if (service == &services_.simulator()) {
      delivery().simulator_ended();
      holds_.clear();
      delays_.clear();
      services_.restart(*service);
      delivery().simulator_up();
      reset_disks();
    } else {
      statuses_.close_gate();
      services_.restart(*service);
    }
  }
}

// Needs the state lock held by the caller.
void Conductor::thaw_due() {
  const double now = now_s();
  if (simulator_frozen_.thaw >= 0 && now >= simulator_frozen_.thaw) {
    services_.simulator().signal(SIGCONT);
    journal().log("conductor: storage-sim thawed (SIGCONT)");
    simulator_frozen_ = Frozen{};
  }
  if (taloqd_frozen_.thaw >= 0 && now >= taloqd_frozen_.thaw) {
    services_.taloqd().signal(SIGCONT);
    journal().log("conductor: taloqd thawed (SIGCONT)");
    taloqd_frozen_ = Frozen{};
  }
  // Freezes are handled first because a frozen simulator cannot answer HoldReplies. A hold due at
  // second 10 under a freeze until second 20 stays listed and is let go in the same pass as the
  // thaw.
  if (!simulator_usable()) return;
  for (auto it = holds_.begin(); it != holds_.end();) {
    if (now < it->second) {
      ++it;
      continue;
    }
    sim("HoldReplies", g_variant_new("(sb)", it->first.c_str(), FALSE));
    journal().log("conductor: replies of %s let go", it->first.c_str());
    it = holds_.erase(it);
  }
}

void Conductor::edit() {
  auto it = std::next(disks_.begin(), uniform_int(rng_, 0, static_cast<int>(disks_.size()) - 1));
  const std::string &disk = it->first;
  Disk &d = it->second;
  GVariantBuilder changes;
  g_variant_builder_init(&changes, G_VARIANT_TYPE("a{sv}"));
  const long marker = next_marker_++;
  // Adds and changes get even keys, removals odd ones built from the marker being removed, so they
  // cannot collide. A change with marker 7 has key 14; removing the disk while it still shows m7
  // has key 15.
  long key = 2 * marker;
  const char *method;
  GVariant *params;
  // Removal needs a known marker to build its key. After an Exists error the marker is -1, so the
  // disk is changed successfully before it can be removed.
  if (d.exists && d.marker >= 0 && chance(rng_, 0.1)) {
    method = "RemoveStorage";
    key = 2 * d.marker + 1;
    // This branch sends no changes, so the initialised builder must be cleared to free its memory.
    g_variant_builder_clear(&changes);
    params = g_variant_new("(s)", disk.c_str());
  } else {
    const std::string status = "m" + std::to_string(marker);
    g_variant_builder_add(&changes, "{sv}", "DiskStatus", g_variant_new_string(status.c_str()));
    // Adds zero to two flags. They are drawn independently, so the same flag can appear twice,
    // even with different values.
    for (int i = uniform_int(rng_, 0, 2); i > 0; --i)
      g_variant_builder_add(&changes, "{sv}", kFlags[uniform_int(rng_, 0, 6)], g_variant_new_boolean(chance(rng_, 0.5)));
    if (d.exists) {
      method = "ChangeStorage";
      params = g_variant_new("(s@a{sv})", disk.c_str(), g_variant_builder_end(&changes));
    } else {
      method = "AddStorage";
      g_variant_builder_add(&changes, "{sv}", "DiskID", g_variant_new_string(disk.c_str()));
      g_variant_builder_add(&changes, "{sv}", "DiskType", g_variant_new_int32(1));
      if (!d.share.empty())
        g_variant_builder_add(&changes, "{sv}", "DiskBoundShareId", g_variant_new_string(d.share.c_str()));
      params = g_variant_new("(@a{sv})", g_variant_builder_end(&changes));
    }
  }
  // Recorded before the call because the simulator answers an edit once its event is out: the
  // status can reach a consumer before the reply arrives here.
  statuses_.change_sent(key, marker, disk, d.share);
  glib::Error error;
  glib::GPtr<GVariant> reply(services_.sim_call(method, params, 3000, error));
  journal().count("status changes", method);
  if (reply) {
    statuses_.change_answered(key);
    if (g_str_equal(method, "RemoveStorage")) {
      d.exists = false;
    } else {
      d.exists = true;
      d.marker = marker;
    }
    return;
  }
  journal().log("conductor: %s %s failed: %s", method, disk.c_str(), error->message);
  // The simulator tells which state the disk is really in.
  if (g_dbus_error_is_remote_error(error.get())) {
    glib::GCharPtr name(g_dbus_error_get_remote_error(error.get()));
    if (g_str_has_suffix(name.get(), ".NotFound")) d.exists = false;
    // The disk is there but its current status is unknown, hence the marker -1. Remote errors
    // other than these two leave the remembered state as it was.
    if (g_str_has_suffix(name.get(), ".Exists")) d.exists = true, d.marker = -1;
  } else {
    // No answer in time: the edit is made, its event maybe not yet.
    d.exists = !g_str_equal(method, "RemoveStorage");
    if (d.exists) d.marker = marker;
  }
}

void Conductor::inject_fault() {
  next_fault_ = now_s() + uniform(rng_, 0.5, 3);
  const char *method = pick_method(rng_);
  const int roll = uniform_int(rng_, 0, 99);
  if (roll < 30) {
    if (sim("FailNext", g_variant_new("(sss)", method, "com.vemo.Storage.Error.Soak", "injected by the soak")))
      journal().count("faults", "FailNext");
  } else if (roll < 55) {
    // Now and then past the default call timeout.
    const bool long_one = chance(rng_, 0.05) && !in_calm_stretch(now_s());
    const guint ms = long_one ? static_cast<guint>(uniform_int(rng_, 26000, 30000))
                              : static_cast<guint>(uniform_int(rng_, 20, 3000));
    if (sim("DelayNext", g_variant_new("(su)", method, ms))) {
      journal().count("faults", "DelayNext");
      {
        std::lock_guard<std::recursive_mutex> lock(state_mutex_);
        delays_[method] = now_s();
      }
      // A delay past the call timeout is a disturbance until its reply.
      if (ms > 25000) calm_since_ = std::max(calm_since_.load(), now_s() + ms / 1000.0 + 1);
    }
  } else if (roll < 75) {
    if (sim("WrongShapeNext", g_variant_new("(s)", method))) journal().count("faults", "WrongShapeNext");
  } else if (roll < 87) {
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    if (holds_.count(method) || in_calm_stretch(now_s())) return;
    // Past one and past two default timeouts, sometimes.
    const double seconds = chance(rng_, 0.25) ? uniform(rng_, 26, 55) : uniform(rng_, 1, 12);
    if (sim("HoldReplies", g_variant_new("(sb)", method, TRUE))) {
      journal().count("faults", "HoldReplies");
      journal().log("conductor: replies of %s held for %.1f s", method, seconds);
      holds_[method] = now_s() + seconds;
      note_disturbance();
    }
  } else {
    const char *name = chance(rng_, 0.5) ? "DiskRemoveOld" : "DiskRemoveOldest";
    GVariantBuilder extra;
    g_variant_builder_init(&extra, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&extra, "{sv}", "DiskID", g_variant_new_string("soak-d2"));
    if (sim("PublishRemoveOld", g_variant_new("(s@a{sv})", name, g_variant_builder_end(&extra))))
      journal().count("faults", std::string("PublishRemoveOld ") + name);
  }
}

void Conductor::lifecycle_action() {
  next_lifecycle_ = now_s() + uniform(rng_, 2, 10);
  const int starts = lifecycle().starts();
  // Counted starts wait while a last stop is overdue, and the steps to it
  // come quicker, so that a short run has its rests to judge.
  const bool overdue = now_s() - last_last_stop_ > settings_.last_stop_every;
  if (overdue) next_lifecycle_ = now_s() + uniform(rng_, 0.5, 2);
  if (starts == 0 || (starts < 3 && !overdue && chance(rng_, 0.35))) {
    const bool own = chance(rng_, 0.5) && application_consumer_;
    if (lifecycle().start(application_consumer_, own) && starts == 0) {
      statuses_.close_gate();
      statuses_.after_first_start();
    }
    return;
  }
  if (starts == 1) {
    if (simulator_usable()) {
      take_logs();
      statuses_.verify(settings_.sync_wait, "before a last stop");
    }
    // Sometimes with calls waiting for the window: they are still owed.
    if (chance(rng_, 0.3)) requests_.release_bursts();
    requests_.last_stop_begins();
    lifecycle().stop();
    last_last_stop_ = now_s();
    if (settings_.after_last_stop) settings_.after_last_stop(false);
    statuses_.after_last_stop(application_consumer_);
    // A start cut short before its subscribers heard the broker again
    // proves nothing of the restart: the next start gets a whole window.
    // (Under a sanitizer on two loaded cores, making the idle subscribers
    // and hearing the probe took up to 14 s of a start.)
    if (hear_by_ > 0) hear_by_ = now_s() + 2 * settings_.sync_wait;
    // Starts again soon, while replies of the old start still come in.
    next_lifecycle_ = now_s() + uniform(rng_, 0.05, 2);
    return;
  }
  lifecycle().stop();
}

void Conductor::restart_action() {
  next_restart_ = now_s() + uniform(rng_, 10, 30);
  std::lock_guard<std::recursive_mutex> lock(state_mutex_);
  const bool simulator = chance(rng_, 0.6);
  Service &service = simulator ? services_.simulator() : services_.taloqd();
  Frozen &frozen = simulator ? simulator_frozen_ : taloqd_frozen_;
  if (frozen.thaw >= 0) return;
  const int half = now_s() - start_ < settings_.seconds / 2 ? 0 : 1;
  const bool quiet_half = half == (simulator ? kSimulatorQuietHalf : kTaloqdQuietHalf);
  const int roll = quiet_half ? 2 : uniform_int(rng_, 0, 2);
  const int signo = roll == 0 ? SIGTERM : roll == 1 ? SIGKILL : SIGSTOP;
  if (signo == SIGSTOP && in_calm_stretch(now_s())) return;
  journal().count("restarts", service.name() + " " + signal_name(signo));
  if (signo == SIGSTOP) {
    // Often past the default call timeout, with requests piling up.
    const double seconds = chance(rng_, 0.4) ? uniform(rng_, 26, 32) : uniform(rng_, 1, 10);
    journal().log("conductor: %s frozen (SIGSTOP) for %.1f s", service.name().c_str(), seconds);
    service.signal(SIGSTOP);
    frozen.thaw = now_s() + seconds;
    note_disturbance();
    return;
  }
  if (simulator) {
    if (simulator_usable()) {
      take_logs();
      statuses_.verify(settings_.sync_wait, "before the simulator goes");
    }
    journal().log("conductor: storage-sim, pid %d, gets %s", service.pid(), signal_name(signo));
    service.signal(signo);
    delivery().simulator_ended();
    holds_.clear();
    delays_.clear();
    services_.restart(service);
    delivery().simulator_up();
    reset_disks();
    return;
  }
  if (simulator_usable()) {
    take_logs();
    statuses_.verify(settings_.sync_wait, "before the broker goes");
  }
  journal().log("conductor: taloqd, pid %d, gets %s", service.pid(), signal_name(signo));
  statuses_.close_gate();
  service.signal(signo);
  services_.restart(service);
}

// Bus restarts now and then: one about the middle of the run, and in a
// long run one early and one late too. Each restarts both stand-ins, so
// none falls where a stand-in's process is judged: the broker's through
// the first half, from an eighth to three eighths, and the simulator's
// through the second, from five to seven eighths.
void Conductor::schedule_bus_restarts() {
  const double t = settings_.seconds;
  bus_restarts_due_.clear();
  if (t >= 300) bus_restarts_due_.push_back({start_ + uniform(rng_, 0.03, 0.09) * t, start_ + t / 8});
  bus_restarts_due_.push_back({start_ + t / 2 + uniform(rng_, -t / 16, t / 16), start_ + 5 * t / 8});
  if (t >= 300) bus_restarts_due_.push_back({start_ + uniform(rng_, 0.91, 0.95) * t, start_ + t});
}

void Conductor::bus_restart_action() {
  const int n = ++bus_restarts_;
  const double began = now_s();
  {
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    // What the old service answered counts; frozen stand-ins see their bus
    // go, as running ones do.
    if (simulator_usable()) {
      take_logs();
      statuses_.verify(settings_.sync_wait, "before the bus goes");
    }
    if (simulator_frozen_.thaw >= 0) simulator_frozen_.thaw = 0;
    if (taloqd_frozen_.thaw >= 0) taloqd_frozen_.thaw = 0;
    holds_.clear();
    thaw_due();
    bus_restarting_ = true;
    note_disturbance();
    statuses_.close_gate();
    // Until the library runs on the new bus, its requests reach no one.
    delivery().simulator_ended();
    journal().log("conductor: bus restart %d: %s, pid %d, gets SIGTERM", n, services_.bus_program().c_str(),
                  services_.bus_pid());
    journal().count("restarts", "bus SIGTERM");
    const bool up = services_.restart_bus();
    delays_.clear();
    reset_disks();
    if (!up) journal().breach("bus-restart", "bus restart %d: the bus or a stand-in did not come back", n);
  }
  recover_library(n, began);
}

// The application's part, as the library's header gives it: once the
// shared connection is seen closed (every call on its way then fails
// within a second), stop every start, let the connection go and take the
// new one, and make a new consumer of the application's own on the new
// bus; the next step starts the library again.
void Conductor::recover_library(int n, double began) {
  const double seen_by = now_s() + settings_.sync_wait;
  while (!shared_bus().closed() && now_s() < seen_by) g_usleep(20000);  // GIO's worker sees it at once
  if (!shared_bus().closed())
    journal().breach("bus-restart", "bus restart %d: the shared connection was not closed %.0f s after its bus went",
                     n, settings_.sync_wait);
  // Time for the calls on their way to fail, and for their requesters to
  // hear it: a call still waiting at the stop that the service had
  // answered before the bus went is a lost callback.
  const double settled = now_s() + settings_.sync_wait / 5;
  while (now_s() < settled) {
    heartbeat();
    g_usleep(50000);
  }
  journal().log("conductor: bus restart %d: the recovery: every start stopped, the shared connection let go", n);
  requests_.last_stop_begins();
  stop_library_completely();
  last_last_stop_ = now_s();
  event_consumer_free(application_consumer_);
  application_consumer_ = nullptr;
  if (!shared_bus().recover(3 * settings_.sync_wait))
    journal().breach("bus-restart", "bus restart %d: no open shared connection %.0f s after the last stop", n,
                     3 * settings_.sync_wait);
  application_consumer_ = event_consumer_new("soak application");
  if (!application_consumer_)
    journal().breach("bus-restart", "bus restart %d: no consumer of the application's on the new bus", n);
  if (settings_.after_last_stop) settings_.after_last_stop(true);
  delivery().simulator_up();
  {
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    bus_restarting_ = false;
    note_disturbance();
  }
  hear_by_ = now_s() + 2 * settings_.sync_wait;
  next_lifecycle_ = now_s();
  // No other restart or freeze before the subscribers are heard again.
  next_restart_ = std::max(next_restart_, hear_by_ + 1);
  journal().log("conductor: bus restart %d: recovered %.1f s after the bus went; epoch %d of the shared connection",
                n, now_s() - began, shared_bus().epoch());
}

// With the state lock held. The methods whose logged calls may still be
// unanswered: those held, and those with a delay that may not have been
// spent yet. A delay goes to the method's first call after it: once a take
// that began after it logs a call of the method, that call is in this take
// or an earlier one.
std::set<std::string> Conductor::unsure_methods(GVariant *calls) {
  std::set<std::string> logged;
  GVariantIter iter;
  g_variant_iter_init(&iter, calls);
  const gchar *method = nullptr;
  while (g_variant_iter_next(&iter, "(&sv)", &method, nullptr)) logged.insert(method);
  std::set<std::string> unsure;
  for (const auto &hold : holds_) unsure.insert(hold.first);
  for (auto it = delays_.begin(); it != delays_.end();) {
    unsure.insert(it->first);
    it = last_take_ > it->second && logged.count(it->first) ? delays_.erase(it) : ++it;
  }
  return unsure;
}

void Conductor::take_logs() {
  std::lock_guard<std::recursive_mutex> lock(state_mutex_);
  const double began = now_s();
  bool taken = false;
  // Each log comes a page at a time; `more` asks for the next.
  for (gboolean more = TRUE; more;) {
    more = FALSE;
    glib::Error error;
    glib::GPtr<GVariant> calls(services_.sim_call("TakeCallLogPage", nullptr, 5000, error));
    if (!calls) break;
    GVariant *raw = nullptr;
    guint32 dropped = 0;
    g_variant_get(calls.get(), "(@a(sv)ub)", &raw, &dropped, &more);
    glib::GPtr<GVariant> list(raw);
    if (dropped > 0) journal().log("conductor: the simulator's call log let %u calls go", dropped);
    note_answered(list.get(), unsure_methods(list.get()));
    taken = true;
    delivery().absorb(list.get());
  }
  if (taken) last_take_ = began;
  delivery().resolve();
  for (gboolean more = TRUE; more;) {
    more = FALSE;
    glib::Error error;
    glib::GPtr<GVariant> events(services_.sim_call("TakeEventLogPage", nullptr, 5000, error));
    if (!events) break;
    GVariant *raw = nullptr;
    guint32 dropped = 0;
    g_variant_get(events.get(), "(@a(sa{sv})ub)", &raw, &dropped, &more);
    glib::GPtr<GVariant> list(raw);
    if (dropped > 0) journal().log("conductor: the simulator's event log let %u events go", dropped);
    statuses_.absorb_event_log(list.get());
  }
}

void Conductor::probe() {
  if (statuses_.probe_heard()) {
    statuses_.open_gate();
    journal().log("conductor: the library's consumer hears the broker; status changes count from now");
    if (hear_by_ > 0) {
      journal().log("conductor: bus restart %d: the library's subscribers hear the broker again", bus_restarts_);
      journal().count("bus restarts", "subscribers heard again");
      hear_by_ = 0;
    }
    return;
  }
  if (taloqd_frozen()) return;
  GVariantBuilder event;
  g_variant_builder_init(&event, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&event, "{sv}", "Category", g_variant_new_string("Storage"));
  g_variant_builder_add(&event, "{sv}", "EventName", g_variant_new_string("StorageStatus"));
  g_variant_builder_add(&event, "{sv}", "DiskID", g_variant_new_string("soak-probe"));
  g_variant_builder_add(&event, "{sv}", "DiskStatus", g_variant_new_string("probe"));
  sim("PublishRaw", g_variant_new("(@a{sv})", g_variant_builder_end(&event)));
}

void Conductor::stop_library_completely() {
  while (lifecycle().starts() > 1) lifecycle().stop();
  // The last stop is kept out of the loop because after_last_stop() must follow it alone. With no
  // starts left, nothing happens.
  if (lifecycle().starts() == 1) {
    lifecycle().stop();
    statuses_.after_last_stop(application_consumer_);
  }
}

bool Conductor::taloqd_frozen() {
  std::lock_guard<std::recursive_mutex> lock(state_mutex_);
  return taloqd_frozen_.thaw >= 0;
}

void Conductor::wind_down() {
  // Every fault undone, so that what is due can arrive.
  {
    std::lock_guard<std::recursive_mutex> lock(state_mutex_);
    // Zero makes the freeze due at once, so thaw_due() still sends SIGCONT; a negative value would
    // mean not frozen and leave the process stopped. The holds are made due in the same way.
    if (simulator_frozen_.thaw >= 0) simulator_frozen_.thaw = 0;
    if (taloqd_frozen_.thaw >= 0) taloqd_frozen_.thaw = 0;
    for (auto &hold : holds_) hold.second = 0;
    thaw_due();
  }
  // Replies and events set free above get the drain time to arrive before requests and statuses
  // are finished.
  heartbeat(settings_.drain);
  requests_.finish();
  statuses_.finish();
  take_logs();
  statuses_.verify(3 * settings_.sync_wait, "at the end", true);
  stop_library_completely();
  requests_.check_event_thread_requests();
  // The last releases and reports: taken until each has reached the
  // service or its time is up.
  const double deadline = now_s() + Delivery::kKeepAlive + 8;
  // Each take feeds newly logged calls to delivery(), which is how the pending count can fall. The
  // loop ends as soon as it reaches zero, or at the deadline.
  while (delivery().pending() > 0 && now_s() < deadline) {
    heartbeat();
    take_logs();
    g_usleep(500000);  // between takes of the call log
  }
  delivery().resolve(true);
}

}  // namespace soak
