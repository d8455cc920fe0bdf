/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The version macros, through lib_storage_manager.h as a program sees them:
 * they are the project's version, and STORAGE_MANAGER_CHECK_VERSION is true
 * for that version and every earlier one, false for every later one, at
 * each of the three places, in C expressions and in #if alike. */
#include <lib_storage_manager.h>

#include <stdio.h>
#include <string.h>

#define MAJOR STORAGE_MANAGER_MAJOR_VERSION
#define MINOR STORAGE_MANAGER_MINOR_VERSION
#define MICRO STORAGE_MANAGER_MICRO_VERSION

#if !STORAGE_MANAGER_CHECK_VERSION(MAJOR, MINOR, MICRO) || STORAGE_MANAGER_CHECK_VERSION(MAJOR, MINOR, MICRO + 1)
#error "STORAGE_MANAGER_CHECK_VERSION does not work in #if"
#endif

#define STRINGIFY_(x) #x
#define STRINGIFY(x) STRINGIFY_(x)

int main(void)
{
    static const struct {
        int major, minor, micro, expected;
    } cases[] = {
        {MAJOR, MINOR, MICRO, 1},
        {MAJOR, MINOR, MICRO + 1, 0},
        {MAJOR, MINOR + 1, 0, 0},
        {MAJOR + 1, 0, 0, 0},
        {MAJOR, MINOR, 0, 1},
        {MAJOR - 1, MINOR + 1, MICRO + 1, 1}, /* an older major, whatever follows */
        {MAJOR, MINOR - 1, MICRO + 1, 1},     /* an older minor, whatever follows */
        {0, 0, 0, 1},
    };
    const char *version = STRINGIFY(MAJOR) "." STRINGIFY(MINOR) "." STRINGIFY(MICRO);
    size_t i;
    int failed = 0;

    if (strcmp(version, SM_PROJECT_VERSION) != 0) {
        fprintf(stderr, "the header says %s, the project %s\n", version, SM_PROJECT_VERSION);
        failed = 1;
    }
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int got = STORAGE_MANAGER_CHECK_VERSION(cases[i].major, cases[i].minor, cases[i].micro);
        if (!got != !cases[i].expected) {
            fprintf(stderr, "STORAGE_MANAGER_CHECK_VERSION(%d, %d, %d) is %d with %s\n", cases[i].major,
                    cases[i].minor, cases[i].micro, got, version);
            failed = 1;
        }
    }
    return failed;
}
