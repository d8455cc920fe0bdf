// SPDX-License-Identifier: LGPL-2.1-or-later
// storage_manager._core: the C++ layer of libstorage_manager for Python.
// The package (storage_manager/) builds its Pythonic interface on these
// names; they are not an interface of their own.
//
// The GIL is released around every call into the library, so that a
// library thread that waits for a lock a Python thread holds never waits
// for the GIL as well. Nothing the library calls back takes the GIL: its
// outcomes go to a Port or a Waiter (dispatch.hh), which Python reads.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

#include "dispatch.hh"

namespace py = pybind11;

namespace {

// storage_manager._errors.make(kind, message, name, domain, code), set by
// the package when it loads. Leaked: it must outlive every translation,
// interpreter shutdown included.
py::object *error_factory = nullptr;

// The common cases, by D-Bus error name or GIO error.
const char *error_kind(const storage::Error &error) {
  const std::string &name = error.remote_name();
  if (name == "com.vemo.Storage.Error.NotFound") return "not_found";
  if (error.matches(G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || error.matches(G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      error.matches(G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) || error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    return "timed_out";
  }
  if (error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED)) return "cancelled";
  if (error.matches(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
      error.matches(G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) || error.matches(G_IO_ERROR, G_IO_ERROR_CLOSED) ||
      error.matches(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED) ||
      error.matches(G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
      error.matches(G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE)) {
    return "unreachable";
  }
  return "";
}

py::object make_error(const char *kind, const std::string &message, const std::string &name,
                      const char *domain, int code) {
  if (error_factory == nullptr) return py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str()));
  return (*error_factory)(kind, message, name, domain, code);
}

py::object exception_of(const storage::Error &error) {
  const char *domain = g_quark_to_string(error.domain());
  return make_error(error_kind(error), error.what(), error.remote_name(), domain ? domain : "", error.code());
}

py::object exception_of(const smpy::Dropped &dropped) {
  return make_error("cancelled",
                    dropped.cancelled ? "The request was cancelled"
                                      : "The request was dropped: the library stopped before it was answered",
                    "", "", 0);
}

// (ok, value): the value, or the exception to raise.
py::tuple to_python(smpy::Payload &&payload) {
  struct Convert {
    py::tuple operator()(std::monostate) const { return py::make_tuple(true, py::none()); }
    py::tuple operator()(storage::Info &info) const { return py::make_tuple(true, py::cast(std::move(info))); }
    py::tuple operator()(std::vector<storage::Info> &infos) const {
      py::list list(infos.size());
      for (size_t i = 0; i < infos.size(); ++i) list[i] = py::cast(std::move(infos[i]));
      return py::make_tuple(true, std::move(list));
    }
    py::tuple operator()(std::string &text) const { return py::make_tuple(true, py::str(text)); }
    py::tuple operator()(storage::Error &error) const { return py::make_tuple(false, exception_of(error)); }
    py::tuple operator()(storage::RemovedOldEvent &event) const {
      return py::make_tuple(true, py::cast(std::move(event)));
    }
    py::tuple operator()(smpy::Dropped &dropped) const { return py::make_tuple(false, exception_of(dropped)); }
  };
  return std::visit(Convert{}, payload);
}

// Outcomes taken from a port, as [(token, ok, value)].
py::list to_list(std::vector<smpy::Outcome> &&outcomes) {
  py::list list(outcomes.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    py::tuple converted = to_python(std::move(outcomes[i].payload));
    list[i] = py::make_tuple(outcomes[i].token, converted[0], converted[1]);
  }
  return list;
}

// The value of a blocking call answered on a Waiter; raises its error.
py::object waited(const std::shared_ptr<smpy::Waiter> &waiter) {
  smpy::Payload payload;
  {
    py::gil_scoped_release unlocked;
    payload = waiter->wait();
  }
  py::tuple outcome = to_python(std::move(payload));
  if (!outcome[0].cast<bool>()) {
    py::object exception = outcome[1];
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
  }
  return outcome[1];
}

// Blocking calls of the C++ layer, with the GIL released.
template <typename Call>
auto unlocked(Call call) {
  py::gil_scoped_release released;
  return call();
}

// One start of the library, as a context manager.
class Library {
 public:
  void start() {
    if (library_) throw py::value_error("this Library is already started");
    py::gil_scoped_release released;
    library_.emplace();
  }
  void stop() {
    py::gil_scoped_release released;
    library_.reset();
  }
  bool started() const { return library_.has_value(); }

 private:
  std::optional<storage::Library> library_;
};

// A subscription of the binding, ended by close() or when collected.
class Subscription {
 public:
  explicit Subscription(storage::Subscription subscription) : subscription_(std::move(subscription)) {}
  ~Subscription() {
    py::gil_scoped_release released;
    subscription_.reset();
  }
  void close() {
    py::gil_scoped_release released;
    subscription_.reset();
  }
  bool active() const { return static_cast<bool>(subscription_); }

 private:
  storage::Subscription subscription_;
};

// A loop's main context is let go of with the GIL released: answers it
// still holds, never dispatched, go with it, and the library frees them.
struct DeleteUnlocked {
  void operator()(smpy::LoopContext *context) const {
    py::gil_scoped_release released;
    delete context;
  }
};

void bind_info(py::module_ &m) {
  py::class_<storage::Info>(m, "Info", "One storage, as the storage service describes it.")
      .def(py::init([](std::string disk_id, std::string friendly_name, std::string mount_point,
                       std::string status, int disk_type, bool disruption, bool available, bool removed,
                       bool locked, bool full, bool read_only, bool exiting, bool storage_disk,
                       bool recipient_disk, bool read_write_failure) {
             return storage::Info{std::move(disk_id), std::move(friendly_name), std::move(mount_point),
                                  std::move(status), disk_type, disruption, available, removed, locked, full,
                                  read_only, exiting, storage_disk, recipient_disk, read_write_failure};
           }),
           py::kw_only(), py::arg("disk_id") = "", py::arg("friendly_name") = "", py::arg("mount_point") = "",
           py::arg("status") = "", py::arg("disk_type") = 0, py::arg("disruption") = false,
           py::arg("available") = false, py::arg("removed") = false, py::arg("locked") = false,
           py::arg("full") = false, py::arg("read_only") = false, py::arg("exiting") = false,
           py::arg("storage_disk") = false, py::arg("recipient_disk") = false,
           py::arg("read_write_failure") = false)
      .def_readonly("disk_id", &storage::Info::disk_id, "Identifies the storage.")
      .def_readonly("friendly_name", &storage::Info::friendly_name, "Its display name.")
      .def_readonly("mount_point", &storage::Info::mount_point, "Where it is mounted.")
      .def_readonly("status", &storage::Info::status, "The service's status text.")
      .def_readonly("disk_type", &storage::Info::disk_type, "The service's code for the kind of storage.")
      .def_readonly("disruption", &storage::Info::disruption, "Its operation is disrupted.")
      .def_readonly("available", &storage::Info::available, "It can be used.")
      .def_readonly("removed", &storage::Info::removed, "It was removed.")
      .def_readonly("locked", &storage::Info::locked, "It is locked.")
      .def_readonly("full", &storage::Info::full, "It has no space left.")
      .def_readonly("read_only", &storage::Info::read_only, "It can only be read.")
      .def_readonly("exiting", &storage::Info::exiting, "It is going away.")
      .def_readonly("storage_disk", &storage::Info::storage_disk, "It is a storage disk.")
      .def_readonly("recipient_disk", &storage::Info::recipient_disk, "It is a recipient disk.")
      .def_readonly("read_write_failure", &storage::Info::read_write_failure, "A read or write on it failed.")
      .def("__eq__",
           [](const storage::Info &self, const py::object &other) -> py::object {
             if (!py::isinstance<storage::Info>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(self == other.cast<const storage::Info &>());
           });
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The C++ layer of libstorage_manager; use the package storage_manager instead.";

  m.def("_set_error_factory", [](py::object factory) {
    if (error_factory == nullptr) error_factory = new py::object();
    *error_factory = std::move(factory);
  });
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const storage::Error &error) {
      py::object exception = exception_of(error);
      PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    }
  });

  bind_info(m);

  py::class_<storage::RemovedOldEvent>(m, "RemovedOldEvent",
                                       "A removed-old event (\"DiskRemoveOld\" or \"DiskRemoveOldest\").")
      .def_property_readonly("oldest",
                             [](const storage::RemovedOldEvent &event) {
                               return event.kind() == storage::RemoveOld::remove_oldest;
                             })
      .def("value", &storage::RemovedOldEvent::value, py::arg("key"),
           "The text of a key's value, or None when the event has no such key.")
      .def("int_value", &storage::RemovedOldEvent::int_value, py::arg("key"),
           "A key's integer value, or None.");

  py::class_<Library>(m, "Library")
      .def(py::init<>())
      .def("start", &Library::start)
      .def("stop", &Library::stop)
      .def_property_readonly("started", &Library::started);

  m.def("get", [](const std::string &disk_id) { return unlocked([&] { return storage::get(disk_id); }); });
  m.def("get_from_share",
        [](const std::string &share_id) { return unlocked([&] { return storage::get_from_share(share_id); }); });
  m.def("get_all", [] { return unlocked([] { return storage::get_all(); }); });
  m.def("release", [](const std::string &disk_id, const std::string &app_id, const std::string &user_id) {
    unlocked([&] { storage::release(disk_id, app_id, user_id); });
  });
  m.def("report_failure",
        [](const std::string &disk_id) { unlocked([&] { storage::notify_read_write_error(disk_id); }); });
  // The C interface has only a non-blocking setup: it is waited for here.
  m.def("setup", [](std::string disk_id, std::string app_id, std::string user_id, bool provider) {
    auto waiter = std::make_shared<smpy::Waiter>();
    smpy::setup(nullptr, waiter, 0, std::move(disk_id), std::move(app_id), std::move(user_id), provider);
    return waited(waiter);
  });

  py::class_<smpy::Cancel, std::shared_ptr<smpy::Cancel>>(m, "Cancel")
      .def("cancel", [](smpy::Cancel &cancel) { unlocked([&] { cancel.cancel(); }); });

  py::class_<Subscription>(m, "Subscription")
      .def("close", &Subscription::close)
      .def_property_readonly("active", &Subscription::active);

  py::enum_<smpy::Target>(m, "Target")
      .value("disk", smpy::Target::disk)
      .value("share", smpy::Target::share)
      .value("all", smpy::Target::all);

  py::class_<smpy::LoopContext, std::unique_ptr<smpy::LoopContext, DeleteUnlocked>>(m, "LoopContext")
      .def(py::init<>())
      .def_property_readonly("wakeup_fd", &smpy::LoopContext::wakeup_fd)
      .def_property_readonly("timer_fd", &smpy::LoopContext::timer_fd)
      // Dispatches the context and takes the port: its outcomes, as take().
      .def("dispatch", [](smpy::LoopContext &context, smpy::Port &port, bool timer) {
        return to_list(unlocked([&] { return port.take_after([&] { context.dispatch(timer); }); }));
      });

  py::class_<smpy::Port, std::shared_ptr<smpy::Port>>(m, "Port")
      .def(py::init<>())
      .def("fileno", &smpy::Port::fd)
      .def("take", [](smpy::Port &port) { return to_list(port.take()); })
      // With a LoopContext, the request is made in it from this thread, and
      // completes when the loop dispatches it; without, in the worker.
      .def(
          "get",
          [](const std::shared_ptr<smpy::Port> &port, std::uint64_t token, std::string disk_id,
             smpy::LoopContext *context) {
            unlocked([&] { smpy::get(context, port, token, std::move(disk_id)); });
          },
          py::arg("token"), py::arg("disk_id"), py::arg("context") = py::none())
      .def(
          "get_from_share",
          [](const std::shared_ptr<smpy::Port> &port, std::uint64_t token, std::string share_id,
             smpy::LoopContext *context) {
            unlocked([&] { smpy::get_from_share(context, port, token, std::move(share_id)); });
          },
          py::arg("token"), py::arg("share_id"), py::arg("context") = py::none())
      .def(
          "get_all",
          [](const std::shared_ptr<smpy::Port> &port, std::uint64_t token, smpy::LoopContext *context) {
            unlocked([&] { smpy::get_all(context, port, token); });
          },
          py::arg("token"), py::arg("context") = py::none())
      .def(
          "setup",
          [](const std::shared_ptr<smpy::Port> &port, std::uint64_t token, std::string disk_id,
             std::string app_id, std::string user_id, bool provider, smpy::LoopContext *context) {
            return unlocked([&] {
              return smpy::setup(context, port, token, std::move(disk_id), std::move(app_id),
                                 std::move(user_id), provider);
            });
          },
          py::arg("token"), py::arg("disk_id"), py::arg("app_id"), py::arg("user_id"), py::arg("provider"),
          py::arg("context") = py::none())
      .def(
          "release",
          [](const std::shared_ptr<smpy::Port> &port, std::uint64_t token, std::string disk_id,
             std::string app_id, std::string user_id, smpy::LoopContext *context) {
            return unlocked([&] {
              return smpy::release(context, port, token, std::move(disk_id), std::move(app_id),
                                   std::move(user_id));
            });
          },
          py::arg("token"), py::arg("disk_id"), py::arg("app_id"), py::arg("user_id"),
          py::arg("context") = py::none())
      .def("subscribe",
           [](const std::shared_ptr<smpy::Port> &port, std::uint64_t token, smpy::Target target,
              const std::string &id, int kind) {
             if (kind < STORAGE_EVENT_ANY || kind > STORAGE_EVENT_READ_WRITE_FAILURE) {
               throw py::value_error("not a kind of change: " + std::to_string(kind));
             }
             return std::make_unique<Subscription>(unlocked(
                 [&] { return smpy::subscribe(port, token, target, id, static_cast<storage::Event>(kind)); }));
           })
      .def("subscribe_removed_old", [](const std::shared_ptr<smpy::Port> &port, std::uint64_t token, bool oldest) {
        const auto kind = oldest ? storage::RemoveOld::remove_oldest : storage::RemoveOld::remove_old;
        return std::make_unique<Subscription>(
            unlocked([&] { return smpy::subscribe_removed_old(port, token, kind); }));
      });

  // The kinds of change, by name, for the package's enumeration.
  py::dict kinds;
  kinds["ANY"] = static_cast<int>(STORAGE_EVENT_ANY);
  kinds["DISRUPTION"] = static_cast<int>(STORAGE_EVENT_DISRUPTION);
  kinds["AVAILABLE"] = static_cast<int>(STORAGE_EVENT_AVAILABLE);
  kinds["FULL"] = static_cast<int>(STORAGE_EVENT_FULL);
  kinds["LOCKED"] = static_cast<int>(STORAGE_EVENT_LOCKED);
  kinds["REMOVED"] = static_cast<int>(STORAGE_EVENT_REMOVED);
  kinds["EXITING"] = static_cast<int>(STORAGE_EVENT_EXITING);
  kinds["READ_ONLY"] = static_cast<int>(STORAGE_EVENT_READ_ONLY);
  kinds["READ_WRITE_FAILURE"] = static_cast<int>(STORAGE_EVENT_READ_WRITE_FAILURE);
  m.attr("KINDS") = kinds;
}
