// SPDX-License-Identifier: LGPL-2.1-or-later
// No crash, no hang: every thread of the soak beats its heart; one that has
// not beaten for the hang time (plus the time it announced for a call that
// may block) is hung. The watchdog then writes every thread's stack with gdb
// in batch mode, reports the breach and ends the process.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace soak {

// The current thread takes part until it calls leave().
void enroll(const std::string &name);
// "Still making progress; the next beat may take `allowance` more seconds."
void heartbeat(double allowance = 0);
void leave();

class Watchdog {
 public:
  // Checks every second; calls `sample` every `sample_period` seconds and
  // `hung` (which must not return) after writing the stacks.
  void start(double hang_seconds, std::string stacks_path, double sample_period, std::function<void()> sample,
             std::function<void()> hung);
  void stop();

 private:
  void run();
  void dump_stacks();
  double hang_seconds_ = 30;
  std::string stacks_path_;
  double sample_period_ = 10;
  std::function<void()> sample_;
  std::function<void()> hung_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace soak
