// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl's command line, read without touching any bus.
#pragma once

#include "storagectl.hh"

namespace storagectl {

// Reads a command line into `session`. TRUE when its command is to run:
// session.command, session.options and session.out are set. FALSE when the
// line is done with (help and the version are written to session.out, a
// usage error to stderr), with its exit status in *status.
bool parse_command_line(int argc, char **argv, Session &session, int *status);

}  // namespace storagectl
