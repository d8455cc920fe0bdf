// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl's command line: the table of commands, their options and
// help, and the parse that turns a command line into a Session. It starts
// nothing: the commands are in commands.cc and record.cc, the output
// formats in output.cc.
#include "command_line.hh"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "storage_service_names.h"
#include "storagectl.hh"

namespace storagectl {
namespace {

// The exit statuses, each with the commands that can end with it, as the
// help shows them: the top level lists every one.
constexpr unsigned kForTop = 1u, kForRequests = 2u, kForWatches = 4u, kForRecord = 8u;
constexpr unsigned kForAll = kForTop | kForRequests | kForWatches | kForRecord;

struct ExitStatusText {
  int status;
  unsigned shown;
  const char *text;
};

constexpr ExitStatusText kExitStatuses[] = {
    {kExitOk, kForAll, "success"},
    {kExitRefused, kForTop,
     "the service or the event bus refused, or the output could not be written"},
    {kExitRefused, kForRequests,
     "the service refused the request, or the output could not be written"},
    {kExitRefused, kForWatches,
     "the event bus refused the subscription, or the output could not be written"},
    {kExitRefused, kForRecord,
     "the service or the event bus refused, or the output could not be written"},
    {kExitUsage, kForAll, "bad usage"},
    {kExitNoService, kForTop | kForRequests | kForRecord, "nothing owns \"" STORAGE_SERVICE_BUS_NAME "\" on the system bus"},
    {kExitNoBus, kForAll, "the system bus cannot be reached"},
    {kExitCountNotReached, kForTop | kForWatches | kForRecord,
     "--for ran out before the --count lines were written"},
    {kExitTimedOut, kForTop | kForRequests, "timed out (--timeout)"},
    {kExitTimedOut, kForRecord, "the service did not answer the listing in time"},
    {kExitInterrupted, kForAll, "interrupted (SIGINT)"},
};

std::string exit_status_help(unsigned shown) {
  std::string out = "Exit status:\n";
  for (const ExitStatusText &line : kExitStatuses) {
    if (!(line.shown & shown)) continue;
    char status[8];
    std::snprintf(status, sizeof status, "%-4d", line.status);
    out += std::string("  ") + status + " " + line.text + "\n";
  }
  return out;
}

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

// A value reaches its parser as given, not converted from the locale's
// encoding: that fails on bytes outside the C locale's ASCII before the
// parser could name the bad value.
constexpr gint kValueAsGiven = G_OPTION_FLAG_FILENAME;

gpointer callback(GOptionArgFunc function) { return reinterpret_cast<gpointer>(function); }

GOptionEntry timeout_entry() {
  return {"timeout", 0, kValueAsGiven, G_OPTION_ARG_CALLBACK, callback(parse_number),
          "Give up after SECONDS, 1 to 86400 (exit 124)", "SECONDS"};
}
GOptionEntry count_entry() {
  return {"count", 0, kValueAsGiven, G_OPTION_ARG_CALLBACK, callback(parse_number),
          "Stop after printing N lines (exit 0)", "N"};
}
GOptionEntry for_entry() {
  return {"for", 0, kValueAsGiven, G_OPTION_ARG_CALLBACK, callback(parse_number),
          "Stop after SECONDS, 1 to 86400 (exit 0; 5 if short of --count)", "SECONDS"};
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
          {"kind", 0, kValueAsGiven, G_OPTION_ARG_CALLBACK, callback(parse_kind),
           "One kind of change; repeat for more", "NAME"},
          {"raw", 0, 0, G_OPTION_ARG_NONE, &options.raw,
           "One line for every call of a subscriber, as the library makes them", nullptr},
          count_entry(),
          for_entry()};
}

std::vector<GOptionEntry> record_entries(Options &options) {
  return {{"output", 'o', 0, G_OPTION_ARG_FILENAME, &options.output_file,
           "Write the scenario to FILE instead of stdout", "FILE"},
          {"count", 0, kValueAsGiven, G_OPTION_ARG_CALLBACK, callback(parse_number),
           "Stop after recording N events (exit 0)", "N"},
          {"events-only", 0, 0, G_OPTION_ARG_NONE, &options.events_only,
           "Record the storages and the events alone, as a consumer of the event bus: no calls,"
           " and no need to be root",
           nullptr},
          for_entry()};
}

std::vector<GOptionEntry> watch_removed_old_entries(Options &options) {
  return {{"oldest", 0, 0, G_OPTION_ARG_NONE, &options.oldest, "DiskRemoveOldest events instead",
           nullptr},
          count_entry(), for_entry()};
}

const Command kCommands[] = {
    {"list", CommandKind::kRequest, "", "Show every storage.", nullptr, list_entries, 0, 0,
     command_list},
    {"get", CommandKind::kRequest, "DISK",
     "Show one storage, by disk id or, with --share, by the id of its bound share.", nullptr,
     get_entries, 1, 1, command_get},
    {"setup", CommandKind::kRequest, "DISK APP USER",
     "Set a storage up for APP and USER, and print the service's answer.",
     "SIGINT or --timeout cancels the request.", setup_entries, 3, 3, command_setup},
    {"release", CommandKind::kRequest, "DISK APP USER", "Release a storage for APP and USER.",
     "SIGINT or --timeout cancels the request.", list_entries, 3, 3, command_release},
    {"report-failure", CommandKind::kRequest, "DISK",
     "Report a read/write failure of a storage to the service.",
     "Waits until the service has handled the report.", list_entries, 1, 1,
     command_report_failure},
    {"watch", CommandKind::kWatch, "",
     "Print each status change of the storages, until SIGINT, --count or --for.",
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
    {"watch-removed-old", CommandKind::kWatch, "",
     "Print each request of the service to remove old data, until SIGINT, --count or --for.",
     "One line per DiskRemoveOld (or DiskRemoveOldest) event: local time, event name,\n"
     "and the disk id if the event has one.\n"
     "\"storagectl: watching ...\" goes to stderr once subscribed.",
     watch_removed_old_entries, 0, 0, command_watch_removed_old},
    {"record", CommandKind::kRecord, "",
     "Record the storages, their events and the service's calls as a scenario, until\n"
     "SIGINT, --count or --for.",
     "Writes a scenario (storage-scenario(5)) that storage-sim and the sandbox play again:\n"
     "the storages present at the start as add steps at time 0, then each status event as\n"
     "a step with the fields it changed (add, change or remove), and each removed-old\n"
     "event with all its keys, at the time it came, in milliseconds. The calls that the\n"
     "applications make of the service are watched on the bus, and how each went becomes\n"
     "steps that answer it so again: an error a fail step, a late reply a delay, a reply\n"
     "that waited while other things happened a hold and a let-go; a service that lost its\n"
     "bus name and took it again a restart. Watching the calls takes the bus's monitoring\n"
     "interface (org.freedesktop.DBus.Monitoring, as busctl monitor and dbus-monitor use\n"
     "it), which the system bus grants to root only: run it as root, or give\n"
     "--events-only to record the storages and events alone. Texts with controls stay\n"
     "out, named in comments. \"storagectl: watching ...\" goes to stderr once the start\n"
     "is written.",
     record_entries, 0, 0, command_record},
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
  if (options.json && command.kind == CommandKind::kRecord) {
    *status = usage_error(session, "record writes a scenario, not JSON");
    return false;
  }
  if (options.disk && options.share) {
    *status = usage_error(session, "give --disk or --share, not both");
    return false;
  }
  return true;
}

// Options that mean the same for every command that takes them, so they
// may also come before the command's name. There they are only stepped
// over: the command's own parse reads them, and refuses those it does not
// take, with its own hint.
gboolean step_over(const gchar *, const gchar *, gpointer, GError **) { return TRUE; }

std::vector<GOptionEntry> leading_entries(Options &options) {
  std::vector<GOptionEntry> entries = common_entries(options);
  entries.push_back({"version", 0, 0, G_OPTION_ARG_NONE, &options.version,
                     "Show the library's version", nullptr});
  for (GOptionEntry entry : {timeout_entry(), count_entry(), for_entry()}) {
    entry.arg_data = callback(step_over);
    entries.push_back(entry);
  }
  return entries;
}

// The command's arguments for its own parse: the options that came before
// its name, then what follows the name.
std::vector<char *> command_arguments(int argc, char **argv, gchar **rest) {
  const int at = argc - static_cast<int>(g_strv_length(rest));  // where the name is
  int leading_end = at;
  if (leading_end > 1 && std::strcmp(argv[leading_end - 1], "--") == 0) --leading_end;
  std::vector<char *> args(argv, argv + leading_end);
  for (gchar **arg = rest + 1; *arg; ++arg) args.push_back(*arg);
  return args;
}

// Not an exit status: what parse() returns when the command is to run.
constexpr int kRunCommand = -1;

// Parses the command line into `session`; returns the exit status of a
// line that is done with, or kRunCommand. The command
// comes first, or after options of leading_entries(); its own options, and
// those, may come anywhere after its name; `--` ends them.
int parse(int argc, char **argv, Session &session) {
  Options &options = session.options;
  gchar **rest = nullptr;
  OptionContextPtr context =
      make_context("COMMAND [ARG…]", leading_entries(options), &rest, options);
  g_option_context_set_strict_posix(context.get(), TRUE);  // stop at the command
  g_option_context_set_summary(context.get(), commands_help().c_str());
  const std::string description = exit_status_help(kForTop) + "\n" + kEnvironmentHelp;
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
    return usage_error(session, std::string("unknown command '") + rest[0] + "'");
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
  const std::string statuses =
      exit_status_help(command.kind == CommandKind::kWatch    ? kForWatches
                       : command.kind == CommandKind::kRecord ? kForRecord
                                                              : kForRequests);
  g_option_context_set_description(context.get(), statuses.c_str());
  std::vector<char *> command_args = command_arguments(argc, argv, rest);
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
  return kRunCommand;
}

}  // namespace

bool parse_command_line(int argc, char **argv, Session &session, int *status) {
  *status = parse(argc, argv, session);
  return *status == kRunCommand;
}

int usage_error(const Session &session, const std::string &message) {
  const char *name = session.command ? session.command->name : nullptr;
  print_error(message);
  std::fprintf(stderr, "Try 'storagectl %s%s--help'.\n", name ? name : "", name ? " " : "");
  return kExitUsage;
}

}  // namespace storagectl
