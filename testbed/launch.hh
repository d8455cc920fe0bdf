// SPDX-License-Identifier: LGPL-2.1-or-later
// How the testbed starts a program. Part of the testbed's core, which the
// project's own test support builds on too.
#pragma once

#include <gio/gio.h>

namespace testbed {

// Sets what every program of the testbed is started with: it ends with the
// thread that started it, even when the test program is killed (by a test
// runner's timeout, say), and a GLib critical ends it, instead of its
// answering with a mangled reply, so the test that provoked one fails where
// it happened.
void prepare_launcher(GSubprocessLauncher *launcher);

}  // namespace testbed
