/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public header compiles as strict C99 and links against the shared
 * library from plain C; its cleanup attributes free records and arrays
 * (a leak or a double free shows under ASan and valgrind). */
#include "lib_storage_manager.h"

#include <stdio.h>
#include <string.h>

static int record_round_trip(void) {
    g_autoptr(storage_info_t) info = storage_info_create("disk", NULL, NULL, NULL, 1, TRUE, FALSE,
                                                         FALSE, FALSE, FALSE, FALSE, FALSE, FALSE,
                                                         FALSE, FALSE);
    g_autoptr(storage_info_t) copy = storage_info_copy(info);
    g_autoptr(storage_info_t) none = NULL;
    return copy != NULL && strcmp(copy->disk_id, "disk") == 0 && copy->disruption == TRUE &&
           none == NULL;
}

/* An array freed by g_auto(), and one handed on with g_steal_pointer(). */
static storage_info_t **array_of_two(void) {
    g_autoptr(storage_info_t) first = storage_info_create("a", "A", NULL, NULL, 0, FALSE, FALSE,
                                                          FALSE, FALSE, FALSE, FALSE, FALSE, FALSE,
                                                          FALSE, FALSE);
    storage_info_t *slots[3];
    g_auto(storage_info_array_t) copy = NULL;
    slots[0] = first;
    slots[1] = first;
    slots[2] = NULL;
    copy = storage_info_copy_array(slots);
    return g_steal_pointer(&copy);
}

static int array_round_trip(void) {
    g_auto(storage_info_array_t) all = array_of_two();
    g_auto(storage_info_array_t) none = NULL;
    return all != NULL && all[0] != all[1] && strcmp(all[1]->friendly_name, "A") == 0 &&
           all[2] == NULL && none == NULL;
}

int main(void) {
    if (!record_round_trip()) {
        fputs("record round trip failed\n", stderr);
        return 1;
    }
    if (!array_round_trip()) {
        fputs("array round trip failed\n", stderr);
        return 1;
    }
    return 0;
}
