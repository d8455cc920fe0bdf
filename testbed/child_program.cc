// SPDX-License-Identifier: LGPL-2.1-or-later
#include "child_program.hh"

#include <csignal>

#include "launch.hh"
#include "storage_manager_testbed.h"
#include "waits.hh"

namespace testbed {

namespace {

// How much of a log an error message shows: its end, where the cause is.
constexpr gsize kLogTailBytes = 2048;

std::string indented(const std::string &text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += "\n  " + text.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

}  // namespace

ChildProgram::ChildProgram(std::string name, std::string log_path)
    : name_(std::move(name)), log_path_(std::move(log_path)) {}

ChildProgram::~ChildProgram() {
  if (running()) {
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
}

bool ChildProgram::start(const std::vector<std::string> &argv, const std::string &bus_address, bool stdout_pipe,
                         GError **error) {
  std::vector<const char *> args;
  for (const std::string &a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  const GSubprocessFlags flags = stdout_pipe ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : G_SUBPROCESS_FLAGS_STDERR_MERGE;
  glib::GPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags));
  g_subprocess_launcher_setenv(launcher.get(), "DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), TRUE);
  prepare_launcher(launcher.get());
  // The file is made (or emptied) here, so a log always exists to show.
  if (!g_file_set_contents(log_path_.c_str(), "", 0, error)) return false;
  if (stdout_pipe)
    g_subprocess_launcher_set_stderr_file_path(launcher.get(), log_path_.c_str());
  else
    g_subprocess_launcher_set_stdout_file_path(launcher.get(), log_path_.c_str());
  glib::Error spawn_error;
  stopped_ = false;
  process_.reset(g_subprocess_launcher_spawnv(launcher.get(), args.data(), spawn_error));
  if (!process_) {
    g_set_error(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_PROGRAM, "cannot start %s (%s): %s",
                name_.c_str(), argv[0].c_str(), spawn_error->message);
    return false;
  }
  return true;
}

bool ChildProgram::stop(int timeout_ms, GError **error) {
  if (!process_ || stopped_) return true;
  stopped_ = true;
  if (running()) {
    g_subprocess_send_signal(process_.get(), SIGTERM);
    if (!wait_for_exit(process_.get(), timeout_ms)) {
      g_subprocess_force_exit(process_.get());
      g_subprocess_wait(process_.get(), nullptr, nullptr);
      set_error(error, STORAGE_TESTBED_ERROR_TIMEOUT,
                name_ + " did not end within " + std::to_string(timeout_ms) + " ms of SIGTERM and was killed");
      return false;
    }
    // Ended by our signal, or cleanly on it: both are a normal stop.
    if (g_subprocess_get_if_signaled(process_.get()) && g_subprocess_get_term_sig(process_.get()) == SIGTERM)
      return true;
  }
  if (g_subprocess_get_if_exited(process_.get()) && g_subprocess_get_exit_status(process_.get()) == 0) return true;
  set_error(error, STORAGE_TESTBED_ERROR_PROGRAM, describe_end());
  return false;
}

bool ChildProgram::running() const { return process_ && g_subprocess_get_identifier(process_.get()) != nullptr; }

GInputStream *ChildProgram::stdout_pipe() const { return g_subprocess_get_stdout_pipe(process_.get()); }

std::string ChildProgram::describe_end() const {
  if (!process_) return name_ + " was not started";
  if (running()) return name_ + " is running";
  if (g_subprocess_get_if_exited(process_.get()))
    return name_ + " exited with status " + std::to_string(g_subprocess_get_exit_status(process_.get()));
  if (g_subprocess_get_if_signaled(process_.get()))
    return name_ + " was killed by signal " + std::to_string(g_subprocess_get_term_sig(process_.get()));
  return name_ + " ended";
}

std::string ChildProgram::log() const {
  gchar *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(log_path_.c_str(), &text, &length, nullptr)) return "";
  glib::GCharPtr owned(text);
  return std::string(text, length);
}

void ChildProgram::set_error(GError **error, int code, const std::string &what) const {
  std::string text = log();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string message = what;
  if (text.empty()) {
    message += "; its log is empty";
  } else {
    if (text.size() > kLogTailBytes) text = "..." + text.substr(text.size() - kLogTailBytes);
    message += "; its log:" + indented(text);
  }
  // A log is bytes; a message is UTF-8.
  glib::GCharPtr valid(g_utf8_make_valid(message.c_str(), static_cast<gssize>(message.size())));
  g_set_error_literal(error, STORAGE_TESTBED_ERROR, code, valid.get());
}

}  // namespace testbed
