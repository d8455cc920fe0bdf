// SPDX-License-Identifier: LGPL-2.1-or-later
#include "processes.hh"

#include "fatal.hh"
#include "journal.hh"
#include "services.hh"
#include "watchdog.hh"

#include <glib/gstdio.h>

#include <cstdlib>

namespace soak {

void ClientProcesses::start(int count, const std::vector<std::string> &args, const std::string &work,
                            guint64 seed) {
  for (int i = 1; i <= count; ++i) {
    const std::string dir = work + "/process-" + std::to_string(i);
    g_mkdir_with_parents(dir.c_str(), 0755);
    std::vector<std::string> argv{"/proc/self/exe", "--client-process", std::to_string(i), "--work-dir", dir,
                                  "--seed", std::to_string(seed + 1000 * i)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<const char *> pointers;
    for (const std::string &a : argv) pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    auto launcher = launcher_logging_to(dir + "/output.log");
    glib::Error error;
    glib::GPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), pointers.data(), error));
    if (!process) {
      journal().breach("client-process", "client process %d did not start: %s", i, error->message);
      continue;
    }
    note_child(std::atoi(g_subprocess_get_identifier(process.get())));
    journal().log("client process %d: pid %s, in %s", i, g_subprocess_get_identifier(process.get()), dir.c_str());
    processes_.push_back(std::move(process));
    dirs_.push_back(dir);
  }
}

void ClientProcesses::finish(double seconds) {
  const double deadline = now_s() + seconds;
  for (size_t i = 0; i < processes_.size(); ++i) {
    GSubprocess *process = processes_[i].get();
    // Polled: the soak's thread runs no main context to wait on.
    while (g_subprocess_get_identifier(process) != nullptr && now_s() < deadline) {
      heartbeat();
      g_usleep(100000);
    }
    if (g_subprocess_get_identifier(process) != nullptr) {
      g_subprocess_force_exit(process);
      g_subprocess_wait(process, nullptr, nullptr);
      journal().breach("client-process", "client process %zu did not end in time; see %s", i + 1, dirs_[i].c_str());
      continue;
    }
    g_subprocess_wait(process, nullptr, nullptr);
    const int status = g_subprocess_get_status(process);
    if (g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0) {
      journal().count("client processes", "passed");
      continue;
    }
    journal().breach("client-process", "client process %zu ended with wait status %d; see %s/soak.log and "
                     "output.log", i + 1, status, dirs_[i].c_str());
  }
  processes_.clear();
}

}  // namespace soak
