// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl: ask the storage service about its storages, set them up,
// release them, and watch their status events, through libstorage_manager's
// public interface only. This file holds the table of commands and turns a
// command line into a Session; the commands are in commands.cc, the output
// formats in output.cc.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "storagectl.hh"

namespace storagectl {
namespace {

constexpr const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0    success\n"
    "  1    the service refused the request, or the output could not be written\n"
    "  2    bad usage\n"
    "  3    nothing owns \"com.vemo.Storage\" on the system bus\n"
    "  4    the system bus cannot be reached\n"
    "  124  timed out (--timeout)\n"
    "  130  interrupted (SIGINT)\n";

constexpr const char kEnvironmentHelp[] =
    "DBUS_SYSTEM_BUS_ADDRESS selects another system bus, for instance a private one.";

using OptionContextPtr = glib::GPtr<GOptionContext>;

// --timeout, --for and --count: a whole number, in range, or a usage error.
gboolean parse_number(const gchar *name, const gchar *value, gpointer data, GError **error) {
  auto *options = static_cast<Options *>(data);
  const bool seconds = std::strcmp(name, "--count") != 0;
  const guint max = seconds ? kMaxSeconds : G_MAXUINT;
  guint64 number = 0;
  if (!g_ascii_string_to_unsigned(value, 10, 1, max, &number, nullptr)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "%s takes a whole number from 1 to %u, not '%s'", name, max, value);
    return FALSE;
  }
  guint *field = std::strcmp(name, "--timeout") == 0 ? &options->timeout
                 : std::strcmp(name, "--for") == 0   ? &options->for_seconds
                                                     : &options->count;
  *field = static_cast<guint>(number);
  return TRUE;
}

gboolean parse_kind(const gchar *, const gchar *value, gpointer data, GError **error) {
  auto *options = static_cast<Options *>(data);
  for (int kind = 0; kind < kKindCount; ++kind) {
    if (std::strcmp(value, kKindNames[kind]) == 0) {
      options->kinds |= 1u << kind;
      return TRUE;
    }
  }
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "unknown kind '%s'", value);
  return FALSE;
}

gpointer callback(GOptionArgFunc function) { return reinterpret_cast<gpointer>(function); }

GOptionEntry timeout_entry() {
  return {"timeout", 0, 0, G_OPTION_ARG_CALLBACK, callback(parse_number),
          "Give up after SECONDS, 1 to 86400 (exit 124)", "SECONDS"};
}
GOptionEntry count_entry() {
  return {"count", 0, 0, G_OPTION_ARG_CALLBACK, callback(parse_number),
          "Stop after printing N lines (exit 0)", "N"};
}
GOptionEntry for_entry() {
  return {"for", 0, 0, G_OPTION_ARG_CALLBACK, callback(parse_number),
          "Stop after SECONDS, 1 to 86400 (exit 0)", "SECONDS"};
}

std::vector<GOptionEntry> list_entries(Options &) { return {timeout_entry()}; }

std::vector<GOptionEntry> get_entries(Options &options) {
  return {{"share", 0, 0, G_OPTION_ARG_NONE, &options.by_share, "The operand is a share id",
           nullptr},
          timeout_entry()};
}

std::vector<GOptionEntry> setup_entries(Options &options) {
  return {{"provider", 0, 0, G_OPTION_ARG_NONE, &options.provider,
           "As the storage's provider rather than a user", nullptr},
          timeout_entry()};
}

std::vector<GOptionEntry> watch_entries(Options &options) {
  return {{"disk", 0, 0, G_OPTION_ARG_FILENAME, &options.disk, "Only the storage with this disk id",
           "ID"},
          {"share", 0, 0, G_OPTION_ARG_FILENAME, &options.share,
           "Only the storage bound to this share id", "ID"},
          {"kind", 0, 0, G_OPTION_ARG_CALLBACK, callback(parse_kind),
           "One kind of change; repeat for more", "NAME"},
          {"raw", 0, 0, G_OPTION_ARG_NONE, &options.raw,
           "One line for every call of a subscriber, as the library makes them", nullptr},
          count_entry(),
          for_entry()};
}

std::vector<GOptionEntry> watch_removed_old_entries(Options &options) {
  return {{"oldest", 0, 0, G_OPTION_ARG_NONE, &options.oldest, "DiskRemoveOldest events instead",
           nullptr},
          count_entry(), for_entry()};
}

const Command kCommands[] = {
    {"list", "", "Show every storage.", nullptr, list_entries, 0, 0, command_list},
    {"get", "DISK", "Show one storage, by disk id or, with --share, by the id of its bound share.",
     nullptr, get_entries, 1, 1, command_get},
    {"setup", "DISK APP USER",
     "Set a storage up for APP and USER, and print the service's answer.",
     "SIGINT or --timeout cancels the request.", setup_entries, 3, 3, command_setup},
    {"release", "DISK APP USER", "Release a storage for APP and USER.",
     "SIGINT or --timeout cancels the request.", list_entries, 3, 3, command_release},
    {"report-failure", "DISK", "Report a read/write failure of a storage to the service.",
     "Waits until the service has handled the report.", list_entries, 1, 1,
     command_report_failure},
    {"watch", "", "Print each status change of the storages, until SIGINT, --count or --for.",
     "One line for each status event that changed something: local time, the kinds that\n"
     "fired (\"any\" only when no other did; \"all\" when every kind did), the disk id, and\n"
     "the fields changed since the last line for that disk (the first time: \"first seen\",\n"
     "the status and the set flags). --raw prints every call of a subscriber instead.\n"
     "Without --disk or --share: every storage.\n"
     "Kinds: any disruption available full locked removed exiting read-only\n"
     "read-write-failure; without --kind, every kind.\n"
     "\"storagectl: watching ...\" goes to stderr once subscribed; a warning follows\n"
     "when nothing owns \"com.vemo.Taloq\", the event broker.",
     watch_entries, 0, 0, command_watch},
    {"watch-removed-old", "",
     "Print each request of the service to remove old data, until SIGINT, --count or --for.",
     "One line per DiskRemoveOld (or DiskRemoveOldest) event: local time, event name,\n"
     "and the disk id if the event has one.\n"
     "\"storagectl: watching ...\" goes to stderr once subscribed.",
     watch_removed_old_entries, 0, 0, command_watch_removed_old},
};

// The options that every command takes, before or after its name.
std::vector<GOptionEntry> common_entries(Options &options) {
  return {{"json", 0, 0, G_OPTION_ARG_NONE, &options.json,
           "Print JSON: one value per answer, one object per line for watches", nullptr},
          {"no-legend", 0, 0, G_OPTION_ARG_NONE, &options.no_legend,
           "Print no column headings (for scripts)", nullptr},
          {"help", 'h', 0, G_OPTION_ARG_NONE, &options.help, "Show this help", nullptr}};
}

OptionContextPtr make_context(const std::string &parameters, std::vector<GOptionEntry> entries,
                              gchar ***remaining, Options &options) {
  entries.push_back({G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, remaining, nullptr,
                     nullptr});
  entries.push_back({});
  OptionContextPtr context(g_option_context_new(parameters.c_str()));
  // Help is ours: GOption would exit on --help, and print usage errors itself.
  g_option_context_set_help_enabled(context.get(), FALSE);
  GOptionGroup *group = g_option_group_new("storagectl", "", "", &options, nullptr);
  g_option_group_add_entries(group, entries.data());
  g_option_context_set_main_group(context.get(), group);
  return context;
}

std::string commands_help() {
  std::string out = "Commands:";
  for (const Command &command : kCommands) {
    std::string synopsis = std::string(command.name) + " " + command.operands;
    out += "\n  " + synopsis + std::string(synopsis.size() < 24 ? 24 - synopsis.size() : 1, ' ') +
           command.summary;
  }
  return out;
}

std::string help_text(GOptionContext *context) {
  return glib::GCharPtr(g_option_context_get_help(context, TRUE, nullptr)).get();
}

const Command *find_command(const char *name) {
  for (const Command &command : kCommands) {
    if (std::strcmp(name, command.name) == 0) return &command;
  }
  return nullptr;
}

// The version of the library's headers that storagectl was built with.
std::string version_text() {
  return "storagectl (libstorage_manager) " + std::to_string(STORAGE_MANAGER_MAJOR_VERSION) + "." +
         std::to_string(STORAGE_MANAGER_MINOR_VERSION) + "." +
         std::to_string(STORAGE_MANAGER_MICRO_VERSION) + "\n";
}

bool valid_utf8(const char *text) { return text == nullptr || g_utf8_validate(text, -1, nullptr); }

// Checks what GOption cannot: the operands and the combinations.
bool check_arguments(const Session &session, int *status) {
  const Options &options = session.options;
  const Command &command = *session.command;
  const guint operands = options.operand_count();
  if (operands < command.min_operands || operands > command.max_operands) {
    *status = usage_error(session, std::string("usage: storagectl ") + command.name +
                                       (*command.operands ? " " : "") + command.operands);
    return false;
  }
  for (guint i = 0; i < operands; ++i) {
    if (!valid_utf8(options.operands[i])) {
      *status = usage_error(session, "operands must be UTF-8 text");
      return false;
    }
  }
  if (!valid_utf8(options.disk) || !valid_utf8(options.share)) {
    *status = usage_error(session, "ids must be UTF-8 text");
    return false;
  }
  if (options.disk && options.share) {
    *status = usage_error(session, "give --disk or --share, not both");
    return false;
  }
  return true;
}

// Parses the command line into `session` and runs its command. Options
// before the command are the common ones; the command's own options, and
// the common ones again, may come anywhere after its name; `--` ends them.
int run(int argc, char **argv, Session &session) {
  Options &options = session.options;
  gchar **rest = nullptr;
  OptionContextPtr context;
  {
    std::vector<GOptionEntry> entries = common_entries(options);
    entries.push_back({"version", 0, 0, G_OPTION_ARG_NONE, &options.version,
                       "Show the library's version", nullptr});
    context = make_context("COMMAND [ARG…]", entries, &rest, options);
  }
  g_option_context_set_strict_posix(context.get(), TRUE);  // stop at the command
  g_option_context_set_summary(context.get(), commands_help().c_str());
  const std::string description = std::string(kExitStatusHelp) + "\n" + kEnvironmentHelp;
  g_option_context_set_description(context.get(), description.c_str());
  std::vector<char *> args(argv, argv + argc);
  int count = argc;
  char **vector = args.data();
  glib::Error error;
  const gboolean parsed = g_option_context_parse(context.get(), &count, &vector, error);
  const glib::StrvPtr rest_owner(rest);
  if (!parsed) return usage_error(session, error->message);
  session.out = make_output(false);
  if (options.version) {
    session.out->write(version_text());
    return kExitOk;
  }
  if (rest == nullptr || rest[0] == nullptr) {
    if (options.help) {
      session.out->write(help_text(context.get()));
      return kExitOk;
    }
    return usage_error(session, "no command given");
  }
  session.command = find_command(rest[0]);
  if (session.command == nullptr) {
    return usage_error(session, std::string("unknown command '") + escaped(rest[0]) + "'");
  }

  const Command &command = *session.command;
  std::vector<GOptionEntry> entries = command.entries(options);
  for (const GOptionEntry &entry : common_entries(options)) entries.push_back(entry);
  context = make_context(std::string(command.name) + (*command.operands ? " " : "") +
                             command.operands,
                         entries, &options.operands, options);
  const std::string summary =
      std::string(command.summary) + (command.details ? std::string("\n\n") + command.details : "");
  g_option_context_set_summary(context.get(), summary.c_str());
  g_option_context_set_description(context.get(), kExitStatusHelp);
  std::vector<char *> command_args{argv[0]};
  for (gchar **arg = rest + 1; *arg; ++arg) command_args.push_back(*arg);
  count = static_cast<int>(command_args.size());
  vector = command_args.data();
  if (!g_option_context_parse(context.get(), &count, &vector, error)) {
    return usage_error(session, error->message);
  }
  if (options.help) {
    session.out->write(help_text(context.get()));
    return kExitOk;
  }
  int status = kExitOk;
  if (!check_arguments(session, &status)) return status;
  session.out = make_output(options.json);
  return command.run(session);
}

}  // namespace

int usage_error(const Session &session, const std::string &message) {
  const char *name = session.command ? session.command->name : nullptr;
  std::fprintf(stderr, "storagectl: %s\nTry 'storagectl %s%s--help'.\n", message.c_str(),
               name ? name : "", name ? " " : "");
  return kExitUsage;
}

}  // namespace storagectl

int main(int argc, char **argv) {
  // The session is never destroyed: a removed-old callback may still be
  // running on the event bus thread when the library has stopped, and
  // std::exit leaves main's objects in place until the process is gone.
  storagectl::Session session;
  int status = storagectl::run(argc, argv, session);
  if (session.out && !session.out->flush()) {
    std::fprintf(stderr, "storagectl: cannot write to standard output: %s\n",
                 g_strerror(session.out->write_error()));
    if (status == storagectl::kExitOk) status = storagectl::kExitRefused;
  }
  std::exit(status);
}
