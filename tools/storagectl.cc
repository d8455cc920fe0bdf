// storagectl: ask the storage service about its storages, through
// libstorage_manager's public interface only.
//
// Exit codes: 0 success, 1 the request failed, 2 bad usage.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_storage_manager.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
  bool json = false;
  std::vector<std::string> args;  // what remains after the options
};

// -------------------------------------------------------------------------
// Output
// -------------------------------------------------------------------------

std::string json_string(const char *text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*p < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", *p);
          out += buf;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
  return out + "\"";
}

struct Flag {
  const char *name;
  gboolean storage_info_t::*field;
};

const Flag kFlags[] = {
    {"disruption", &storage_info_t::disruption},
    {"available", &storage_info_t::available},
    {"removed", &storage_info_t::removed},
    {"locked", &storage_info_t::locked},
    {"full", &storage_info_t::full},
    {"read_only", &storage_info_t::read_only},
    {"exiting", &storage_info_t::exiting},
    {"storage_disk", &storage_info_t::storage_disk},
    {"recipient_disk", &storage_info_t::recipient_disk},
    {"read_write_failure", &storage_info_t::read_write_failure},
};

const char *or_dash(const char *text) { return text && *text ? text : "-"; }

std::string info_json(const storage_info_t *info) {
  std::string out = "{\"disk_id\":" + json_string(info->disk_id) +
                    ",\"friendly_name\":" + json_string(info->friendly_name) +
                    ",\"mount_point\":" + json_string(info->mount_point) +
                    ",\"status\":" + json_string(info->status) +
                    ",\"disk_type\":" + std::to_string(info->disk_type);
  for (const Flag &flag : kFlags) {
    out += ",\"" + std::string(flag.name) + "\":" + (info->*(flag.field) ? "true" : "false");
  }
  return out + "}";
}

std::string set_flags(const storage_info_t *info) {
  std::string out;
  for (const Flag &flag : kFlags) {
    if (info->*(flag.field)) out += (out.empty() ? "" : ",") + std::string(flag.name);
  }
  return out.empty() ? "-" : out;
}

void print_table(storage_info_t **list) {
  // Columns as wide as their widest entry.
  int width[4] = {4, 4, 11, 6};
  for (storage_info_t **slot = list; *slot; ++slot) {
    const char *texts[4] = {(*slot)->disk_id, (*slot)->friendly_name, (*slot)->mount_point,
                            (*slot)->status};
    for (int i = 0; i < 4; ++i) {
      width[i] = std::max(width[i], static_cast<int>(std::strlen(or_dash(texts[i]))));
    }
  }
  std::printf("%-*s  %-*s  %-*s  %-*s  %4s  %s\n", width[0], "DISK", width[1], "NAME", width[2],
              "MOUNT POINT", width[3], "STATUS", "TYPE", "FLAGS");
  for (storage_info_t **slot = list; *slot; ++slot) {
    const storage_info_t *info = *slot;
    std::printf("%-*s  %-*s  %-*s  %-*s  %4d  %s\n", width[0], or_dash(info->disk_id), width[1],
                or_dash(info->friendly_name), width[2], or_dash(info->mount_point), width[3],
                or_dash(info->status), info->disk_type, set_flags(info).c_str());
  }
}

void print_details(const storage_info_t *info) {
  std::printf("%-19s %s\n", "disk_id:", or_dash(info->disk_id));
  std::printf("%-19s %s\n", "friendly_name:", or_dash(info->friendly_name));
  std::printf("%-19s %s\n", "mount_point:", or_dash(info->mount_point));
  std::printf("%-19s %s\n", "status:", or_dash(info->status));
  std::printf("%-19s %d\n", "disk_type:", info->disk_type);
  for (const Flag &flag : kFlags) {
    std::printf("%-19s %s\n", (std::string(flag.name) + ":").c_str(),
                info->*(flag.field) ? "yes" : "no");
  }
}

int report_error(const char *what, GError *error) {
  if (error != nullptr) {
    std::fprintf(stderr, "storagectl: %s failed: %s\n", what, error->message);
    g_error_free(error);
  } else {
    std::fprintf(stderr, "storagectl: %s failed\n", what);
  }
  return kExitFailed;
}

// -------------------------------------------------------------------------
// Commands
// -------------------------------------------------------------------------

int usage_error(const char *message) {
  std::fprintf(stderr, "storagectl: %s\nTry 'storagectl --help'.\n", message);
  return kExitUsage;
}

int command_list(const Options &options) {
  if (!options.args.empty()) return usage_error("list takes no arguments");
  GError *error = nullptr;
  storage_info_t **list = storage_get_all(&error);
  if (list == nullptr) return report_error("list", error);
  if (options.json) {
    std::string out = "[";
    for (storage_info_t **slot = list; *slot; ++slot) {
      out += (slot == list ? "" : ",") + info_json(*slot);
    }
    std::printf("%s]\n", out.c_str());
  } else {
    print_table(list);
  }
  storage_info_dispose_array(list);
  return kExitOk;
}

int command_get(const Options &options) {
  bool by_share = false;
  std::vector<std::string> ids;
  for (const std::string &arg : options.args) {
    if (arg == "--share") {
      by_share = true;
    } else {
      ids.push_back(arg);
    }
  }
  if (ids.size() != 1) return usage_error("get takes one DISK, or --share SHARE");
  GError *error = nullptr;
  storage_info_t *info = by_share ? storage_get_from_share(ids[0].c_str(), &error)
                                  : storage_get(ids[0].c_str(), &error);
  if (info == nullptr) return report_error("get", error);
  if (options.json) {
    std::printf("%s\n", info_json(info).c_str());
  } else {
    print_details(info);
  }
  storage_info_dispose(info);
  return kExitOk;
}

int command_release(const Options &options) {
  if (options.args.size() != 3) return usage_error("release takes DISK APP USER");
  GError *error = nullptr;
  if (!storage_release(options.args[0].c_str(), options.args[1].c_str(),
                       options.args[2].c_str(), &error)) {
    return report_error("release", error);
  }
  if (options.json) {
    std::printf("{\"released\":%s}\n", json_string(options.args[0].c_str()).c_str());
  } else {
    std::printf("released %s\n", options.args[0].c_str());
  }
  return kExitOk;
}

struct Command {
  const char *name;
  const char *synopsis;
  const char *summary;
  int (*run)(const Options &);
};

const Command kCommands[] = {
    {"list", "list", "show every storage", command_list},
    {"get", "get DISK | get --share SHARE", "show one storage, by disk id or bound share id",
     command_get},
    {"release", "release DISK APP USER", "release a storage (blocking)", command_release},
};

void print_help() {
  std::printf(
      "Usage: storagectl [--json] COMMAND [ARGS...]\n\n"
      "Talks to the storage service on the D-Bus system bus\n"
      "(DBUS_SYSTEM_BUS_ADDRESS selects another bus).\n\nCommands:\n");
  for (const Command &command : kCommands) {
    std::printf("  %-32s %s\n", command.synopsis, command.summary);
  }
  std::printf(
      "\nOptions:\n"
      "  --json    print JSON (one object, or one array) instead of text\n"
      "  --help    show this help\n\n"
      "Exit status: 0 success, 1 the request failed, 2 bad usage.\n");
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  const Command *command = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (command == nullptr && (arg == "--help" || arg == "-h")) {
      print_help();
      return kExitOk;
    }
    if (arg == "--json") {
      options.json = true;
    } else if (command == nullptr) {
      for (const Command &candidate : kCommands) {
        if (arg == candidate.name) command = &candidate;
      }
      if (command == nullptr) return usage_error(("unknown command '" + arg + "'").c_str());
    } else {
      options.args.push_back(arg);
    }
  }
  if (command == nullptr) return usage_error("no command given");

  if (!init_dbus()) {
    std::fprintf(stderr, "storagectl: cannot reach the system bus\n");
    return kExitFailed;
  }
  const int status = command->run(options);
  uninit_dbus();
  return status;
}
