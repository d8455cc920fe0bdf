// SPDX-License-Identifier: LGPL-2.1-or-later
#include "scenario.hh"

#include "storage_model.hh"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace sim {

namespace {

using Words = std::vector<std::string>;

// A step's words after its time and action, and what went wrong with them.
struct Line {
  // A reference, so the words must outlive the Line.
  const Words &args;
  // Borrowed, and used to look up the methods that a step names.
  GDBusInterfaceInfo *service;
  std::string error;

  // The result is false in every case, so a parser can record its reason and give up in one return
  // statement.
  bool fail(const std::string &what) {
    error = what;
    return false;
  }
};

// Signs, spaces and the empty word all give false, so "+5" and "-5" are not digits here.
bool all_digits(const std::string &word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!g_ascii_isdigit(c)) return false;
  return true;
}

// A number of milliseconds, 0 to one day.
bool parse_ms(Line &line, const std::string &word, const char *what, guint *ms) {
  // The upper bound is inclusive: 86400000 passes and 86400001 is refused. That range also makes
  // the cast to guint lossless, and *ms keeps its old value on failure.
  guint64 value = 0;
  if (!all_digits(word) || !g_ascii_string_to_unsigned(word.c_str(), 10, 0, kScenarioMaxMs, &value, nullptr))
    return line.fail(std::string(what) + " '" + word + "' is not a number of milliseconds from 0 to " +
                     std::to_string(kScenarioMaxMs));
  *ms = static_cast<guint>(value);
  return true;
}

// Both bounds are inclusive, and SIZE_MAX as `most` means there is no upper limit.
bool count_args(Line &line, const char *action, size_t least, size_t most, const char *usage) {
  if (line.args.size() >= least && line.args.size() <= most) return true;
  return line.fail(std::string(action) + " takes " + usage);
}

// The lookup is by exact name, and *method is written only once the interface is known to have it.
bool parse_method(Line &line, const std::string &word, std::string *method) {
  if (!g_dbus_interface_info_lookup_method(line.service, word.c_str()))
    return line.fail("'" + word + "' is not a method of " + line.service->name);
  *method = word;
  return true;
}

// KEY=VALUE words into an a{sv}; `value_of` types each value or refuses it.
template <typename ValueOf>
bool parse_pairs(Line &line, size_t first, ValueOf value_of, GVariantBuilder *builder) {
  // A lookup of a new key inserts false, so the check below fires only from the second use on: A=1
  // A=2 fails at A=2.
  std::map<std::string, bool> seen;
  for (size_t i = first; i < line.args.size(); ++i) {
    const std::string &word = line.args[i];
    const size_t equals = word.find('=');
    // Only the first '=' splits the word: A=b=c gives the key A and the value b=c, and A= gives an
    // empty value, while =b has no key and is refused.
    if (equals == std::string::npos || equals == 0) return line.fail("'" + word + "' is not FIELD=VALUE");
    const std::string key = word.substr(0, equals);
    if (seen[key]) return line.fail("'" + key + "' is given twice");
    seen[key] = true;
    GVariant *value = value_of(key, word.substr(equals + 1));
    // value_of has recorded the reason by now. The builder stays open with the pairs added so far,
    // so the caller has to end it on failure too.
    if (!value) return false;
    g_variant_builder_add(builder, "{sv}", key.c_str(), value);
  }
  return true;
}

bool parse_storage_step(Line &line, Step *step) {
  const char *action = step->kind == Step::kAdd ? "add" : step->kind == Step::kChange ? "change" : "remove";
  if (step->kind == Step::kChange && !count_args(line, action, 2, SIZE_MAX, "a DISK and FIELD=VALUE words"))
    return false;
  if (!count_args(line, action, 1, SIZE_MAX, "a DISK and FIELD=VALUE words")) return false;
  step->disk = line.args[0];
  if (step->disk.empty()) return line.fail("an empty disk id");

  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  if (step->kind == Step::kAdd)
    g_variant_builder_add(&builder, "{sv}", "DiskID", g_variant_new_string(step->disk.c_str()));
  auto field = [&](const std::string &key, const std::string &text) -> GVariant * {
    if (step->kind == Step::kRemove && key == "DiskRemoved") {
      line.fail("remove sets DiskRemoved itself");
      return nullptr;
    }
    std::string error;
    GVariant *value = parse_field(key.c_str(), text.c_str(), &error);
    if (!value) line.fail(error);
    return value;
  };
  const bool ok = parse_pairs(line, 1, field, &builder);
  step->dict = glib::ref_sink(g_variant_builder_end(&builder));
  return ok;
}

// Serves remove-old and remove-oldest. There is no disk word, so pairs start at index 0, and a
// step without words gets an empty dict.
bool parse_remove_old(Line &line, Step *step) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  auto extra = [&](const std::string &key, const std::string &text) -> GVariant * {
    if (key == "Category" || key == "EventName") {
      line.fail("'" + key + "' is set by the action, not given");
      return nullptr;
    }
    // Text that is a whole number in the 32-bit range becomes an int32 and everything else a
    // string: -5 is a number, while "-", "+5" and 2147483648 stay strings.
    gint64 number = 0;
    const bool integer = (all_digits(text) || (text.size() > 1 && text[0] == '-' && all_digits(text.substr(1)))) &&
                         g_ascii_string_to_signed(text.c_str(), 10, G_MININT32, G_MAXINT32, &number, nullptr);
    return integer ? g_variant_new_int32(static_cast<gint32>(number)) : g_variant_new_string(text.c_str());
  };
  const bool ok = parse_pairs(line, 0, extra, &builder);
  step->dict = glib::ref_sink(g_variant_builder_end(&builder));
  return ok;
}

// Checks what is special to each kind first; the method, which is the first word of them all, is
// looked up at the end.
bool parse_fault(Line &line, Step *step) {
  switch (step->kind) {
    case Step::kFail:
      if (!count_args(line, "fail", 2, 3, "a METHOD, an ERROR-NAME and perhaps a MESSAGE")) return false;
      // D-Bus error names follow the same rules as interface names, so the interface check serves
      // for both.
      if (!g_dbus_is_interface_name(line.args[1].c_str()))
        return line.fail("'" + line.args[1] + "' is not a valid D-Bus error name");
      step->error_name = line.args[1];
      if (line.args.size() == 3) step->message = line.args[2];
      break;
    case Step::kDelay:
      if (!count_args(line, "delay", 2, 2, "a METHOD and MILLISECONDS")) return false;
      if (!parse_ms(line, line.args[1], "delay", &step->ms)) return false;
      break;
    // Covers wrong-shape, empty-reply, hold and let-go, which need nothing but the method.
    default:
      if (!count_args(line, "this action", 1, 1, "one METHOD")) return false;
      break;
  }
  return parse_method(line, line.args[0], &step->method);
}

bool parse_restart(Line &line, Step *step) {
  Words args = line.args;
  if (!args.empty() && args.back() == "keep") {
    step->keep = true;
    args.pop_back();
  }
  if (args.size() > 1) return line.fail("restart takes at most one MILLISECONDS, then perhaps keep");
  return args.empty() || parse_ms(line, args[0], "time away", &step->ms);
}

bool parse_wait_for(Line &line, Step *step) {
  Words args = line.args;
  step->ms = kDefaultWaitMs;
  bool timeout = false, nth = false;
  while (!args.empty()) {
    const std::string &last = args.back();
    if (!timeout && last.rfind("timeout=", 0) == 0) {
      if (!parse_ms(line, last.substr(8), "timeout", &step->ms)) return false;
      timeout = true;
    } else if (!nth && last.rfind("nth=", 0) == 0) {
      guint64 value = 0;
      if (!all_digits(last.substr(4)) ||
          !g_ascii_string_to_unsigned(last.substr(4).c_str(), 10, 1, G_MAXUINT32, &value, nullptr))
        return line.fail("nth '" + last.substr(4) + "' is not a count from 1");
      step->nth = static_cast<guint>(value);
      nth = true;
    } else {
      break;
    }
    args.pop_back();
  }
  if (args.empty()) return line.fail("wait-for takes a CALL (a method, or any) or subscriber");
  if (args[0] == "subscriber") {
    if (nth) return line.fail("nth= counts calls, not subscribers");
    if (args.size() > 2) return line.fail("wait-for subscriber takes one DISK at most");
    step->subscriber = true;
    if (args.size() == 2) step->disk = args[1];
    return true;
  }
  if (args[0] == "any") {
    if (args.size() > 1) return line.fail("wait-for any takes no arguments");
    if (nth) return line.fail("nth= counts the calls of one method, not any");
    return true;
  }
  if (!parse_method(line, args[0], &step->method)) return false;
  if (nth && args.size() > 1) return line.fail("nth= counts every call of the method: it takes no arguments");
  GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(line.service, step->method.c_str());
  size_t in_args = 0;
  while (method->in_args && method->in_args[in_args]) ++in_args;
  if (args.size() - 1 > in_args)
    return line.fail(step->method + " has " + std::to_string(in_args) + " arguments, not " +
                     std::to_string(args.size() - 1));
  for (size_t i = 1; i < args.size(); ++i) {
    const bool flag = std::strcmp(method->in_args[i - 1]->signature, "b") == 0;
    if (flag && args[i] != "true" && args[i] != "false")
      return line.fail("argument " + std::to_string(i) + " of " + step->method + " is true or false, not '" +
                       args[i] + "'");
    step->args.push_back(args[i]);
  }
  return true;
}

// Ties an action word to its kind and to the parser for the words after it.
struct Action {
  const char *name;
  Step::Kind kind;
  bool (*parse)(Line &, Step *);
};

// Several actions share a parser, which tells them apart by step->kind.
const Action kActions[] = {
    {"add", Step::kAdd, parse_storage_step},
    {"change", Step::kChange, parse_storage_step},
    {"remove", Step::kRemove, parse_storage_step},
    {"remove-old", Step::kRemoveOld, parse_remove_old},
    {"remove-oldest", Step::kRemoveOldest, parse_remove_old},
    {"fail", Step::kFail, parse_fault},
    {"delay", Step::kDelay, parse_fault},
    {"wrong-shape", Step::kWrongShape, parse_fault},
    {"empty-reply", Step::kEmptyReply, parse_fault},
    {"hold", Step::kHold, parse_fault},
    {"let-go", Step::kLetGo, parse_fault},
    {"restart", Step::kRestart, parse_restart},
    {"wait-for", Step::kWaitFor, parse_wait_for},
};

// One line that is a step: its words, time and action. False with *error
// (no position) when it is wrong; *blank when it holds no step at all.
bool parse_line(const std::string &text, GDBusInterfaceInfo *service, Step *step, bool *blank, std::string *error) {
  *blank = false;
  // Done before the words are split, so that later messages quote only valid text.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    *error = "not UTF-8 text";
    return false;
  }
  gint argc = 0;
  gchar **argv = nullptr;
  glib::Error failure;
  // GLib takes a '#' that ends the text for an open quote, so the line gets
  // its newline back; but not after a backslash, which would join it to
  // nothing: a step is one line.
  const bool joins = !text.empty() && text.back() == '\\';
  if (!g_shell_parse_argv((joins ? text : text + "\n").c_str(), &argc, &argv, failure)) {
    *blank = g_error_matches(failure.get(), G_SHELL_ERROR, G_SHELL_ERROR_EMPTY_STRING);
    // The line is named already; GLib would quote it again.
    *error = failure->message;
    // When the phrase is absent, find gives npos and min turns that into the size, so nothing is
    // erased.
    error->erase(std::min(error->size(), error->find(" (The text was")));
    // An empty or comment-only line counts as success, and the caller skips it.
    return *blank;
  }
  glib::StrvPtr owned(argv);
  if (argc < 2) {
    *error = "a step is a TIME and an ACTION";
    return false;
  }
  std::string time = argv[0];
  // "+250" becomes relative with the time 250. A quoted empty TIME reads as '\0' here and is then
  // refused by parse_ms.
  step->relative = time[0] == '+';
  if (step->relative) time.erase(0, 1);
  // The braces matter: they extend the life of the temporary Words to that of `line`, which holds
  // only a reference to it.
  Line line{Words(argv + 2, argv + argc), service, {}};
  if (!parse_ms(line, time, "time", &step->time_ms)) {
    *error = line.error;
    return false;
  }
  for (const Action &action : kActions) {
    if (std::strcmp(action.name, argv[1]) != 0) continue;
    // Has to come before the parser runs, since the shared parsers branch on it.
    step->kind = action.kind;
    if (!action.parse(line, step)) {
      *error = line.error;
      return false;
    }
    return true;
  }
  *error = std::string("unknown action '") + argv[1] + "'";
  return false;
}

}  // namespace

bool parse_scenario(const std::string &name, const std::string &text, GDBusInterfaceInfo *service,
                    Scenario *scenario, std::string *error) {
  // Collected apart from *scenario, which is replaced only after the last line has passed.
  std::vector<Step> steps;
  // The latest absolute time so far, and its line.
  std::pair<guint, int> absolute{0, 0};
  int number = 0;
  // With <= the text after the last newline is a line too, even when empty. "a\n" gives the lines
  // "a" and "", then start is 3 and the loop ends.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // Accepts files with CRLF line ends.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Step step;
    bool blank = false;
    std::string what;
    auto refuse = [&](const std::string &why) {
      *error = name + ":" + std::to_string(number) + ": " + why;
      return false;
    };
    if (!parse_line(raw, service, &step, &blank, &what)) return refuse(what);
    if (blank) continue;
    // Absolute times are compared only with each other, and equal ones are allowed. The times
    // 1000, +500, 1200 pass, since 1200 is not before 1000; the player runs a step that is already
    // overdue at once.
    if (!step.relative) {
      if (step.time_ms < absolute.first)
        return refuse("time " + std::to_string(step.time_ms) + " is before that of line " +
                      std::to_string(absolute.second) + " (" + std::to_string(absolute.first) + ")");
      absolute = {step.time_ms, number};
    }
    step.line = number;
    // The line is not blank, so there is a first character to find.
    const size_t first = raw.find_first_not_of(" \t");
    step.text = raw.substr(first);
    steps.push_back(std::move(step));
  }
  scenario->name = name;
  scenario->steps = std::move(steps);
  return true;
}

// Matches on the leading arguments: a step with one argument accepts a call with three if the
// first is equal.
bool call_matches(const Step &wait, const char *method, GVariant *params) {
  if (!wait.method.empty() && wait.method != method) return false;
  if (wait.args.size() > g_variant_n_children(params)) return false;
  for (size_t i = 0; i < wait.args.size(); ++i) {
    // The child comes with a reference of its own, which the GPtr drops. Arguments that are
    // neither boolean nor string match no word.
    glib::GPtr<GVariant> value(g_variant_get_child_value(params, i));
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
      if ((wait.args[i] == "true") != static_cast<bool>(g_variant_get_boolean(value.get()))) return false;
    } else if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
               wait.args[i] != g_variant_get_string(value.get(), nullptr)) {
      return false;
    }
  }
  return true;
}

}  // namespace sim
