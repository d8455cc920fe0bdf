/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public header compiles as strict C99 and links against the shared
 * library from plain C. */
#include "lib_storage_manager.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    storage_info_t *info = storage_info_create("disk", NULL, NULL, NULL, 1, TRUE, FALSE, FALSE,
                                               FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE);
    storage_info_t *copy = storage_info_copy(info);
    int ok = copy != NULL && strcmp(copy->disk_id, "disk") == 0 && copy->disruption == TRUE;
    storage_info_dispose(copy);
    storage_info_dispose(info);
    if (!ok) {
        fputs("record round trip failed\n", stderr);
        return 1;
    }
    return 0;
}
