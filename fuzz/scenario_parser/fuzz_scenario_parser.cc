// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's scenario parser, fed any text. A scenario comes from a
// control call, and a refusal goes back as a D-Bus error message, so the
// message must be UTF-8 and name the scenario; a refused text leaves the
// scenario as it was, and the same text always parses the same way.
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "scenario.hh"
#include "storage_xml.hh"

namespace {

GDBusInterfaceInfo *service_interface() {
  static GDBusNodeInfo *const node = g_dbus_node_info_new_for_xml(sim::kStorageIntrospectionXml, nullptr);
  return node->interfaces[0];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  sim::Scenario scenario;
  scenario.name = "untouched";
  std::string error;
  const bool ok = sim::parse_scenario("fuzz", text, service_interface(), &scenario, &error);
  if (!ok) {
    if (scenario.name != "untouched" || !scenario.steps.empty()) __builtin_trap();
    if (error.rfind("fuzz:", 0) != 0 || !g_utf8_validate(error.data(), error.size(), nullptr)) __builtin_trap();
  }
  sim::Scenario again;
  std::string again_error;
  const bool again_ok = sim::parse_scenario("fuzz", text, service_interface(), &again, &again_error);
  if (again_ok != ok || again_error != error || again.steps.size() != scenario.steps.size()) __builtin_trap();
  return 0;
}
