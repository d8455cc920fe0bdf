// SPDX-License-Identifier: LGPL-2.1-or-later
// Scenario files (storage-scenario(5)): the steps the simulator plays, read
// and checked as a whole before the first one plays.
#pragma once

#include "glib_ptr.hh"

#include <gio/gio.h>

#include <string>
#include <vector>

namespace sim {

// The longest time, delay or wait a scenario may name: one day.
inline constexpr guint kScenarioMaxMs = 86400000;
// How long a wait-for waits when the step does not say.
inline constexpr guint kDefaultWaitMs = 10000;

struct Step {
  enum Kind {
    kAdd,
    kChange,
    kRemove,
    kRemoveOld,
    kRemoveOldest,
    kFail,
    kDelay,
    kWrongShape,
    kEmptyReply,
    kHold,
    kLetGo,
    kRestart,
    kWaitFor,
  };
  Kind kind = kAdd;
  int line = 0;
  bool relative = false;  // time counts from the previous step
  guint time_ms = 0;
  std::string text;  // the step as written, for the log

  std::string disk;            // add, change, remove
  glib::GPtr<GVariant> dict;   // a{sv}: the fields of add, change and remove
                               // (add's with DiskID), the extra keys of remove-old
  std::string method;          // faults, hold, let-go, wait-for ("" = any)
  std::string error_name;      // fail
  std::string message;         // fail
  guint ms = 0;                // delay, restart's time away, wait-for's timeout
  bool keep = false;           // restart: the storages stay as they were
  guint nth = 0;               // wait-for: the call of its method counted from the start (0: the next)
  std::vector<std::string> args;  // wait-for: the call's first arguments
  bool subscriber = false;     // wait-for subscriber: for a subscription to the
                               // status events of `disk` ("" = of any storage)
};

struct Scenario {
  std::string name;  // what errors and the log call it
  std::vector<Step> steps;
};

// Reads a scenario from its text; `service` is the storage service's
// interface, whose methods the faults and waits name. On failure *error is
// "NAME:LINE: what is wrong" and *scenario is left as it was.
bool parse_scenario(const std::string &name, const std::string &text, GDBusInterfaceInfo *service,
                    Scenario *scenario, std::string *error);

// Whether a call of the service (its method and parameters) is the one a
// wait-for step waits for.
bool call_matches(const Step &wait, const char *method, GVariant *params);

}  // namespace sim
