/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The C side of the Python benchmark (python/bench.py): the same calls
 * through the C interface, on the same bus, in the same run. Prints the
 * seconds that `count` of them took.
 *
 *   python_baseline get|get_all|async_get COUNT DISK_ID */
#include <lib_storage_manager.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    GMainLoop *loop;
    const char *disk_id;
    long left;
} chain_t;

/* Each answer makes the next request: one awaited after the other. */
static void on_get(gboolean success, storage_info_t *info, gpointer data, GError *error) {
    chain_t *chain = data;
    (void)info;
    (void)error;
    if (!success || --chain->left == 0 || !storage_get_async(chain->disk_id, on_get, chain))
        g_main_loop_quit(chain->loop);
}

static gboolean timed(const char *mode, long count, const char *disk_id) {
    GError *error = NULL;
    if (strcmp(mode, "get") == 0) {
        for (long i = 0; i < count; ++i) {
            storage_info_t *info = storage_get(disk_id, &error);
            if (info == NULL) break;
            storage_info_dispose(info);
        }
    } else if (strcmp(mode, "get_all") == 0) {
        for (long i = 0; i < count; ++i) {
            storage_info_t **all = storage_get_all(&error);
            if (all == NULL) break;
            storage_info_dispose_array(all);
        }
    } else if (strcmp(mode, "async_get") == 0) {
        chain_t chain = {g_main_loop_new(NULL, FALSE), disk_id, count};
        if (storage_get_async(disk_id, on_get, &chain)) g_main_loop_run(chain.loop);
        g_main_loop_unref(chain.loop);
        if (chain.left != 0) return FALSE;
    } else {
        return FALSE;
    }
    if (error != NULL) {
        fprintf(stderr, "python_baseline: %s\n", error->message);
        g_error_free(error);
        return FALSE;
    }
    return TRUE;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: python_baseline get|get_all|async_get COUNT DISK_ID\n");
        return 2;
    }
    if (!init_lib_storage_manager()) return 1;
    gint64 start = g_get_monotonic_time();
    gboolean ok = timed(argv[1], strtol(argv[2], NULL, 10), argv[3]);
    gint64 end = g_get_monotonic_time();
    uninit_lib_storage_manager();
    if (!ok) return 1;
    printf("%.6f\n", (end - start) / 1e6);
    return 0;
}
