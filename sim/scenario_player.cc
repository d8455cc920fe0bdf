// SPDX-License-Identifier: LGPL-2.1-or-later
#include "scenario_player.hh"

#include <algorithm>
#include <utility>

namespace sim {

namespace {

// These words go out in the D-Bus reply of answer() as well as to the log.
const char *state_word(ScenarioPlayer::State state) {
  switch (state) {
    case ScenarioPlayer::State::kNone: return "none";
    case ScenarioPlayer::State::kPlaying: return "playing";
    case ScenarioPlayer::State::kPlayed: return "played";
    case ScenarioPlayer::State::kFailed: return "failed";
    case ScenarioPlayer::State::kStopped: return "stopped";
  }
  return "none";
}

// What a wait-for step waits for, in words.
std::string awaited(const Step &step) {
  if (step.subscriber) return step.disk.empty() ? "a subscriber" : "a subscriber of " + step.disk;
  if (step.method.empty()) return "any call";
  if (step.nth) return "call " + std::to_string(step.nth) + " of " + step.method;
  std::string what = step.method;
  for (const std::string &arg : step.args) what += " " + arg;
  return what;
}

}  // namespace

// One pending wait() call. Either its own timer or finish() answers it, whichever comes first, and
// that one also deletes it.
struct ScenarioPlayer::Waiter {
  ScenarioPlayer *player;
  GDBusMethodInvocation *invocation;  // owned until answered
  guint source;
};

// Waiters are dropped without an answer here, so their invocations must be unreferenced by hand.
// Their timers go first, as each holds a pointer to its waiter.
ScenarioPlayer::~ScenarioPlayer() {
  remove_timers();
  for (Waiter *w : waiters_) {
    g_source_remove(w->source);
    g_object_unref(w->invocation);
    delete w;
  }
}

void ScenarioPlayer::play(Scenario scenario) {
  stop("another scenario started");
  scenario_ = std::move(scenario);
  ++generation_;
  next_ = 0;
  counts_.clear();
  start_us_ = last_us_ = g_get_monotonic_time();
  state_ = State::kPlaying;
  detail_.clear();
  g_info("scenario %s: playing %zu steps", scenario_.name.c_str(), scenario_.steps.size());
  schedule_next();
}

void ScenarioPlayer::clear() {
  // Waiters get the "stopped" answer from this call; only later questions see the state "none".
  stop("stopped by Reset");
  state_ = State::kNone;
  detail_ = "no scenario since the last Reset";
}

void ScenarioPlayer::stop(const char *why) {
  if (state_ != State::kPlaying) return;
  finish(State::kStopped, where() + ": " + why);
}

void ScenarioPlayer::remove_timers() {
  if (due_source_) g_source_remove(due_source_);
  if (wait_source_) g_source_remove(wait_source_);
  // Zero means no timer, so an id is not removed twice.
  due_source_ = wait_source_ = 0;
}

// Gives "NAME:LINE" of the next step, or the name alone once all steps are done.
std::string ScenarioPlayer::where() const {
  if (next_ >= scenario_.steps.size()) return scenario_.name;
  return scenario_.name + ":" + std::to_string(next_step().line);
}

// Plays every step that is due, in order, then sets a timer for the next
// one; a step due at once plays within the call that made it due, so that
// whoever started the scenario or made the awaited call sees it played.
void ScenarioPlayer::schedule_next() {
  for (;;) {
    // Calls are kept only for the step that comes next, so each step starts with an empty list.
    calls_.clear();
    if (next_ >= scenario_.steps.size()) {
      finish(State::kPlayed, scenario_.name + ": played to its end, " + std::to_string(scenario_.steps.size()) +
                                 " steps");
      return;
    }
    const Step &step = next_step();
    // A relative time counts from when the previous step was done, an absolute one from the start
    // of the scenario.
    const gint64 due_us = (step.relative ? last_us_ : start_us_) + static_cast<gint64>(step.time_ms) * 1000;
    // Rounds up, so the timer does not fire before the step is due: 1500 us left gives 2 ms. A
    // step that is overdue gives 0 or less and plays now.
    const gint64 left_ms = (due_us - g_get_monotonic_time() + 999) / 1000;
    if (left_ms > 0) {
      due_source_ = g_timeout_add(static_cast<guint>(left_ms), &ScenarioPlayer::on_due, this);
      return;
    }
    gint64 done_at = g_get_monotonic_time();
    // False means the scenario has ended or the step finishes later, in which case step_done()
    // carries on from there.
    if (!play_next(&done_at)) return;
    last_us_ = done_at;
    ++next_;
  }
}

gboolean ScenarioPlayer::on_due(gpointer data) {
  auto *self = static_cast<ScenarioPlayer *>(data);
  // Cleared first, because schedule_next() may store the id of a new timer here.
  self->due_source_ = 0;
  self->schedule_next();
  return G_SOURCE_REMOVE;
}

bool ScenarioPlayer::play_next(gint64 *done_at) {
  const Step &step = next_step();
  g_info("scenario %s: %s", where().c_str(), step.text.c_str());
  switch (step.kind) {
    case Step::kWaitFor:
      if (step.subscriber) {
        listening_ = true;
        const unsigned generation = generation_;
        const std::string what = awaited(step), ms = std::to_string(step.ms);
        actions_.wait_subscriber(step.disk, step.ms, [this, generation, what, ms](std::string error) {
          if (generation != generation_ || !listening_) return;
          listening_ = false;
          if (!error.empty()) {
            finish(State::kFailed, where() + ": " + error);
            return;
          }
          g_info("scenario %s: %s came", where().c_str(), what.c_str());
          step_done(g_get_monotonic_time());
        });
        return false;
      }
      return begin_wait(step, done_at);
    case Step::kRestart: {
      away_ = true;
      const unsigned generation = generation_;
      actions_.restart(step.ms, step.keep, [this, generation] {
        if (generation != generation_ || !away_) return;
        away_ = false;
        step_done(g_get_monotonic_time());
      });
      return false;
    }
    default: break;
  }
  std::string error;
  if (actions_.play_step(step, &error)) return true;
  finish(State::kFailed, where() + ": " + error);
  return false;
}

bool ScenarioPlayer::begin_wait(const Step &step, gint64 *done_at) {
  // A counted call may have come long before.
  if (step.nth && counts_[step.method] >= step.nth) {
    g_info("scenario %s: call %u of %s came already", where().c_str(), step.nth, step.method.c_str());
    return true;
  }
  // A call since the previous step counts as well.
  for (const Call &call : calls_) {
    if (!step.nth && call_matches(step, call.method.c_str(), call.params.get())) {
      g_info("scenario %s: the awaited %s came", where().c_str(), call.method.c_str());
      *done_at = call.at_us;
      return true;
    }
  }
  calls_.clear();
  waiting_ = true;
  wait_source_ = g_timeout_add(step.ms, &ScenarioPlayer::on_wait_timeout, this);
  return false;
}

gboolean ScenarioPlayer::on_wait_timeout(gpointer data) {
  auto *self = static_cast<ScenarioPlayer *>(data);
  // This source ends with the return below, so finish() must not find its id and remove it.
  self->wait_source_ = 0;
  self->waiting_ = false;
  const Step &step = self->next_step();
  self->finish(State::kFailed, self->where() + ": no " + (step.method.empty() ? "call" : step.method + " call") +
                                   " came within " + std::to_string(step.ms) + " ms");

  return G_SOURCE_REMOVE;
}

bool ScenarioPlayer::ends_wait(const Step &step, const char *method, GVariant *params) const {
  if (!step.nth) return call_matches(step, method, params);
  auto count = counts_.find(step.method);
  return step.method == method && count != counts_.end() && count->second >= step.nth;
}

void ScenarioPlayer::on_call(const char *method, GVariant *params) {
  if (state_ != State::kPlaying) return;
  ++counts_[method];
  if (next_ >= scenario_.steps.size() || next_step().kind != Step::kWaitFor) return;
  const gint64 now = g_get_monotonic_time();
  if (!waiting_) {
    calls_.push_back({method, glib::take(g_variant_ref(params)), now});
    return;
  }
  if (!ends_wait(next_step(), method, params)) return;
  g_info("scenario %s: the awaited %s came", where().c_str(), method);
  g_source_remove(wait_source_);
  wait_source_ = 0;
  waiting_ = false;
  step_done(now);
}

void ScenarioPlayer::step_done(gint64 at_us) {
  last_us_ = at_us;
  ++next_;
  schedule_next();
}

void ScenarioPlayer::finish(State state, const std::string &detail) {
  remove_timers();
  waiting_ = away_ = listening_ = false;
  calls_.clear();
  state_ = state;
  detail_ = detail;
  if (state == State::kPlayed)
    g_info("scenario %s", detail.c_str());
  else
    g_info("scenario %s: %s", state_word(state), detail.c_str());
  std::vector<Waiter *> waiters;
  waiters.swap(waiters_);
  for (Waiter *w : waiters) {
    g_source_remove(w->source);
    answer(w->invocation);
    delete w;
  }
}

void ScenarioPlayer::answer(GDBusMethodInvocation *invocation) {
  std::string detail = detail_;
  if (state_ == State::kPlaying)
    detail = where() + (waiting_ || listening_ ? ": waiting for " + awaited(next_step())
                        : away_  ? std::string(": the service is away")
                                 : std::string(": next"));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(ss)", state_word(state_), detail.c_str()));
}

void ScenarioPlayer::wait(guint ms, GDBusMethodInvocation *invocation) {
  // Nothing is left to wait for, or the caller wants only the present state.
  if (state_ != State::kPlaying || ms == 0) {
    answer(invocation);
    return;
  }
  auto *waiter = new Waiter{this, invocation, 0};
  waiter->source = g_timeout_add(ms, &ScenarioPlayer::on_waiter_timeout, waiter);
  waiters_.push_back(waiter);
}

gboolean ScenarioPlayer::on_waiter_timeout(gpointer data) {
  auto *waiter = static_cast<Waiter *>(data);
  ScenarioPlayer *self = waiter->player;
  // Taken off the list before it is deleted, so that finish() and the destructor do not meet it
  // again. The scenario plays on, and the answer says what it is busy with.
  self->waiters_.erase(std::find(self->waiters_.begin(), self->waiters_.end(), waiter));
  self->answer(waiter->invocation);
  delete waiter;
  return G_SOURCE_REMOVE;
}

}  // namespace sim
