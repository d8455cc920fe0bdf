// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl: ask the storage service about its storages, set them up,
// release them, and watch their status events, through libstorage_manager's
// public interface only. This file holds main(); the command line is read
// in command_line.cc, the commands are in commands.cc and record.cc, the
// output formats in output.cc.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "command_line.hh"

namespace storagectl {
namespace {

// A standard stream that came closed gets /dev/null, opened read-only: the
// first file the process opens would otherwise take its number, and output
// meant for stdout would go there. Writes to it fail with EBADF, as writes
// to the closed stream would have.
void hold_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", O_RDONLY | O_NOCTTY);
    if (held != -1 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace
}  // namespace storagectl

int main(int argc, char **argv) {
  storagectl::hold_closed_standard_streams();
  // The session is never destroyed: a removed-old callback may still be
  // running on the event bus thread when the library has stopped, and
  // std::exit leaves main's objects in place until the process is gone.
  storagectl::Session session;
  int status = storagectl::kExitOk;
  if (storagectl::parse_command_line(argc, argv, session, &status)) status = session.command->run(session);
  if (session.out && !session.out->flush()) {
    storagectl::print_error("cannot write to " + session.output_name + ": " +
                            g_strerror(session.out->write_error()));
    if (status == storagectl::kExitOk) status = storagectl::kExitRefused;
  }
  std::exit(status);
}
