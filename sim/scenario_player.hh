// SPDX-License-Identifier: LGPL-2.1-or-later
// Plays a scenario on the main loop: each step at its time, waits for the
// application's calls, and tells callers of WaitScenario how it ended.
#pragma once

#include "glib_ptr.hh"
#include "scenario.hh"

#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

// What the player asks of the service.
class ScenarioActions {
 public:
  virtual ~ScenarioActions() = default;
  // Plays a step of any kind but wait-for and restart; false with *error
  // when it cannot (a change of a storage that is not there).
  virtual bool play_step(const Step &step, std::string *error) = 0;
  // Takes the service away for `ms`, then brings it back (with its
  // storages as they were when `keep`, else as its fixture has them) and
  // calls back().
  virtual void restart(guint ms, bool keep, std::function<void()> back) = 0;
  // Waits up to `ms` until an application has subscribed to the status
  // events of `disk` ("" = those of any storage), then calls done() with
  // "" when one did, or with what went wrong.
  virtual void wait_subscriber(const std::string &disk, guint ms, std::function<void(std::string)> done) = 0;
};

class ScenarioPlayer {
 public:
  enum class State { kNone, kPlaying, kPlayed, kFailed, kStopped };

  explicit ScenarioPlayer(ScenarioActions &actions) : actions_(actions) {}
  // Drops its timers; callers still waiting are not answered.
  ~ScenarioPlayer();
  ScenarioPlayer(const ScenarioPlayer &) = delete;
  ScenarioPlayer &operator=(const ScenarioPlayer &) = delete;

  // Starts `scenario` now, stopping one that plays.
  void play(Scenario scenario);
  // After the simulator's Reset: stops one that plays, then knows none.
  void clear();
  // Every call of the service, as it comes in.
  void on_call(const char *method, GVariant *params);
  // Answers WaitScenario with (state, detail) once the scenario has ended,
  // or after `ms` if it still plays then (at once for 0). Takes the
  // invocation.
  void wait(guint ms, GDBusMethodInvocation *invocation);

 private:
  struct Waiter;
  struct Call {
    std::string method;
    glib::GPtr<GVariant> params;
    gint64 at_us;
  };

  static gboolean on_due(gpointer self);
  static gboolean on_wait_timeout(gpointer self);
  static gboolean on_waiter_timeout(gpointer waiter);

  void schedule_next();
  // Plays the next step; true when it is done (at *done_at, which comes
  // in as now), false when it waits, is away or failed.
  bool play_next(gint64 *done_at);
  bool begin_wait(const Step &step, gint64 *done_at);
  // Whether a call that just came ends the wait-for step.
  bool ends_wait(const Step &step, const char *method, GVariant *params) const;
  void step_done(gint64 at_us);
  void finish(State state, const std::string &detail);
  void stop(const char *why);
  void remove_timers();
  void answer(GDBusMethodInvocation *invocation);
  std::string where() const;  // "NAME:LINE" of the next step
  const Step &next_step() const { return scenario_.steps[next_]; }

  ScenarioActions &actions_;
  Scenario scenario_;
  State state_ = State::kNone;
  std::string detail_ = "no scenario since the last Reset";
  size_t next_ = 0;
  gint64 start_us_ = 0;
  gint64 last_us_ = 0;         // when the previous step played
  guint due_source_ = 0;       // the next step's time
  guint wait_source_ = 0;      // a wait-for's timeout
  bool waiting_ = false;       // in a wait-for
  bool away_ = false;          // in a restart
  bool listening_ = false;     // in a wait-for subscriber
  unsigned generation_ = 0;    // tells a restart's return from an older scenario's
  std::vector<Call> calls_;    // since the previous step, when the next one is a wait-for
  std::map<std::string, guint> counts_;  // calls of each method since the scenario started
  std::vector<Waiter *> waiters_;
};

}  // namespace sim
