// SPDX-License-Identifier: LGPL-2.1-or-later
// usb-watcher: prints what the USB watcher reports until interrupted.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "usb_watcher.hh"

int main() {
  try {
    // Declared before the watcher so that it is destroyed after it: the watcher needs the library
    // for its whole life.
    storage::Library library;
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    UsbWatcher watcher("usb-watcher", g_get_user_name(), [](const std::string &line) {
      std::printf("%s\n", line.c_str());
      // Without the flush, lines would sit in the buffer when standard output is a pipe or a file.
      std::fflush(stdout);
    });
    // Quitting the loop, not the process, lets the destructors run.
    g_unix_signal_add(SIGINT, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop *>(l)); return G_SOURCE_REMOVE; }, loop);
    g_unix_signal_add(SIGTERM, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop *>(l)); return G_SOURCE_REMOVE; }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
  } catch (const storage::Error &error) {
    std::fprintf(stderr, "usb-watcher: %s\n", error.what());
    return 1;
  }
}
