// SPDX-License-Identifier: LGPL-2.1-or-later
// taloq without a running bus: an unreachable system bus, bad arguments,
// and the bus policy files in data/.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "case_name.hh"
#include "gerror_matcher.hh"
#include "taloq.h"

namespace {

using test::operator<<;  // cases print as their names

std::string g_tmpdir;

// Points the system bus at a socket nobody listens on, before any test (and
// so before any GLib thread) runs.
class NoBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("taloq-offline-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    g_tmpdir = dir;
    g_free(dir);
    const std::string address = "unix:path=" + g_tmpdir + "/no_bus_here";
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
  }
};
::testing::Environment *const no_bus_environment =
    ::testing::AddGlobalTestEnvironment(new NoBusEnvironment);

std::string write_temp(const std::string &name, const std::string &text) {
  const std::string path = g_tmpdir + "/" + name;
  EXPECT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
  return path;
}

TEST(TaloqOffline, UnreachableBusGivesNoConsumerAndNoPublisher) {
  EXPECT_EQ(event_consumer_new("offline"), nullptr);
  GError *error = nullptr;
  EXPECT_EQ(taloq_publisher_new(&error), nullptr);
  ASSERT_THAT(error, test::GErrorIs(G_IO_ERROR, G_IO_ERROR_NOT_FOUND));  // no socket there
  g_error_free(error);
}

// One key and value added to an expression (or to none).
struct KeyValueCase {
  const char *name;
  bool on_expression;
  std::optional<std::string> key, value;
  gboolean accepted;
};

const std::string kTooLong(TALOQ_MAX_TEXT_BYTES + 1, 'k');
const std::string kLongest(TALOQ_MAX_TEXT_BYTES, 'k');

const KeyValueCase kKeyValueCases[] = {
    {"no expression", false, "k", "v", FALSE},
    {"null key", true, std::nullopt, "v", FALSE},
    {"null value", true, "k", std::nullopt, FALSE},
    {"empty key", true, "", "v", FALSE},
    {"key too long", true, kTooLong, "v", FALSE},
    {"value too long", true, "k", kTooLong, FALSE},
    {"value not UTF-8", true, "k", "\xff\xfe", FALSE},
    {"key and value at the limit", true, kLongest, kLongest, TRUE},
    {"empty value", true, "k", "", TRUE},
};

class KeyValueTest : public ::testing::TestWithParam<KeyValueCase> {};

TEST_P(KeyValueTest, IsAcceptedOrRefusedQuietly) {
  // A critical would abort here: tests run with fatal criticals.
  const GLogLevelFlags fatal_before =
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  const KeyValueCase &c = GetParam();
  taloq_expression_t *expression = subscribe_expression_new();
  ASSERT_NE(expression, nullptr);
  EXPECT_EQ(subscribe_expression_add_key_value(c.on_expression ? expression : nullptr,
                                               c.key ? c.key->c_str() : nullptr, c.value ? c.value->c_str() : nullptr),
            c.accepted);
  subscribe_expression_free(expression);
  g_log_set_always_fatal(fatal_before);
}

INSTANTIATE_TEST_SUITE_P(, KeyValueTest, ::testing::ValuesIn(kKeyValueCases), test::CaseName());

TEST(TaloqOffline, BadArgumentsFailQuietly) {
  // A critical would abort here: tests run with fatal criticals.
  const GLogLevelFlags fatal_before =
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  event_consumer_free(nullptr);
  subscribe_expression_free(nullptr);
  event_free(nullptr);
  taloq_publisher_free(nullptr);

  taloq_expression_t *expression = subscribe_expression_new();
  ASSERT_NE(expression, nullptr);
  auto callback = [](taloq_event_t *event, gpointer) { event_free(event); };
  EXPECT_EQ(event_consumer_subscribe(nullptr, expression, callback, nullptr), 0u);

  GError *error = nullptr;
  EXPECT_FALSE(event_consumer_unsubscribe(nullptr, 1, &error));
  ASSERT_THAT(error, test::GErrorIs(TALOQ_ERROR, TALOQ_ERROR_INVALID_ARGUMENT));
  g_clear_error(&error);
  EXPECT_FALSE(event_consumer_unsubscribe(nullptr, 1, nullptr));

  EXPECT_EQ(event_get_value(nullptr, "k"), nullptr);
  gint32 value = 5;
  EXPECT_FALSE(event_get_typed_value(nullptr, "k", &value));
  EXPECT_EQ(value, 5);

  EXPECT_FALSE(taloq_publish(nullptr, g_variant_new("a{sv}", nullptr), &error));
  ASSERT_THAT(error, test::GErrorIs(TALOQ_ERROR, TALOQ_ERROR_INVALID_ARGUMENT));
  g_clear_error(&error);
  EXPECT_FALSE(taloq_publish(nullptr, nullptr, &error));
  g_clear_error(&error);
  EXPECT_FALSE(taloq_publish_strings(nullptr, &error, "k", "v", nullptr));
  g_clear_error(&error);

  subscribe_expression_free(expression);
  g_log_set_always_fatal(fatal_before);
}

// ---- bus policy files ----------------------------------------------------

// <policy> blocks of a busconfig file, each with its attributes and rules.
struct Rule {
  std::string kind;  // "allow" or "deny"
  std::map<std::string, std::string> attributes;
};
struct Policy {
  std::map<std::string, std::string> attributes;
  std::vector<Rule> rules;
};

struct ParseState {
  std::vector<Policy> policies;
  bool in_policy = false;
};

std::map<std::string, std::string> attribute_map(const gchar **names, const gchar **values) {
  std::map<std::string, std::string> map;
  for (int i = 0; names[i] != nullptr; ++i) map[names[i]] = values[i];
  return map;
}

void on_start(GMarkupParseContext *, const gchar *element, const gchar **names,
              const gchar **values, gpointer data, GError **) {
  auto *state = static_cast<ParseState *>(data);
  const std::string name = element;
  if (name == "policy") {
    state->policies.push_back(Policy{attribute_map(names, values), {}});
    state->in_policy = true;
  } else if (state->in_policy && (name == "allow" || name == "deny")) {
    state->policies.back().rules.push_back(Rule{name, attribute_map(names, values)});
  }
}

void on_end(GMarkupParseContext *, const gchar *element, gpointer data, GError **) {
  if (std::string(element) == "policy") static_cast<ParseState *>(data)->in_policy = false;
}

std::vector<Policy> parse_policy_file(const std::string &path) {
  gchar *text = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, &length, &error)) << path;
  g_clear_error(&error);
  ParseState state;
  if (text == nullptr) return {};
  GMarkupParser parser = {on_start, on_end, nullptr, nullptr, nullptr};
  GMarkupParseContext *context = g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION,
                                                            &state, nullptr);
  const gboolean ok = g_markup_parse_context_parse(context, text, static_cast<gssize>(length),
                                                   &error) &&
                      g_markup_parse_context_end_parse(context, &error);
  EXPECT_TRUE(ok) << path << ": " << test::describe_error(error);
  g_clear_error(&error);
  g_markup_parse_context_free(context);
  g_free(text);
  return state.policies;
}

// Rules of the policy whose attribute `who` (user=, context=) is `value`.
std::vector<Rule> rules_of(const std::vector<Policy> &policies, const std::string &who,
                           const std::string &value) {
  std::vector<Rule> rules;
  for (const Policy &policy : policies) {
    auto it = policy.attributes.find(who);
    if (it != policy.attributes.end() && it->second == value) {
      rules.insert(rules.end(), policy.rules.begin(), policy.rules.end());
    }
  }
  return rules;
}

bool has_rule(const std::vector<Rule> &rules, const std::string &kind,
              const std::map<std::string, std::string> &attributes) {
  for (const Rule &rule : rules) {
    if (rule.kind == kind && rule.attributes == attributes) return true;
  }
  return false;
}

struct ServicePolicyCase {
  const char *name;  // the policy file
  const char *bus_name;
  const char *interface;
  bool root_only_calls;  // only root may call the service's own interface
};

const ServicePolicyCase kServicePolicies[] = {
    {"com.vemo.Taloq.conf", "com.vemo.Taloq", "com.vemo.Taloq", true},
    {"com.vemo.Storage.conf", "com.vemo.Storage", "com.vemo.Storage", false},
};

class ServicePolicyTest : public ::testing::TestWithParam<ServicePolicyCase> {};

TEST_P(ServicePolicyTest, FileGrantsWhatTheServiceNeeds) {
  const ServicePolicyCase &s = GetParam();
  const auto policies = parse_policy_file(std::string(TALOQ_DATA_DIR) + "/" + s.name);
  const auto root = rules_of(policies, "user", "root");
  const auto everyone = rules_of(policies, "context", "default");
  EXPECT_TRUE(has_rule(root, "allow", {{"own", s.bus_name}}));
  EXPECT_TRUE(has_rule(everyone, "deny", {{"own", s.bus_name}}));
  for (const auto &policy : policies) {
    if (policy.attributes.count("user") && policy.attributes.at("user") == "root") continue;
    EXPECT_FALSE(has_rule(policy.rules, "allow", {{"own", s.bus_name}}));
  }
  for (const char *standard :
       {"org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Peer"}) {
    EXPECT_TRUE(has_rule(everyone, "allow", {{"send_destination", s.bus_name}, {"send_interface", standard}}))
        << standard;
  }
  const std::map<std::string, std::string> own_interface = {{"send_destination", s.bus_name},
                                                            {"send_interface", s.interface}};
  EXPECT_EQ(has_rule(everyone, "allow", own_interface), !s.root_only_calls);
}

INSTANTIATE_TEST_SUITE_P(, ServicePolicyTest, ::testing::ValuesIn(kServicePolicies), test::CaseName());

TEST(TaloqPolicy, OnlyTaloqdPublishesAndEveryoneHearsItsEvents) {
  const auto taloq = parse_policy_file(std::string(TALOQ_DATA_DIR) + "/com.vemo.Taloq.conf");
  EXPECT_TRUE(has_rule(rules_of(taloq, "context", "default"), "deny",
                       {{"send_destination", "com.vemo.Taloq"},
                        {"send_interface", "com.vemo.Taloq"},
                        {"send_member", "Publish"}}));
  EXPECT_TRUE(has_rule(rules_of(taloq, "context", "default"), "allow",
                       {{"receive_sender", "com.vemo.Taloq"},
                        {"receive_type", "signal"},
                        {"receive_interface", "com.vemo.Taloq"},
                        {"receive_member", "Event"}}));
}

// Runs dbus-daemon on a config that includes `includes`; returns whether it
// came up (printed its address) within the deadline, and stops it.
bool bus_starts_with(const std::vector<std::string> &includes, std::string *diagnostics) {
  std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>system</type><auth>EXTERNAL</auth>"
      "<listen>unix:dir=" + g_tmpdir + "</listen>"
      "<policy context=\"default\"><allow user=\"*\"/></policy>";
  for (const std::string &file : includes) config += "<include>" + file + "</include>";
  config += "</busconfig>\n";
  const std::string path = write_temp("policy-check.conf", config);
  const std::string config_arg = "--config-file=" + path;

  const gchar *argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1",
                         nullptr};
  GPid pid = 0;
  int out = -1;
  GError *error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                                         G_SPAWN_DO_NOT_REAP_CHILD),
                                nullptr, nullptr, &pid, nullptr, &out, nullptr, &error)) {
    *diagnostics = error->message;
    g_error_free(error);
    return false;
  }
  // The address, or end of file once the daemon gave up (its complaint
  // goes to stderr, which the test log shows).
  std::string output;
  const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
  bool eof = false;
  while (output.find('\n') == std::string::npos && !eof) {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) break;
    pollfd pfd = {out, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left_ms)) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(out, buffer, sizeof buffer);
    if (n <= 0) {
      eof = true;
    } else {
      output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(out);
  const bool started = g_str_has_prefix(output.c_str(), "unix:");
  *diagnostics = output;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  return started;
}

TEST(TaloqPolicy, DbusDaemonAcceptsTheFiles) {
  std::string diagnostics;
  EXPECT_TRUE(bus_starts_with({std::string(TALOQ_DATA_DIR) + "/com.vemo.Taloq.conf",
                               std::string(TALOQ_DATA_DIR) + "/com.vemo.Storage.conf"},
                              &diagnostics))
      << diagnostics;
  // The check can fail: a rule dbus-daemon does not know stops it.
  const std::string broken = write_temp(
      "broken.conf", "<busconfig><policy user=\"root\"><allow bogus=\"x\"/></policy></busconfig>");
  EXPECT_FALSE(bus_starts_with({broken}, &diagnostics));
}

}  // namespace
