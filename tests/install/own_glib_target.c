/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * An application that calls GIO itself and made its own PkgConfig::GLIB
 * target, from glib-2.0 alone, before find_package(StorageManager): it
 * links only if the package brings GIO under a name of its own.
 * Exits 0 when the library starts, 1 when it cannot (no bus).
 */
#include <lib_storage_manager.h>

#include <gio/gio.h>
#include <stdio.h>

int main(void)
{
    GCancellable *cancellable = g_cancellable_new();
    g_cancellable_cancel(cancellable);
    const gboolean cancelled = g_cancellable_is_cancelled(cancellable);
    g_object_unref(cancellable);
    if (!cancelled) {
        fprintf(stderr, "own_glib_target: a cancelled GCancellable is not cancelled\n");
        return 2;
    }
    if (!init_lib_storage_manager()) {
        fprintf(stderr, "own_glib_target: the library did not start\n");
        return 1;
    }
    uninit_lib_storage_manager();
    return 0;
}
