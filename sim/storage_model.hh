// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's storages: a list in insertion order, loaded from a key file
// and edited through the control interface.
#pragma once

#include <glib.h>

#include <array>
#include <string>
#include <vector>

namespace sim {

// The twelve flags of a storage record, in wire order.
enum Flag {
  kDisruption,
  kAvailable,
  kRemoved,
  kLocked,
  kFull,
  kReadOnly,
  kExiting,
  kStorageDisk,
  kRecipientDisk,
  kReadWriteFailure,
  kSpare1,
  kSpare2,
  kFlagCount
};

struct Storage {
  std::string disk_id;
  std::string friendly_name;
  std::string mount_point;
  std::string status;
  gint32 disk_type = 0;
  std::array<bool, kFlagCount> flags{};
  std::string bound_share_id;  // "" = bound to no share
};

// Error domain of the model; the service maps the codes to D-Bus error names.
GQuark model_error_quark();
enum ModelError { kModelErrorNotFound, kModelErrorExists, kModelErrorInvalid };

// The 17-value record "(ssssibbbbbbbbbbbb)", floating.
GVariant *storage_to_variant(const Storage &storage);

// The fields in which `after` differs from `before` (from an empty storage
// when null), as FIELD=VALUE words of a scenario step (flags yes/no, values
// quoted where needed), in the fixture's order; "" when none differ.
std::string describe_fields(const Storage &after, const Storage *before = nullptr);

// The typed value of a scenario's FIELD=VALUE (flags: yes/no/true/false),
// floating; null with *error set (no line: the caller has it) when the
// field is unknown or the text does not fit its type.
GVariant *parse_field(const char *field, const char *text, std::string *error);

class StorageModel {
 public:
  // Replaces the storages with those of the key file (one group per storage,
  // group name = disk id). Leaves the model unchanged on failure; the error
  // reads "PATH:LINE: what is wrong" (or "PATH: ..." when the file cannot
  // be read at all).
  bool load_file(const std::string &path, GError **error);

  const std::vector<Storage> &storages() const { return storages_; }
  const Storage *find(const std::string &disk_id) const;
  // "" is bound to nothing, so it never matches.
  const Storage *find_by_share(const std::string &share_id) const;

  // The a{sv} forms of the control interface. On success *result is the
  // storage as it now is (for a removal: as it was, flagged removed).
  bool add(GVariant *dict, Storage *result, GError **error);
  bool change(const std::string &disk_id, GVariant *dict, Storage *result, GError **error);
  bool remove(const std::string &disk_id, Storage *result, GError **error);
  // A reported read/write failure: sets the storage's flag.
  bool mark_read_write_failure(const std::string &disk_id, Storage *result, GError **error);

  // "(a(ssssibbbbbbbbbbbb))" of all storages in order, floating.
  GVariant *all_to_variant() const;

 private:
  Storage *find_mutable(const std::string &disk_id);
  std::vector<Storage> storages_;
};

}  // namespace sim
