// SPDX-License-Identifier: LGPL-2.1-or-later
// storage_manager._testbed: libstorage-manager-testbed for Python; the
// package's storage_manager.testbed is its interface. Every call blocks
// (the testbed iterates a main context of its own) with the GIL released.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <storage_manager_testbed.h>

#include <glib_ptr.hh>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// storage_manager.testbed.TestbedError, set by the package when it loads.
py::object *error_type = nullptr;

[[noreturn]] void raise(GError *error) {
  glib::GPtr<GError> owned = glib::take(error);
  std::string message = error != nullptr ? error->message : "The testbed call failed without saying why";
  std::string remote;
  if (error != nullptr && g_dbus_error_is_remote_error(error)) {
    gchar *name = g_dbus_error_get_remote_error(error);
    remote = name != nullptr ? name : "";
    g_free(name);
  }
  if (error_type == nullptr) throw std::runtime_error(message);
  py::object exception = (*error_type)(message, remote);
  PyErr_SetObject(error_type->ptr(), exception.ptr());
  throw py::error_already_set();
}

// A testbed call with the GIL released; raises its GError.
template <typename Call>
void checked(Call call) {
  GError *error = nullptr;
  gboolean ok;
  {
    py::gil_scoped_release released;
    ok = call(&error);
  }
  if (!ok) raise(error);
}

// A storage's fields, as the simulator takes them: "s", "i" or "b" values.
GVariant *fields(const py::dict &values) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (auto item : values) {
    const std::string key = py::cast<std::string>(item.first);
    py::handle value = item.second;
    GVariant *variant;
    if (py::isinstance<py::bool_>(value)) {
      variant = g_variant_new_boolean(value.cast<bool>());
    } else if (py::isinstance<py::int_>(value)) {
      variant = g_variant_new_int32(value.cast<gint32>());
    } else if (py::isinstance<py::str>(value)) {
      variant = g_variant_new_string(value.cast<std::string>().c_str());
    } else {
      g_variant_builder_clear(&builder);
      throw py::type_error("the value of " + key + " must be a str, an int or a bool");
    }
    g_variant_builder_add(&builder, "{sv}", key.c_str(), variant);
  }
  return g_variant_builder_end(&builder);
}

// A GVariant as Python values: tuples, lists, dicts, str, int, bool, float.
py::object to_python(GVariant *value) {
  switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BOOLEAN:
      return py::bool_(g_variant_get_boolean(value) != FALSE);
    case G_VARIANT_CLASS_INT32:
      return py::int_(g_variant_get_int32(value));
    case G_VARIANT_CLASS_UINT32:
      return py::int_(g_variant_get_uint32(value));
    case G_VARIANT_CLASS_INT64:
      return py::int_(g_variant_get_int64(value));
    case G_VARIANT_CLASS_DOUBLE:
      return py::float_(g_variant_get_double(value));
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
      return py::str(g_variant_get_string(value, nullptr));
    case G_VARIANT_CLASS_VARIANT: {
      glib::GPtr<GVariant> inner = glib::take(g_variant_get_variant(value));
      return to_python(inner.get());
    }
    case G_VARIANT_CLASS_ARRAY:
      if (g_variant_type_is_dict_entry(g_variant_type_element(g_variant_get_type(value)))) {
        py::dict dict;
        for (gsize i = 0; i < g_variant_n_children(value); ++i) {
          glib::GPtr<GVariant> entry = glib::take(g_variant_get_child_value(value, i));
          glib::GPtr<GVariant> key = glib::take(g_variant_get_child_value(entry.get(), 0));
          glib::GPtr<GVariant> item = glib::take(g_variant_get_child_value(entry.get(), 1));
          dict[to_python(key.get())] = to_python(item.get());
        }
        return dict;
      } else {
        py::list list;
        for (gsize i = 0; i < g_variant_n_children(value); ++i) {
          glib::GPtr<GVariant> item = glib::take(g_variant_get_child_value(value, i));
          list.append(to_python(item.get()));
        }
        return list;
      }
    case G_VARIANT_CLASS_TUPLE: {
      py::tuple tuple(g_variant_n_children(value));
      for (gsize i = 0; i < g_variant_n_children(value); ++i) {
        glib::GPtr<GVariant> item = glib::take(g_variant_get_child_value(value, i));
        tuple[i] = to_python(item.get());
      }
      return tuple;
    }
    default: {
      glib::GCharPtr text = glib::take(g_variant_print(value, FALSE));
      return py::str(text.get());
    }
  }
}

// One line of the call log, "Method (args...)", as (method, args).
py::tuple parse_call(const char *line) {
  const char *space = strchr(line, ' ');
  std::string method = space != nullptr ? std::string(line, space) : std::string(line);
  py::object args = py::tuple();
  if (space != nullptr) {
    glib::GPtr<GVariant> parsed = glib::take(g_variant_parse(nullptr, space + 1, nullptr, nullptr, nullptr));
    if (parsed) args = to_python(parsed.get());
  }
  if (!py::isinstance<py::tuple>(args)) args = py::make_tuple(args);
  return py::make_tuple(method, args);
}

// What a stopped library left to dispatch in the global default main
// context (its bus watches' last calls) holds the closed system bus
// connection, which the process's next connection to the system bus would
// otherwise get again: dispatched here, unless another thread runs that
// context.
void let_go_of_the_bus() {
  GMainContext *context = g_main_context_default();
  if (!g_main_context_acquire(context)) return;
  for (int round = 0; round < 1000 && g_main_context_iteration(context, FALSE); ++round) {
  }
  g_main_context_release(context);
}

// One running testbed; closed by close() or when collected.
class Testbed {
 public:
  explicit Testbed(const std::optional<std::string> &build_dir) {
    GError *error = nullptr;
    {
      py::gil_scoped_release released;
      testbed_ = storage_testbed_new(build_dir ? build_dir->c_str() : nullptr, &error);
    }
    if (testbed_ == nullptr) raise(error);
  }
  ~Testbed() { close(); }

  void close() {
    py::gil_scoped_release released;
    if (testbed_ == nullptr) return;
    storage_testbed_dispose(testbed_);
    testbed_ = nullptr;
    let_go_of_the_bus();
  }

  storage_testbed_t *get() const {
    if (testbed_ == nullptr) throw py::value_error("the testbed is closed");
    return testbed_;
  }

 private:
  storage_testbed_t *testbed_ = nullptr;
};

storage_testbed_program_t program(const std::string &name) {
  if (name == "bus") return STORAGE_TESTBED_BUS;
  if (name == "taloqd") return STORAGE_TESTBED_TALOQD;
  if (name == "storage-sim") return STORAGE_TESTBED_SIMULATOR;
  throw py::value_error("not a program of the testbed: '" + name + "' (bus, taloqd, storage-sim)");
}

}  // namespace

PYBIND11_MODULE(_testbed, m) {
  m.doc() = "libstorage-manager-testbed; use storage_manager.testbed instead.";
  m.def("_set_error_type", [](py::object type) {
    if (error_type == nullptr) error_type = new py::object();
    *error_type = std::move(type);
  });

  py::class_<Testbed>(m, "Testbed")
      .def(py::init<std::optional<std::string>>(), py::arg("build_dir") = py::none())
      .def("close", &Testbed::close)
      .def_property_readonly("bus_address",
                             [](const Testbed &t) { return std::string(storage_testbed_get_bus_address(t.get())); })
      .def("log",
           [](const Testbed &t, const std::string &name) {
             const storage_testbed_program_t which = program(name);
             glib::GCharPtr log = glib::take(storage_testbed_get_log(t.get(), which));
             return std::string(log ? log.get() : "");
           })
      .def("stop",
           [](const Testbed &t, const std::string &name) {
             const storage_testbed_program_t which = program(name);
             checked([&](GError **e) { return storage_testbed_stop(t.get(), which, e); });
           })
      .def("restart",
           [](const Testbed &t, const std::string &name) {
             const storage_testbed_program_t which = program(name);
             checked([&](GError **e) { return storage_testbed_restart(t.get(), which, e); });
           })
      .def("load_fixture",
           [](const Testbed &t, const std::string &path) {
             checked([&](GError **e) { return storage_testbed_load_fixture(t.get(), path.c_str(), e); });
           })
      .def("load_storages",
           [](const Testbed &t, const std::string &text) {
             checked([&](GError **e) { return storage_testbed_load_storages(t.get(), text.c_str(), e); });
           })
      .def("reset", [](const Testbed &t) { checked([&](GError **e) { return storage_testbed_reset(t.get(), e); }); })
      .def("add_storage",
           [](const Testbed &t, const py::dict &storage) {
             GVariant *value = fields(storage);
             checked([&](GError **e) { return storage_testbed_add_storage(t.get(), value, e); });
           })
      .def("change_storage",
           [](const Testbed &t, const std::string &disk_id, const py::dict &changes) {
             GVariant *value = fields(changes);
             checked([&](GError **e) { return storage_testbed_change_storage(t.get(), disk_id.c_str(), value, e); });
           })
      .def("remove_storage",
           [](const Testbed &t, const std::string &disk_id) {
             checked([&](GError **e) { return storage_testbed_remove_storage(t.get(), disk_id.c_str(), e); });
           })
      .def("publish_remove_old",
           [](const Testbed &t, const std::string &event_name, const py::dict &extra) {
             GVariant *value = fields(extra);
             checked([&](GError **e) {
               return storage_testbed_publish_remove_old(t.get(), event_name.c_str(), value, e);
             });
           })
      .def("fail_next",
           [](const Testbed &t, const std::string &method, const std::string &name, const std::string &message) {
             checked([&](GError **e) {
               return storage_testbed_fail_next(t.get(), method.c_str(), name.c_str(), message.c_str(), e);
             });
           })
      .def("delay_next",
           [](const Testbed &t, const std::string &method, guint milliseconds) {
             checked([&](GError **e) { return storage_testbed_delay_next(t.get(), method.c_str(), milliseconds, e); });
           })
      .def("wrong_shape_next",
           [](const Testbed &t, const std::string &method) {
             checked([&](GError **e) { return storage_testbed_wrong_shape_next(t.get(), method.c_str(), e); });
           })
      .def("empty_reply_next",
           [](const Testbed &t, const std::string &method) {
             checked([&](GError **e) { return storage_testbed_empty_reply_next(t.get(), method.c_str(), e); });
           })
      .def("hold_replies",
           [](const Testbed &t, const std::string &method, bool hold) {
             checked([&](GError **e) { return storage_testbed_hold_replies(t.get(), method.c_str(), hold, e); });
           })
      .def("play_scenario",
           [](const Testbed &t, const std::string &path) {
             checked([&](GError **e) { return storage_testbed_play_scenario(t.get(), path.c_str(), e); });
           })
      .def("play_scenario_text",
           [](const Testbed &t, const std::string &name, const std::string &text) {
             checked([&](GError **e) {
               return storage_testbed_play_scenario_text(t.get(), name.c_str(), text.c_str(), e);
             });
           })
      .def("wait_scenario",
           [](const Testbed &t, guint timeout_ms) {
             checked([&](GError **e) { return storage_testbed_wait_scenario(t.get(), timeout_ms, e); });
           })
      .def("take_call_log", [](const Testbed &t) {
        GError *error = nullptr;
        gchar **lines;
        {
          py::gil_scoped_release released;
          lines = storage_testbed_take_call_log(t.get(), &error);
        }
        glib::StrvPtr owned = glib::take(lines);
        if (!owned) raise(error);
        py::list calls;
        for (gchar **line = lines; *line != nullptr; ++line) calls.append(parse_call(*line));
        return calls;
      });
}
