// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fatal.hh"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

namespace soak {

namespace {

// The bus, taloqd and storage-sim, with room for restarts in between.
constexpr int kMaxChildren = 8;
std::atomic<int> children[kMaxChildren];
void (*fatal_report)(int) = nullptr;
std::atomic<bool> reporting{false};

void handle_fatal(int signo) {
  // A second fault inside the report goes straight to the end.
  if (!reporting.exchange(true) && fatal_report) fatal_report(signo);
  end_children();
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

void note_child(int pid) {
  if (pid <= 0) return;
  for (auto &slot : children) {
    int empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void forget_child(int pid) {
  if (pid <= 0) return;
  for (auto &slot : children) {
    int expected = pid;
    slot.compare_exchange_strong(expected, 0);
  }
}

void end_children() {
  for (auto &slot : children) {
    const int pid = slot.exchange(0);
    if (pid <= 0) continue;
    kill(pid, SIGCONT);  // a frozen child is ended too
    kill(pid, SIGKILL);
  }
}

void on_fatal_signal(void (*report)(int signo)) {
  fatal_report = report;
  struct sigaction action = {};
  action.sa_handler = handle_fatal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int signo : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) sigaction(signo, &action, nullptr);
}

}  // namespace soak
