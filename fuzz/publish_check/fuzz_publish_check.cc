// SPDX-License-Identifier: LGPL-2.1-or-later
// taloqd's check of a published event, fed an arbitrary serialised a{sv}.
// A refusal's message goes back to the publisher as a D-Bus string, so it
// must be UTF-8; an event taloqd accepts is broadcast, so every consumer
// must be able to read it.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "taloq_core.hh"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  GBytes *bytes = g_bytes_new(data, size);
  GVariant *event = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes, FALSE));
  g_bytes_unref(bytes);

  const std::string problem = taloq::check_event(event);
  if (!problem.empty()) {
    // As taloqd's reply does: a critical here (not UTF-8) is fatal.
    g_variant_unref(g_variant_ref_sink(g_variant_new_string(problem.c_str())));
  }
  taloq::EventData decoded;
  if (problem.empty() && !taloq::decode_event(event, &decoded)) __builtin_trap();
  g_variant_unref(event);
  return 0;
}
