// SPDX-License-Identifier: LGPL-2.1-or-later
#include "watchdog.hh"

#include "journal.hh"

#include "glib_ptr.hh"

#include <gio/gio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace soak {

namespace {

// A watched thread's sign of life. The owner writes it and the watchdog reads it; the fields that
// change are atomic, so a heartbeat needs no lock.
struct Heart {
  std::string name;
  // A point in time on the now_s() clock, not a duration.
  std::atomic<double> due{0};
  std::atomic<bool> active{true};
};

std::mutex hearts_mutex;
// Held by pointer, so that growth of the vector does not move a Heart its thread points to.
std::vector<std::unique_ptr<Heart>> hearts;  // never shrinks: threads keep pointers
thread_local Heart *my_heart = nullptr;
// Set by Watchdog::start(); a thread enrolled before that gets 30 s.
std::atomic<double> hang_time{30};

}  // namespace

// The first deadline starts here, so a thread that gets stuck before its first heartbeat is
// noticed too.
void enroll(const std::string &name) {
  auto heart = std::make_unique<Heart>();
  heart->name = name;
  heart->due = now_s() + hang_time.load();
  std::lock_guard<std::mutex> lock(hearts_mutex);
  my_heart = heart.get();
  hearts.push_back(std::move(heart));
}

// Replaces the deadline and does not add to it. With a hang time of 30, heartbeat(30) at 100 s
// allows until 160 s, and a plain one at 110 s brings that back to 140 s. A thread that never
// enrolled may call it to no effect.
void heartbeat(double allowance) {
  if (my_heart) my_heart->due = now_s() + hang_time.load() + allowance;
}

void leave() {
  if (my_heart) my_heart->active = false;
  my_heart = nullptr;
}

// Sets every member before the thread starts, as run() reads them without a lock.
void Watchdog::start(double hang_seconds, std::string stacks_path, double sample_period,
                     std::function<void()> sample, std::function<void()> hung) {
  hang_seconds_ = hang_seconds;
  hang_time = hang_seconds;
  stacks_path_ = std::move(stacks_path);
  sample_period_ = sample_period;
  sample_ = std::move(sample);
  hung_ = std::move(hung);
  // gdb, a child of ours, may attach to us also where ptrace is limited to
  // ancestors.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  thread_ = std::thread(&Watchdog::run, this);
}

// Takes up to the one-second pause of run(), plus a sample or dump under way.
void Watchdog::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void Watchdog::run() {
  double next_sample = now_s();
  while (!stopping_) {
    const double now = now_s();
    if (now >= next_sample) {
      sample_();
      // Steps from the planned time and not from now, so that delays do not add up; after a long
      // one, the missed samples follow one per round.
      next_sample += sample_period_;
    }
    std::string stuck;
    {
      std::lock_guard<std::mutex> lock(hearts_mutex);
      for (const auto &heart : hearts)
        if (heart->active && now > heart->due) stuck += (stuck.empty() ? "" : ", ") + heart->name;
    }
    if (!stuck.empty()) {
      // The stacks come first, because the hung callback may end the process, as main's does.
      dump_stacks();
      journal().breach("no-hang", "no progress for %.0f s in: %s; every thread's stack is in %s", hang_seconds_,
                       stuck.c_str(), stacks_path_.c_str());
      hung_();
    }
    // The watchdog's own pace.
    g_usleep(1000000);
  }
}

void Watchdog::dump_stacks() {
  const std::string pid = std::to_string(getpid());
  // -nx keeps gdb from reading the user's init files, and -batch makes it exit after the
  // backtraces.
  const char *argv[] = {"gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "set pagination off",
                        "-ex", "thread apply all bt", nullptr};
  glib::Error error;
  // Merges gdb's error output into the stacks file, so that a failed attach can be read there.
  glib::GPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE));
  g_subprocess_launcher_set_stdout_file_path(launcher.get(), stacks_path_.c_str());
  glib::GPtr<GSubprocess> gdb(g_subprocess_launcher_spawnv(launcher.get(), argv, error));
  if (gdb) {
    g_subprocess_wait(gdb.get(), nullptr, nullptr);
    std::fprintf(stderr, "soak: every thread's stack (gdb): %s\n", stacks_path_.c_str());
  } else {
    std::fprintf(stderr, "soak: cannot run gdb: %s\n", error->message);
  }
}

}  // namespace soak
