// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl's command line, fed any arguments: the input split at its NUL
// bytes, one argument each, after the program's name. The parse never
// starts anything. A line it runs has a known command, operands in that
// command's range, UTF-8 operands and ids, bounded numbers and only known
// kinds; a line it does not run ends with success (help, the version) or
// the usage status. The options it read, written back as a canonical
// command line (the command first, each option in its long form, `--`
// before the operands), read back to the same options.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.hh"

namespace {

using storagectl::Options;
using storagectl::Session;

constexpr size_t kMaxArguments = 32;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz_storagectl_args: %s\n", what);
  __builtin_trap();
}

// Parses `arguments` (without the program's name) into `session`.
bool parse(const std::vector<std::string> &arguments, Session &session, int *status) {
  std::vector<std::string> owned{"storagectl"};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return storagectl::parse_command_line(static_cast<int>(owned.size()), argv.data(), session, status);
}

bool utf8(const char *text) { return text == nullptr || g_utf8_validate(text, -1, nullptr); }

void check_run(const Session &session) {
  const Options &options = session.options;
  if (session.command == nullptr || !session.out) fail("a line to run has no command or no output");
  const guint operands = options.operand_count();
  if (operands < session.command->min_operands || operands > session.command->max_operands)
    fail("the operands are out of the command's range");
  for (guint i = 0; i < operands; ++i) {
    if (!utf8(options.operands[i])) fail("an operand is not UTF-8");
  }
  if (!utf8(options.disk) || !utf8(options.share) || (options.disk && options.share))
    fail("the ids are not UTF-8, or both were taken");
  if (options.timeout > storagectl::kMaxSeconds || options.for_seconds > storagectl::kMaxSeconds)
    fail("a time is out of range");
  if (options.kinds >> storagectl::kKindCount) fail("an unknown kind was taken");
  if (options.help || options.version) fail("help or version with a command to run");
}

// The options as a canonical command line.
std::vector<std::string> canonical(const Session &session) {
  const Options &o = session.options;
  std::vector<std::string> line{session.command->name};
  const std::pair<gboolean, const char *> flags[] = {
      {o.json, "--json"},         {o.no_legend, "--no-legend"}, {o.by_share, "--share"},
      {o.provider, "--provider"}, {o.raw, "--raw"},             {o.oldest, "--oldest"}};
  for (const auto &[set, flag] : flags) {
    if (set) line.push_back(flag);
  }
  const std::pair<guint, const char *> numbers[] = {
      {o.timeout, "--timeout="}, {o.count, "--count="}, {o.for_seconds, "--for="}};
  for (const auto &[value, option] : numbers) {
    if (value != 0) line.push_back(option + std::to_string(value));
  }
  const std::pair<const gchar *, const char *> texts[] = {
      {o.disk, "--disk="}, {o.share, "--share="}, {o.output_file, "--output="}};
  for (const auto &[value, option] : texts) {
    if (value != nullptr) line.push_back(option + std::string(value));
  }
  for (int kind = 0; kind < storagectl::kKindCount; ++kind) {
    if (o.kinds & (1u << kind)) line.push_back(std::string("--kind=") + storagectl::kKindNames[kind]);
  }
  line.push_back("--");
  for (guint i = 0; i < o.operand_count(); ++i) line.push_back(o.operands[i]);
  return line;
}

bool same_text(const gchar *a, const gchar *b) { return (a == nullptr) == (b == nullptr) && g_strcmp0(a, b) == 0; }

bool same_options(const Options &a, const Options &b) {
  if (a.json != b.json || a.no_legend != b.no_legend || a.by_share != b.by_share ||
      a.provider != b.provider || a.raw != b.raw || a.oldest != b.oldest || a.timeout != b.timeout ||
      a.count != b.count || a.for_seconds != b.for_seconds || a.kinds != b.kinds ||
      !same_text(a.disk, b.disk) || !same_text(a.share, b.share) ||
      !same_text(a.output_file, b.output_file) || a.operand_count() != b.operand_count())
    return false;
  for (guint i = 0; i < a.operand_count(); ++i) {
    if (std::strcmp(a.operands[i], b.operands[i]) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size && arguments.size() <= kMaxArguments; ++i) {
    if (data[i] == '\0')
      arguments.emplace_back();
    else
      arguments.back() += static_cast<char>(data[i]);
  }
  if (size == 0) arguments.clear();
  Session session;
  int status = -1;
  if (!parse(arguments, session, &status)) {
    if (status != storagectl::kExitOk && status != storagectl::kExitUsage) fail("an unknown exit status");
    return 0;
  }
  check_run(session);
  Session again;
  int again_status = -1;
  if (!parse(canonical(session), again, &again_status)) fail("the canonical line was refused");
  if (again.command != session.command || !same_options(again.options, session.options))
    fail("the canonical line read back to other options");
  return 0;
}
