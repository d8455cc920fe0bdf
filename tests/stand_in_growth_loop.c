/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The stand-ins' loop of scripts/growth-check.sh: CYCLES times ask
 * storage-sim for a record, edit the storage through its control interface,
 * hear the status event that taloqd carries to a consumer here, and take
 * the simulator's logs of calls and events, as the soak does (their bound
 * is the simulator's own and is tested with it). The stand-ins run under
 * valgrind on the bus of DBUS_SYSTEM_BUS_ADDRESS; what they still hold when
 * they end must not grow with the count. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

#include "taloq.h"

typedef struct {
  GMutex mutex;
  GCond cond;
  gint heard;
} Heard;

static void on_event(taloq_event_t *event, gpointer data) {
  Heard *h = data;
  (void)event;
  g_mutex_lock(&h->mutex);
  h->heard++;
  g_cond_broadcast(&h->cond);
  g_mutex_unlock(&h->mutex);
}

static gboolean wait_heard(Heard *h, gint want) {
  const gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
  gboolean ok = TRUE;
  g_mutex_lock(&h->mutex);
  while (h->heard < want && ok) ok = g_cond_wait_until(&h->cond, &h->mutex, deadline);
  g_mutex_unlock(&h->mutex);
  return h->heard >= want;
}

static int fail(const char *what, GError *error) {
  fprintf(stderr, "stand_in_growth_loop: %s%s%s\n", what, error ? ": " : "", error ? error->message : "");
  g_clear_error(&error);
  return 1;
}

/* A call with a generous timeout: the stand-ins run under valgrind. */
static GVariant *call(GDBusConnection *bus, const char *path, const char *iface, const char *method,
                      GVariant *params, GError **error) {
  return g_dbus_connection_call_sync(bus, "com.vemo.Storage", path, iface, method, params, NULL,
                                     G_DBUS_CALL_FLAGS_NONE, 60000, NULL, error);
}

int main(int argc, char **argv) {
  const int cycles = argc > 1 ? atoi(argv[1]) : 0;
  if (cycles < 1) {
    fprintf(stderr, "usage: stand_in_growth_loop CYCLES (with DBUS_SYSTEM_BUS_ADDRESS set)\n");
    return 2;
  }
  GError *error = NULL;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
  if (!bus) return fail("no bus", error);
  Heard heard = {0};
  g_mutex_init(&heard.mutex);
  g_cond_init(&heard.cond);
  taloq_consumer_t *consumer = event_consumer_new("growth consumer");
  taloq_expression_t *expression = subscribe_expression_new();
  subscribe_expression_add_key_value(expression, "Category", "Storage");
  const guint id = consumer ? event_consumer_subscribe(consumer, expression, on_event, &heard) : 0;
  subscribe_expression_free(expression);
  if (id == 0) return fail("no subscription to taloqd", NULL);
  int status = 0;
  for (int i = 0; i < cycles && status == 0; ++i) {
    GVariant *reply = call(bus, "/com/vemo/Storage", "com.vemo.Storage", "GetStorageInfo",
                           g_variant_new("(s)", "growth-1"), &error);
    if (!reply) {
      status = fail("GetStorageInfo", error);
      break;
    }
    g_variant_unref(reply);
    gchar *name = g_strdup_printf("cycle %d", i);
    reply = call(bus, "/com/vemo/StorageSim", "com.vemo.StorageSim", "ChangeStorage",
                 g_variant_new_parsed("('growth-1', {'FriendlyName': <%s>})", name), &error);
    g_free(name);
    if (!reply) {
      status = fail("ChangeStorage", error);
      break;
    }
    g_variant_unref(reply);
    if (!wait_heard(&heard, i + 1)) {
      status = fail("the event was not heard", NULL);
      break;
    }
    for (const char *const *take = (const char *const[]){"TakeCallLog", "TakeEventLog", NULL}; *take; ++take) {
      reply = call(bus, "/com/vemo/StorageSim", "com.vemo.StorageSim", *take, NULL, &error);
      if (!reply) {
        status = fail(*take, error);
        break;
      }
      g_variant_unref(reply);
    }
  }
  event_consumer_free(consumer);
  g_object_unref(bus);
  g_mutex_clear(&heard.mutex);
  g_cond_clear(&heard.cond);
  if (status == 0) printf("stand_in_growth_loop: %d cycles\n", cycles);
  return status;
}
