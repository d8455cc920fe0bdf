/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the library uses of the platform event bus: consumers, subscription
// expressions, subscriptions and event values (libtaloq).
#pragma once

#include <taloq.h>
