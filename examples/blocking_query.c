/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * blocking_query: the blocking requests of libstorage_manager.
 *
 * Starts the library, lists every storage, asks again for the first one by
 * its disk id, and stops the library. Exits 0 on success, 1 when a request
 * fails (or the system bus or the storage service can't be reached).
 *
 * Build, against an installed prefix (PKG_CONFIG_PATH=PREFIX/lib/pkgconfig):
 *   cc -std=c99 blocking_query.c $(pkg-config --cflags --libs storage_manager) \
 *       -Wl,-rpath,$(pkg-config --variable=libdir storage_manager) -o blocking_query
 * Run against the simulator: PREFIX/libexec/storage_manager/sandbox ./blocking_query
 * (in the source tree: scripts/sandbox ./blocking_query).
 */
#include <lib_storage_manager.h>

#include <stdio.h>

static void print_storage(const storage_info_t *info)
{
    printf("%-24s %-20s %-24s %-10s type=%d%s%s%s%s\n",
           info->disk_id ? info->disk_id : "",
           info->friendly_name ? info->friendly_name : "",
           info->mount_point ? info->mount_point : "",
           info->status ? info->status : "",
           info->disk_type,
           info->available ? " available" : "",
           info->full ? " full" : "",
           info->locked ? " locked" : "",
           info->read_only ? " read-only" : "");
}

/* Prints a failed request's error. */
static void report(const char *what, const GError *error)
{
    fprintf(stderr, "blocking_query: %s failed: %s\n", what,
            error ? error->message : "the library is not started");
}

/* Lists every storage, then asks again for the first one by its disk id.
 * g_autoptr() and g_auto() free the records and errors on every way out. */
static int query(void)
{
    g_autoptr(GError) error = NULL;
    g_auto(storage_info_array_t) all = storage_get_all(&error);
    g_autoptr(storage_info_t) first = NULL;
    size_t count = 0;

    if (all == NULL) {
        report("storage_get_all", error);
        return 1;
    }
    for (; all[count] != NULL; count++)
        print_storage(all[count]);
    printf("%zu storage(s)\n", count);
    if (count == 0)
        return 0;

    first = storage_get(all[0]->disk_id, &error);
    if (first == NULL) {
        report("storage_get", error);
        return 1;
    }
    printf("first: ");
    print_storage(first);
    return 0;
}

int main(void)
{
    int status;

    if (!init_lib_storage_manager()) {
        fprintf(stderr, "blocking_query: cannot start the library (is the system bus up?)\n");
        return 1;
    }
    status = query();
    uninit_lib_storage_manager();
    return status;
}
