// Owning pointers for the library's records in tests: Record for one
// storage_info_t, Array for a NULL-terminated array of them.
#pragma once

#include "glib_ptr.hh"
#include "lib_storage_manager.h"

namespace sm {

template <>
struct GLibDeleter<storage_info_t> {
  void operator()(storage_info_t *info) const noexcept { storage_info_dispose(info); }
};

template <>
struct GLibDeleter<storage_info_t *> {
  void operator()(storage_info_t **array) const noexcept { storage_info_dispose_array(array); }
};

}  // namespace sm

namespace test {

using Record = sm::GPtr<storage_info_t>;
using Array = sm::GPtr<storage_info_t *>;

}  // namespace test
