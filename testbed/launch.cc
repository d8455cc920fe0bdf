// SPDX-License-Identifier: LGPL-2.1-or-later
#include "launch.hh"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include "glib_ptr.hh"

namespace testbed {

namespace {

// Runs in the child before exec.
void child_setup(gpointer parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) _exit(127);
}

void make_criticals_fatal(GSubprocessLauncher *launcher) {
  const gchar *debug = g_getenv("G_DEBUG");
  glib::GCharPtr value(debug != nullptr && *debug != '\0' ? g_strconcat(debug, ",fatal-criticals", nullptr)
                                                          : g_strdup("fatal-criticals"));
  g_subprocess_launcher_setenv(launcher, "G_DEBUG", value.get(), TRUE);
}

}  // namespace

void prepare_launcher(GSubprocessLauncher *launcher) {
  make_criticals_fatal(launcher);
  g_subprocess_launcher_set_child_setup(launcher, child_setup, GINT_TO_POINTER(getpid()), nullptr);
}

}  // namespace testbed
