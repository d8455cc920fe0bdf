/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* taloq.h must compile as strict C99. */
#include "taloq.h"

taloq_event_callback_t taloq_header_check_callback(void);
taloq_event_callback_t taloq_header_check_callback(void) { return (taloq_event_callback_t)0; }
