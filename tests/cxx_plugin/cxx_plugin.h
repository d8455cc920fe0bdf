// SPDX-License-Identifier: LGPL-2.1-or-later
// A shared object that uses the C++ interface, built with every inline
// function hidden, as this project's own shared objects are: what it
// includes of storage_manager.hpp is its own copy. Its C functions let a
// test start and stop the library through it and leave work pending in it.
#pragma once

#include <atomic>

#ifdef __cplusplus
extern "C" {
#endif

// What became of the callables one shared object filed.
struct cxx_plugin_probe {
  std::atomic<int> calls{0};      // runs of a callable
  std::atomic<int> destroyed{0};  // callables destroyed
};

#define CXX_PLUGIN_EXPORT __attribute__((visibility("default")))

// A storage::Library made through this shared object (NULL when the start
// failed), and its destruction.
typedef void *(*cxx_plugin_start_t)(void);
typedef void (*cxx_plugin_stop_t)(void *library);
// A storage::get_async whose callable reports to `probe`; FALSE when it
// threw.
typedef int (*cxx_plugin_request_t)(const char *disk_id, cxx_plugin_probe *probe);
// A removed-old subscription delivered in the event bus's thread, whose
// Subscription only this shared object's going ends.
typedef int (*cxx_plugin_leave_removed_old_t)(cxx_plugin_probe *probe);

CXX_PLUGIN_EXPORT void *cxx_plugin_start(void);
CXX_PLUGIN_EXPORT void cxx_plugin_stop(void *library);
CXX_PLUGIN_EXPORT int cxx_plugin_request(const char *disk_id, cxx_plugin_probe *probe);
CXX_PLUGIN_EXPORT int cxx_plugin_leave_removed_old(cxx_plugin_probe *probe);

#ifdef __cplusplus
}
#endif
