// SPDX-License-Identifier: LGPL-2.1-or-later
// The C++ interface in one program: lists the storages, watches one disk for
// changes of its lock for a while, and sets it up for this program.
//
// Usage: watch [DISK [SECONDS]]   (default: the first storage, 10 seconds)
// Ends early once the setup has answered and one change was seen.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <storage_manager.hpp>
#include <string>
#include <vector>

namespace {

// What the main loop waits for. Both callables run in this thread's main
// loop: the setup's always, the subscription's because it asks for it.
bool setup_done = false;
bool change_seen = false;

void quit_when_done(GMainLoop *loop) {
  if (setup_done && change_seen) g_main_loop_quit(loop);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    storage::Library library;  // started here, stopped at the end of the scope

    const std::vector<storage::Info> all = storage::get_all();
    for (const storage::Info &info : all) {
      std::printf("storage %s (%s) at %s\n", info.disk_id.c_str(), info.friendly_name.c_str(),
                  info.mount_point.empty() ? "-" : info.mount_point.c_str());
    }
    if (argc < 2 && all.empty()) {
      std::puts("no storage to watch");
      return 0;
    }
    const std::string disk = argc >= 2 ? argv[1] : all.front().disk_id;
    const unsigned seconds = argc >= 3 ? static_cast<unsigned>(std::atoi(argv[2])) : 10;

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);

    // Ends with its scope: no unsubscribe to remember. Delivered in the
    // main loop's context, so nothing is handed between threads by hand.
    storage::Subscription watch = storage::subscribe(
        disk, storage::Event::locked,
        [loop](const storage::Info &info) {
          std::printf("%s locked: %s (status %s)\n", info.disk_id.c_str(),
                      info.locked ? "yes" : "no", info.status.c_str());
          std::fflush(stdout);
          change_seen = true;
          quit_when_done(loop);
        },
        storage::in_context(nullptr));
    std::printf("watching %s for lock changes for %u s\n", disk.c_str(), seconds);
    std::fflush(stdout);

    // Completes in this thread's main context, with a value or an error;
    // nothing to free either way.
    storage::setup_async(disk, "watch-example", g_get_user_name(),
                         [loop, disk](storage::Result<std::string> result) {
                           if (result) {
                             std::printf("set up %s: %s\n", disk.c_str(), result.value().c_str());
                           } else {
                             std::printf("setup of %s failed: %s\n", disk.c_str(),
                                         result.error().what());
                           }
                           std::fflush(stdout);
                           setup_done = true;
                           quit_when_done(loop);
                         });

    const guint timeout = g_timeout_add_seconds(
        seconds,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop *>(data));
          return G_SOURCE_CONTINUE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(timeout);
    watch.reset();  // before the loop goes: the callable holds it
    g_main_loop_unref(loop);
    return setup_done ? 0 : 1;
  } catch (const storage::Error &error) {
    std::fprintf(stderr, "watch: %s\n", error.what());
    return 1;
  }
}
