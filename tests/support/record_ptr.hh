// SPDX-License-Identifier: LGPL-2.1-or-later
// Owning pointers for the library's records in tests: Record for one
// storage_info_t, Array for a NULL-terminated array of them.
#pragma once

#include "glib_ptr.hh"
#include "lib_storage_manager.h"

namespace glib {

template <>
struct GLibDeleter<storage_info_t> {
  void operator()(storage_info_t *info) const noexcept { storage_info_dispose(info); }
};

template <>
struct GLibDeleter<storage_info_t *> {
  void operator()(storage_info_t **array) const noexcept { storage_info_dispose_array(array); }
};

}  // namespace glib

namespace test {

using Record = glib::GPtr<storage_info_t>;
using Array = glib::GPtr<storage_info_t *>;

}  // namespace test
