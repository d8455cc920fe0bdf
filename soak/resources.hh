// SPDX-License-Identifier: LGPL-2.1-or-later
// Resources flat: the soak process's resident memory, open file descriptors
// and threads, and the resident memory of the two stand-ins, sampled at a
// fixed period; the slope of the last quarter of the run, printed; RSS
// growth over that quarter (by the slope; a stand-in's over the samples of
// its last process, as a restart starts it afresh) and the rise of the
// fds' and threads' floor (over the samples taken while no replies were
// held and no stand-in frozen) against the quarter before, each against a
// stated bound; the samples as CSV and as a small SVG plot.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace soak {

// The stand-ins' processes at a sample; 0 for one that is not running.
struct StandInPids {
  int simulator = 0;
  int taloqd = 0;
};

struct ResourceBounds {
  double rss_mib = 8;  // growth over the last quarter
  double fds = 4;      // rise of the floor
  double threads = 2;
};

class Resources {
 public:
  // `disturbed`: replies are held or a stand-in is frozen, so that calls
  // and what they hold wait; such samples count for RSS, not for floors.
  void sample(bool disturbed, const StandInPids &stand_ins);
  // Prints the slopes; false when a growth is beyond its bound.
  bool judge(const ResourceBounds &bounds) const;
  void write_csv(const std::string &path) const;
  void write_svg(const std::string &path) const;

 private:
  struct Sample {
    double t;
    double rss_mib;
    int fds;
    int threads;
    bool disturbed;
    int sim_pid;
    double sim_rss_mib;  // 0 when it was not running
    int taloqd_pid;
    double taloqd_rss_mib;
  };
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
};

}  // namespace soak
