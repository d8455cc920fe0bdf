/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The loop of scripts/growth-check.sh: CYCLES times start the library,
 * subscribe, hear a status change, make a request and see its callback,
 * unsubscribe and stop; against the testbed's stand-ins, through the
 * shipped library. Run under valgrind at two cycle counts, what it still
 * holds at exit must not grow with the count. */
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

#include "lib_storage_manager.h"
#include "storage_manager_testbed.h"

typedef struct {
  GMutex mutex;
  GCond cond;
  gint heard;     /* status callbacks */
  gint answered;  /* request callbacks */
} Progress;

static void on_status(storage_info_t *info, gpointer data) {
  Progress *p = data;
  (void)info;
  g_mutex_lock(&p->mutex);
  p->heard++;
  g_cond_broadcast(&p->cond);
  g_mutex_unlock(&p->mutex);
}

static void on_get(gboolean success, storage_info_t *info, gpointer data, GError *error) {
  Progress *p = data;
  (void)success, (void)info, (void)error;
  p->answered++; /* in this thread's context */
}

/* Until *count reaches `want`, or 20 s: FALSE on timeout. */
static gboolean wait_heard(Progress *p, gint want) {
  const gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
  gboolean ok = TRUE;
  g_mutex_lock(&p->mutex);
  while (p->heard < want && ok) ok = g_cond_wait_until(&p->cond, &p->mutex, deadline);
  g_mutex_unlock(&p->mutex);
  return p->heard >= want;
}

static gboolean wait_answered(Progress *p, gint want) {
  const gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
  while (p->answered < want && g_get_monotonic_time() < deadline) g_main_context_iteration(NULL, TRUE);
  return p->answered >= want;
}

static int fail(const char *what, GError *error) {
  fprintf(stderr, "growth_loop: %s%s%s\n", what, error ? ": " : "", error ? error->message : "");
  g_clear_error(&error);
  return 1;
}

int main(int argc, char **argv) {
  const int cycles = argc > 1 ? atoi(argv[1]) : 0;
  if (cycles < 1) {
    fprintf(stderr, "usage: growth_loop CYCLES (with STORAGE_TESTBED_BUILD_DIR set)\n");
    return 2;
  }
  GError *error = NULL;
  storage_testbed_t *testbed = storage_testbed_new(NULL, &error);
  if (!testbed) return fail("no testbed", error);
  if (!storage_testbed_add_storage(testbed, g_variant_new_parsed("{'DiskID': <'growth-1'>}"), &error))
    return fail("AddStorage", error);
  Progress progress = {0};
  g_mutex_init(&progress.mutex);
  g_cond_init(&progress.cond);
  int status = 0;
  for (int i = 0; i < cycles && status == 0; ++i) {
    if (!init_lib_storage_manager()) return fail("start failed", NULL);
    const guint id = storage_subscribe("growth-1", STORAGE_EVENT_ANY, on_status, &progress, &error);
    if (id == 0) return fail("subscribe", error);
    gchar *name = g_strdup_printf("cycle %d", i);
    if (!storage_testbed_change_storage(testbed, "growth-1", g_variant_new_parsed("{'FriendlyName': <%s>}", name),
                                        &error))
      status = fail("ChangeStorage", error);
    g_free(name);
    if (status == 0 && !wait_heard(&progress, i + 1)) status = fail("the change was not heard", NULL);
    if (status == 0 && !storage_get_async("growth-1", on_get, &progress)) status = fail("request refused", NULL);
    if (status == 0 && !wait_answered(&progress, i + 1)) status = fail("no callback", NULL);
    if (!storage_unsubscribe(id, &error)) status = fail("unsubscribe", error);
    if (!uninit_lib_storage_manager()) status = fail("stop failed", NULL);
  }
  storage_testbed_dispose(testbed);
  g_mutex_clear(&progress.mutex);
  g_cond_clear(&progress.cond);
  if (status == 0) printf("growth_loop: %d cycles\n", cycles);
  return status;
}
