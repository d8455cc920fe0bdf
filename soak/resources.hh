// SPDX-License-Identifier: LGPL-2.1-or-later
// Resources flat: resident memory, open file descriptors and threads of the
// soak process and of the stand-ins (storage-sim, taloqd), sampled at a
// fixed period, with whether calls were held up and how many last stops
// had returned. Judged against stated bounds, each judgement one that must
// be made (one that cannot be is a breach):
// - every quarter of the run has samples taken while no replies were held
//   and no stand-in frozen (the conductor gives each quarter a calm stretch);
// - the soak's RSS growth over the last quarter, by its slope;
// - the rise of the soak's fds' and threads' floor (the least value over
//   undisturbed samples) in the last quarter against the quarter before;
// - the same rise against the second quarter, per last stop in between: a
//   leak of one per stop shows even where one quarter has few stops;
// - the soak's fds and threads at rest, sampled just after each last stop
//   (the library's own connection and thread gone, so no swing): from the
//   first third of those samples to the last, per last stop in between;
// - those at rest just after the recovery from a bus restart against the
//   one before the bus went: back to their level (a new connection and
//   consumer in place of the old ones);
// - for each stand-in, its floors and RSS floor over the half of the run in
//   which the conductor does not restart it: the second quarter of that
//   half against the first.
// The samples are written as CSV and as a small SVG plot.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace soak {

struct ResourceBounds {
  double rss_mib = 8;  // growth over the last quarter
  double fds = 4;      // rise of the floor
  double threads = 2;
  double fds_per_stop = 0.25;
  double threads_per_stop = 0.1;
};

// Where each stand-in runs now (0: not running) and which half of the run
// leaves it alone.
struct StandIn {
  std::string name;
  int pid;
  int quiet_half;  // 0: the first half, 1: the second
};

class Resources {
 public:
  // `disturbed`: replies are held or a stand-in is frozen, so that calls
  // and what they hold wait; such samples count for RSS, not for floors.
  // `stops`: how many last stops have returned.
  void sample(bool disturbed, int stops, const std::vector<StandIn> &stand_ins);
  // Just after a last stop has returned, before the next start; after the
  // recovery from a bus restart, with `after_bus_restart`.
  void sample_at_rest(int stops, bool after_bus_restart = false);
  // Prints each judgement; a breach for each growth beyond its bound and
  // for each judgement that could not be made. `seconds`: the run's length.
  bool judge(const ResourceBounds &bounds, double seconds) const;
  void write_csv(const std::string &path) const;
  void write_svg(const std::string &path) const;

 private:
  struct Sample {
    double t;
    double rss_mib;
    int fds;
    int threads;
    bool disturbed;
    int stops;
    bool after_bus_restart = false;
  };
  struct Process {
    std::string name;
    int pid;
    int quiet_half;
    std::vector<Sample> samples;
  };
  bool judge_soak(const ResourceBounds &bounds, double seconds) const;
  bool judge_at_rest(const ResourceBounds &bounds) const;
  bool judge_bus_restarts() const;
  bool judge_stand_in(const Process &process, const ResourceBounds &bounds, double seconds) const;
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;  // the soak's own
  std::vector<Sample> at_rest_;  // the soak's own, after each last stop
  std::vector<Process> stand_ins_;  // one per process that ran
};

}  // namespace soak
