// SPDX-License-Identifier: LGPL-2.1-or-later
#include "storage_model.hh"

#include "glib_ptr.hh"

#include <cstring>

namespace sim {

namespace {

// The keys shared by the fixture file and the control interface. DiskID is
// not here: in a file it is the group name, and only AddStorage takes it.
struct Field {
  const char *key;
  char type;                       // 's', 'i' or 'b'
  std::string Storage::*text;      // for 's'
  int flag;                        // for 'b'
};

const Field kFields[] = {
    {"FriendlyName", 's', &Storage::friendly_name, -1},
    {"DiskMountPoint", 's', &Storage::mount_point, -1},
    {"DiskStatus", 's', &Storage::status, -1},
    {"DiskBoundShareId", 's', &Storage::bound_share_id, -1},
    {"DiskType", 'i', nullptr, -1},
    {"DiskDisruption", 'b', nullptr, kDisruption},
    {"DiskAvailable", 'b', nullptr, kAvailable},
    {"DiskRemoved", 'b', nullptr, kRemoved},
    {"DiskLocked", 'b', nullptr, kLocked},
    {"DiskFull", 'b', nullptr, kFull},
    {"DiskReadOnly", 'b', nullptr, kReadOnly},
    {"DiskExiting", 'b', nullptr, kExiting},
    {"DiskStorageDisk", 'b', nullptr, kStorageDisk},
    {"DiskRecipientDisk", 'b', nullptr, kRecipientDisk},
    {"DiskReadWriteFailure", 'b', nullptr, kReadWriteFailure},
    {"Spare1", 'b', nullptr, kSpare1},
    {"Spare2", 'b', nullptr, kSpare2},
};

const Field *find_field(const char *key) {
  for (const Field &f : kFields)
    if (std::strcmp(f.key, key) == 0) return &f;
  return nullptr;
}

// Applies one a{sv} entry; the caller has handled DiskID.
bool apply_entry(Storage &s, const char *key, GVariant *value, GError **error) {
  const Field *f = find_field(key);
  if (!f) {
    g_set_error(error, model_error_quark(), kModelErrorInvalid, "Unknown key '%s'", key);
    return false;
  }
  const char want[2] = {f->type, '\0'};
  if (std::strcmp(g_variant_get_type_string(value), want) != 0) {
    g_set_error(error, model_error_quark(), kModelErrorInvalid, "Key '%s' must be of type '%s', not '%s'",
                key, want, g_variant_get_type_string(value));
    return false;
  }
  switch (f->type) {
    case 's': s.*(f->text) = g_variant_get_string(value, nullptr); break;
    case 'i': s.disk_type = g_variant_get_int32(value); break;
    default: s.flags[f->flag] = g_variant_get_boolean(value); break;
  }
  return true;
}

bool apply_dict(Storage &s, GVariant *dict, bool allow_id, GError **error) {
  if (!g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) {
    g_set_error(error, model_error_quark(), kModelErrorInvalid, "Expected a{sv}, got '%s'",
                g_variant_get_type_string(dict));
    return false;
  }
  GVariantIter iter;
  const char *key;
  GVariant *raw;
  g_variant_iter_init(&iter, dict);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
    glib::GPtr<GVariant> value(raw);
    if (std::strcmp(key, "DiskID") == 0) {
      if (!allow_id) {
        g_set_error(error, model_error_quark(), kModelErrorInvalid, "DiskID cannot be changed");
        return false;
      }
      continue;  // read by add()
    }
    if (!apply_entry(s, key, value.get(), error)) return false;
  }
  return true;
}

}  // namespace

GQuark model_error_quark() { return g_quark_from_static_string("storage-sim-model-error"); }

GVariant *storage_to_variant(const Storage &s) {
  const auto &f = s.flags;
  return g_variant_new("(ssssibbbbbbbbbbbb)", s.disk_id.c_str(), s.friendly_name.c_str(), s.mount_point.c_str(),
                       s.status.c_str(), s.disk_type, f[kDisruption], f[kAvailable], f[kRemoved], f[kLocked],
                       f[kFull], f[kReadOnly], f[kExiting], f[kStorageDisk], f[kRecipientDisk],
                       f[kReadWriteFailure], f[kSpare1], f[kSpare2]);
}

bool StorageModel::load_file(const std::string &path, GError **error) {
  glib::GPtr<GKeyFile> file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, error)) return false;

  std::vector<Storage> loaded;
  glib::StrvPtr groups(g_key_file_get_groups(file.get(), nullptr));
  for (gchar **group = groups.get(); *group; ++group) {
    Storage s;
    s.disk_id = *group;
    glib::StrvPtr keys(g_key_file_get_keys(file.get(), *group, nullptr, error));
    if (!keys) return false;
    for (gchar **key = keys.get(); *key; ++key) {
      const Field *f = find_field(*key);
      if (!f) {
        g_set_error(error, model_error_quark(), kModelErrorInvalid, "%s: unknown key '%s' in [%s]", path.c_str(),
                    *key, *group);
        return false;
      }
      glib::Error failure;
      switch (f->type) {
        case 's': {
          glib::GCharPtr text(g_key_file_get_string(file.get(), *group, *key, failure));
          if (text) s.*(f->text) = text.get();
          break;
        }
        case 'i': s.disk_type = g_key_file_get_integer(file.get(), *group, *key, failure); break;
        default: s.flags[f->flag] = g_key_file_get_boolean(file.get(), *group, *key, failure); break;
      }
      if (failure) {
        g_set_error(error, model_error_quark(), kModelErrorInvalid, "%s: [%s] %s: %s", path.c_str(), *group, *key,
                    failure->message);
        return false;
      }
    }
    loaded.push_back(std::move(s));
  }
  storages_ = std::move(loaded);
  return true;
}

const Storage *StorageModel::find(const std::string &disk_id) const {
  for (const Storage &s : storages_)
    if (s.disk_id == disk_id) return &s;
  return nullptr;
}

Storage *StorageModel::find_mutable(const std::string &disk_id) {
  return const_cast<Storage *>(find(disk_id));
}

const Storage *StorageModel::find_by_share(const std::string &share_id) const {
  if (share_id.empty()) return nullptr;
  for (const Storage &s : storages_)
    if (s.bound_share_id == share_id) return &s;
  return nullptr;
}

bool StorageModel::add(GVariant *dict, Storage *result, GError **error) {
  Storage s;
  if (!apply_dict(s, dict, true, error)) return false;
  glib::GPtr<GVariant> id(g_variant_lookup_value(dict, "DiskID", nullptr));
  if (!id || !g_variant_is_of_type(id.get(), G_VARIANT_TYPE_STRING) || !*g_variant_get_string(id.get(), nullptr)) {
    g_set_error(error, model_error_quark(), kModelErrorInvalid, "DiskID (a non-empty string) is required");
    return false;
  }
  s.disk_id = g_variant_get_string(id.get(), nullptr);
  if (find(s.disk_id)) {
    g_set_error(error, model_error_quark(), kModelErrorExists, "Storage '%s' exists already", s.disk_id.c_str());
    return false;
  }
  storages_.push_back(s);
  *result = std::move(s);
  return true;
}

bool StorageModel::change(const std::string &disk_id, GVariant *dict, Storage *result, GError **error) {
  Storage *target = find_mutable(disk_id);
  if (!target) {
    g_set_error(error, model_error_quark(), kModelErrorNotFound, "No storage with disk id '%s'", disk_id.c_str());
    return false;
  }
  Storage changed = *target;  // all or nothing
  if (!apply_dict(changed, dict, false, error)) return false;
  *target = changed;
  *result = std::move(changed);
  return true;
}

bool StorageModel::remove(const std::string &disk_id, Storage *result, GError **error) {
  for (auto it = storages_.begin(); it != storages_.end(); ++it) {
    if (it->disk_id != disk_id) continue;
    *result = std::move(*it);
    result->flags[kRemoved] = true;
    storages_.erase(it);
    return true;
  }
  g_set_error(error, model_error_quark(), kModelErrorNotFound, "No storage with disk id '%s'", disk_id.c_str());
  return false;
}

GVariant *StorageModel::all_to_variant() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssssibbbbbbbbbbbb)"));
  for (const Storage &s : storages_) g_variant_builder_add_value(&builder, storage_to_variant(s));
  return g_variant_new("(@a(ssssibbbbbbbbbbbb))", g_variant_builder_end(&builder));
}

}  // namespace sim
