/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The storage service's names on the D-Bus system bus, defined once for the
 * library, the simulator that stands in for the service, storagectl and the
 * tests. Plain C macros, so that messages can be built from them at compile
 * time (as taloq.h does with its own names). */
#ifndef STORAGE_SERVICE_NAMES_H
#define STORAGE_SERVICE_NAMES_H

/* The service's well-known bus name. */
#define STORAGE_SERVICE_BUS_NAME "com.vemo.Storage"
/* The object that carries the service's methods. */
#define STORAGE_SERVICE_OBJECT_PATH "/com/vemo/Storage"
/* The interface of those methods. */
#define STORAGE_SERVICE_INTERFACE "com.vemo.Storage"

#endif /* STORAGE_SERVICE_NAMES_H */
