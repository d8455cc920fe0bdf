/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * watch_and_request: the non-blocking requests of libstorage_manager, driven
 * by a GMainLoop, and a status subscription.
 *
 *   1. storage_get_all_async() lists the storages and picks the first one
 *      (or the disk id given as the only argument);
 *   2. it subscribes to every status change of that disk;
 *   3. storage_setup_async() sets the disk up for "example-app" / "example-user",
 *      with a GCancellable that the timeout cancels;
 *   4. storage_release_async() releases it again;
 *   5. it waits a little for a status event of the disk, then stops.
 *
 * Completion callbacks run in this thread's main context; status callbacks
 * run in the event bus's thread, so they hand a copy of the record to the
 * main loop. Exits 0 when every request succeeded, 1 otherwise.
 *
 * Build, against an installed prefix (PKG_CONFIG_PATH=PREFIX/lib/pkgconfig):
 *   cc -std=c99 watch_and_request.c $(pkg-config --cflags --libs storage_manager) \
 *       -Wl,-rpath,$(pkg-config --variable=libdir storage_manager) -o watch_and_request
 * Run against the simulator: PREFIX/libexec/storage_manager/sandbox ./watch_and_request
 * (in the source tree: scripts/sandbox ./watch_and_request).
 */
#include <lib_storage_manager.h>

#include <stdio.h>
#include <string.h>

/* How long the whole run may take, and how long to wait for a status event
 * once the requests are done. */
#define RUN_TIMEOUT_SECONDS 10
#define EVENT_WAIT_SECONDS 3

typedef struct {
    GMainLoop *loop;
    GCancellable *cancellable;
    const char *wanted_disk; /* from the command line, or NULL */
    gchar *disk_id;          /* the disk the example works on */
    guint subscription;      /* 0 when not subscribed */
    guint timeout;           /* the run's deadline, 0 once it fired */
    gboolean requests_done;
    int status;
} example_t;

#define APP_ID "example-app"
#define USER_ID "example-user"

static gboolean quit_loop(gpointer user_data)
{
    example_t *ex = user_data;
    g_main_loop_quit(ex->loop);
    return G_SOURCE_REMOVE;
}

static void on_release(gboolean success, gpointer user_data, GError *error)
{
    example_t *ex = user_data;
    g_autoptr(GError) owned = error; /* the release callback owns its error */
    if (success) {
        printf("released %s\n", ex->disk_id);
    } else {
        fprintf(stderr, "watch_and_request: release failed: %s\n", owned->message);
        ex->status = 1;
    }
    ex->requests_done = TRUE;
    if (ex->subscription == 0 || ex->status != 0) {
        g_main_loop_quit(ex->loop);
    } else {
        printf("waiting up to %d s for a status event of %s\n", EVENT_WAIT_SECONDS, ex->disk_id);
        fflush(stdout);
        g_timeout_add_seconds(EVENT_WAIT_SECONDS, quit_loop, ex);
    }
}

static void on_setup(gboolean success, const gchar *result, gpointer user_data, GError *error)
{
    example_t *ex = user_data;
    g_autoptr(GError) owned = error; /* the setup callback owns its error */
    if (!success) {
        fprintf(stderr, "watch_and_request: setup failed: %s\n", owned->message);
        ex->status = 1;
        g_main_loop_quit(ex->loop);
        return;
    }
    printf("set up %s: %s\n", ex->disk_id, result);
    /* A new request from a completion callback is fine: no library lock is held. */
    if (!storage_release_async(ex->disk_id, APP_ID, USER_ID, on_release, ex->cancellable, ex)) {
        fprintf(stderr, "watch_and_request: release refused\n");
        ex->status = 1;
        g_main_loop_quit(ex->loop);
    }
}

typedef struct {
    example_t *ex;
    storage_info_t *info;
} status_event_t;

/* Runs in the main loop with a copy of the record, which it frees. */
static gboolean show_status(gpointer data)
{
    g_autofree status_event_t *event = data;
    g_autoptr(storage_info_t) info = event->info;
    printf("status event: %s status=%s available=%d removed=%d\n",
           info->disk_id ? info->disk_id : "", info->status ? info->status : "",
           info->available, info->removed);
    fflush(stdout);
    /* Once the requests are done, the first event ends the run. */
    if (event->ex->requests_done)
        g_main_loop_quit(event->ex->loop);
    return G_SOURCE_REMOVE;
}

/* Runs in the event bus's thread; the record is valid only during the call.
 * It must not subscribe, unsubscribe or stop the library. */
static void on_status(storage_info_t *info, gpointer user_data)
{
    status_event_t *event = g_new0(status_event_t, 1);
    event->ex = user_data;
    event->info = storage_info_copy(info);
    g_idle_add(show_status, event);
}

static void subscribe(example_t *ex)
{
    g_autoptr(GError) error = NULL;
    ex->subscription = storage_subscribe(ex->disk_id, STORAGE_EVENT_ANY, on_status, ex, &error);
    if (ex->subscription == 0) {
        fprintf(stderr, "watch_and_request: subscribe failed: %s\n",
                error ? error->message : "unknown error");
        return; /* the requests still work without it */
    }
    printf("subscribed to %s\n", ex->disk_id);
    fflush(stdout);
}

static void unsubscribe(example_t *ex)
{
    g_autoptr(GError) error = NULL;
    if (ex->subscription != 0 && !storage_unsubscribe(ex->subscription, &error))
        fprintf(stderr, "watch_and_request: unsubscribe failed: %s\n", error->message);
    ex->subscription = 0;
}

static void on_get_all(gboolean success, storage_info_t **infos, gpointer user_data, GError *error)
{
    example_t *ex = user_data;
    size_t i;
    if (!success) {
        /* Borrowed: the library frees it. */
        fprintf(stderr, "watch_and_request: listing failed: %s\n", error->message);
        ex->status = 1;
        g_main_loop_quit(ex->loop);
        return;
    }
    for (i = 0; infos[i] != NULL; i++) {
        printf("storage %s (%s)\n", infos[i]->disk_id, infos[i]->friendly_name);
        if (ex->disk_id == NULL &&
            (ex->wanted_disk == NULL || strcmp(ex->wanted_disk, infos[i]->disk_id) == 0))
            ex->disk_id = g_strdup(infos[i]->disk_id); /* the record is borrowed: copy */
    }
    if (ex->disk_id == NULL) {
        fprintf(stderr, "watch_and_request: no storage %s\n",
                ex->wanted_disk ? ex->wanted_disk : "at all");
        ex->status = 1;
        g_main_loop_quit(ex->loop);
        return;
    }
    subscribe(ex);
    if (!storage_setup_async(ex->disk_id, APP_ID, USER_ID, on_setup, ex->cancellable, ex)) {
        fprintf(stderr, "watch_and_request: setup refused\n");
        ex->status = 1;
        g_main_loop_quit(ex->loop);
    }
}

static gboolean on_timeout(gpointer user_data)
{
    example_t *ex = user_data;
    if (!ex->requests_done) {
        fprintf(stderr, "watch_and_request: no answer within %d s\n", RUN_TIMEOUT_SECONDS);
        ex->status = 1;
    }
    /* The library forgets a cancelled setup or release: its callback never runs. */
    g_cancellable_cancel(ex->cancellable);
    g_main_loop_quit(ex->loop);
    ex->timeout = 0;
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
    example_t ex;

    if (argc > 2) {
        fprintf(stderr, "usage: %s [DISK]\n", argv[0]);
        return 2;
    }
    memset(&ex, 0, sizeof ex);
    ex.wanted_disk = argc == 2 ? argv[1] : NULL;

    if (!init_lib_storage_manager()) {
        fprintf(stderr, "watch_and_request: cannot start the library (is the system bus up?)\n");
        return 1;
    }
    ex.loop = g_main_loop_new(NULL, FALSE);
    ex.cancellable = g_cancellable_new();

    if (storage_get_all_async(on_get_all, &ex)) {
        ex.timeout = g_timeout_add_seconds(RUN_TIMEOUT_SECONDS, on_timeout, &ex);
        g_main_loop_run(ex.loop);
        if (ex.timeout != 0)
            g_source_remove(ex.timeout);
    } else {
        fprintf(stderr, "watch_and_request: listing refused\n");
        ex.status = 1;
    }

    unsubscribe(&ex);
    /* Status events queued before the unsubscription still hold their copies. */
    while (g_main_context_iteration(NULL, FALSE))
        ;
    /* Stopping drops pending calls: none of their callbacks runs later. */
    uninit_lib_storage_manager();
    g_object_unref(ex.cancellable);
    g_main_loop_unref(ex.loop);
    g_free(ex.disk_id);
    return ex.status;
}
