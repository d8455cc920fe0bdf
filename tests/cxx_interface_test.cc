// SPDX-License-Identifier: LGPL-2.1-or-later
// The C++ interface (storage_manager.hpp) against the simulator and the
// event bus: its values equal the C interface's, its errors carry the
// GError's domain and code, every non-blocking kind completes once and
// leaves nothing to free, callables are destroyed when their call ends
// however it ends, and subscriptions end with their object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <storage_manager.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bus_test.hh"
#include "context_thread.hh"
#include "glib_ptr.hh"
#include "record_ptr.hh"
#include "test_env.hh"

namespace {

using ::testing::HasSubstr;

using glib::GPtr;
using glib::take;

// Tells whether a callable still exists: the callable holds a copy of
// `token`, and `watch` expires when the last copy is destroyed.
struct LifeProbe {
  test::Notifier gone;
  std::shared_ptr<int> token{new int(0), [this](int *p) {
                               delete p;
                               gone.notify();
                             }};
  std::weak_ptr<int> watch = token;
  // The copy for the callable; the probe keeps none itself.
  std::shared_ptr<int> give() { return std::move(token); }
  bool destroyed() const { return watch.expired(); }
  // For a callable that another thread may still be letting go of.
  bool wait_destroyed() {
    return gone.wait_until([this] { return destroyed(); });
  }
};

// What a non-blocking callable saw, and how often it ran.
struct Seen {
  int calls = 0;
  bool ok = false;
  std::string value;  // disk ids joined with ',', or the setup answer
  std::optional<storage::Error> error;
};

void describe(const storage::Info &info, std::string &out) { out = info.disk_id; }
void describe(const std::vector<storage::Info> &all, std::string &out) {
  for (const storage::Info &info : all) out += (out.empty() ? "" : ",") + info.disk_id;
}
void describe(const std::string &text, std::string &out) { out = text; }

// A callable for a request of value T that records into `seen`.
template <typename T>
auto recorder(Seen &seen, std::shared_ptr<int> token) {
  return [&seen, token](storage::Result<T> result) {
    ++seen.calls;
    seen.ok = result.ok();
    if (!result.ok()) {
      seen.error = result.error();
    } else if constexpr (!std::is_void_v<T>) {
      describe(result.value(), seen.value);
    }
  };
}

void expect_same_error(const storage::Error &got, const GError *expected) {
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(got.domain(), expected->domain) << got.what();
  EXPECT_EQ(got.code(), expected->code) << got.what();
  EXPECT_STREQ(got.what(), expected->message);
}

class CxxTest : public test::BusTest {
 protected:
  void SetUp() override {
    test::BusTest::SetUp();
    library_.emplace();
  }
  void TearDown() override {
    subscriptions_.clear();
    library_.reset();
    test::BusTest::TearDown();
  }

  static bool wait_for(const std::function<bool()> &done) {
    return test::wait_until(done, 5000, g_main_context_default());
  }

  // A request made after the others completes: the replies sent before it
  // came in before its own, on the same connection.
  void settle_requests() {
    Seen fence;
    storage::get_async("usb-1", recorder<storage::Info>(fence, nullptr));
    ASSERT_TRUE(wait_for([&] { return fence.calls == 1; }));
  }

  std::optional<storage::Library> library_;
  std::vector<storage::Subscription> subscriptions_;
};

// ---------------------------------------------------------------------------
// Blocking calls

TEST_F(CxxTest, BlockingValuesEqualTheCInterfaces) {
  for (const char *disk_id : {"usb-1", "sata-1", "nas-1"}) {
    test::Record record = take(storage_get(disk_id, nullptr));
    ASSERT_TRUE(record) << disk_id;
    EXPECT_EQ(storage::get(disk_id), storage::Info::from(*record)) << disk_id;
  }
  test::Record shared = take(storage_get_from_share("share-1", nullptr));
  ASSERT_TRUE(shared);
  EXPECT_EQ(storage::get_from_share("share-1"), storage::Info::from(*shared));

  test::Array all = take(storage_get_all(nullptr));
  ASSERT_TRUE(all);
  std::vector<storage::Info> expected;
  for (storage_info_t **slot = all.get(); *slot; ++slot) expected.push_back(storage::Info::from(**slot));
  EXPECT_EQ(storage::get_all(), expected);
  EXPECT_EQ(expected.size(), 3u);

  EXPECT_NO_THROW(storage::release("usb-1", "app", "user"));
}

TEST_F(CxxTest, InfoTurnsNullStringsIntoEmptyOnesAndAnyTruthIntoTrue) {
  test::Record record = take(storage_info_create("disk", nullptr, nullptr, nullptr, 7, 2, FALSE,
                                                 FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE,
                                                 TRUE));
  const storage::Info info = storage::Info::from(*record);
  EXPECT_EQ(info.friendly_name, "");
  EXPECT_EQ(info.mount_point, "");
  EXPECT_EQ(info.status, "");
  EXPECT_EQ(info.disk_type, 7);
  EXPECT_TRUE(info.disruption);
  EXPECT_TRUE(info.read_write_failure);
  storage::Info other = info;
  EXPECT_EQ(other, info);
  other.read_write_failure = false;
  EXPECT_NE(other, info);
}

// Each case makes the same failing call through both interfaces; the C++
// one throws the C one's error.
struct BlockingErrorCase {
  const char *name;
  const char *fault;  // method to fail next, or nullptr
  std::function<void()> cxx;
  std::function<GError *()> c;  // nullptr: a library error made by the C++ layer
  const char *remote_name;
};

TEST_F(CxxTest, BlockingErrorsAreExceptionsWithTheCErrorsDomainAndCode) {
  auto c_error = [](auto call) {
    return [call]() {
      GError *error = nullptr;
      call(&error);
      return error;
    };
  };
  const BlockingErrorCase cases[] = {
      {"unknown disk", nullptr, [] { storage::get("no-such-disk"); },
       c_error([](GError **e) { storage_info_dispose(storage_get("no-such-disk", e)); }),
       "com.vemo.Storage.Error.NotFound"},
      {"service error on get_all", "GetAllStoragesInfo", [] { storage::get_all(); },
       c_error([](GError **e) { storage_info_dispose_array(storage_get_all(e)); }),
       "com.vemo.Storage.Error.Busy"},
      {"service error on release", "ReleaseStorage", [] { storage::release("usb-1", "a", "u"); },
       c_error([](GError **e) { storage_release("usb-1", "a", "u", e); }),
       "com.vemo.Storage.Error.Busy"},
      {"not UTF-8", nullptr, [] { storage::get_from_share("share\xff"); },
       c_error([](GError **e) { storage_info_dispose(storage_get_from_share("share\xff", e)); }),
       ""},
      {"a NUL inside", nullptr, [] { storage::get(std::string("usb-1\0x", 7)); }, nullptr, ""},
  };
  for (const BlockingErrorCase &c : cases) {
    SCOPED_TRACE(c.name);
    GError *expected = nullptr;
    if (c.c) {
      if (c.fault) test::sim_fail_next(c.fault);
      expected = c.c();
    }
    if (c.fault) test::sim_fail_next(c.fault);
    try {
      c.cxx();
      ADD_FAILURE() << "no exception";
    } catch (const storage::Error &error) {
      if (expected) {
        expect_same_error(error, expected);
      } else {
        EXPECT_TRUE(error.matches(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED)) << error.what();
      }
      EXPECT_EQ(error.remote_name(), c.remote_name);
    }
    g_clear_error(&expected);
  }
}

TEST(CxxErrorTest, AMessageThatOnlyLooksLikeAServiceErrorKeepsNoRemoteName) {
  // "GDBus.Error:" with no name after it: GIO finds no remote name.
  GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "GDBus.Error:no name here");
  const storage::Error converted = storage::Error::from_gerror(error);
  g_error_free(error);
  EXPECT_EQ(converted.remote_name(), "");
  EXPECT_STREQ(converted.what(), "GDBus.Error:no name here");
}

TEST_F(CxxTest, CallsWithoutAStartedLibraryThrow) {
  library_.reset();
  auto expect_library_error = [](const std::function<void()> &call) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const storage::Error &error) {
      EXPECT_TRUE(error.matches(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED)) << error.what();
      EXPECT_THAT(error.what(), HasSubstr("not started"));
    }
  };
  LifeProbe probe;
  Seen seen;
  expect_library_error([] { storage::get("usb-1"); });
  expect_library_error([] { storage::get_all(); });
  expect_library_error([&] { storage::get_async("usb-1", recorder<storage::Info>(seen, probe.give())); });
  expect_library_error([] { storage::notify_read_write_error("usb-1"); });
  EXPECT_TRUE(probe.destroyed());
  EXPECT_EQ(seen.calls, 0);
}

// ---------------------------------------------------------------------------
// Non-blocking calls

struct AsyncCase {
  const char *name;
  const char *method;  // the service method, failed for the error case
  std::function<void(Seen &, std::shared_ptr<int>)> request;
  const char *value;  // on success
};

const AsyncCase kAsyncCases[] = {
    {"get", "GetStorageInfo",
     [](Seen &s, std::shared_ptr<int> t) { storage::get_async("sata-1", recorder<storage::Info>(s, t)); },
     "sata-1"},
    {"get_from_share", "GetStorageInfoShareId",
     [](Seen &s, std::shared_ptr<int> t) {
       storage::get_from_share_async("share-1", recorder<storage::Info>(s, t));
     },
     "nas-1"},
    {"get_all", "GetAllStoragesInfo",
     [](Seen &s, std::shared_ptr<int> t) {
       storage::get_all_async(recorder<std::vector<storage::Info>>(s, t));
     },
     "usb-1,sata-1,nas-1"},
    {"setup", "SetupStorage",
     [](Seen &s, std::shared_ptr<int> t) {
       storage::setup_async("usb-1", "app", "user", recorder<std::string>(s, t));
     },
     "user:usb-1"},
    {"setup_provider", "SetupStorage",
     [](Seen &s, std::shared_ptr<int> t) {
       storage::setup_provider_async("usb-1", "app", "user", recorder<std::string>(s, t));
     },
     "provider:usb-1"},
    {"release", "ReleaseStorage",
     [](Seen &s, std::shared_ptr<int> t) {
       storage::release_async("usb-1", "app", "user", recorder<void>(s, t));
     },
     ""},
};

// Under ASan this is also the proof that nothing is freed twice or left:
// the query kinds borrow their GError and the setup and release kinds own
// theirs, and the caller frees neither.
TEST_F(CxxTest, EveryNonBlockingKindCompletesOnceAndIsDestroyedAfter) {
  for (const AsyncCase &c : kAsyncCases) {
    for (const bool failing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (failing ? " failing" : " succeeding"));
      if (failing) test::sim_fail_next(c.method);
      LifeProbe probe;
      Seen seen;
      c.request(seen, probe.give());
      EXPECT_FALSE(probe.destroyed());
      ASSERT_TRUE(wait_for([&] { return seen.calls > 0; }));
      EXPECT_TRUE(probe.destroyed());
      settle_requests();
      EXPECT_EQ(seen.calls, 1);
      EXPECT_EQ(seen.ok, !failing);
      if (failing) {
        ASSERT_TRUE(seen.error);
        EXPECT_EQ(seen.error->remote_name(), "com.vemo.Storage.Error.Busy");
        EXPECT_EQ(seen.error->domain(), G_IO_ERROR);
        EXPECT_EQ(seen.error->code(), G_IO_ERROR_DBUS_ERROR);
        EXPECT_STREQ(seen.error->what(), "GDBus.Error:com.vemo.Storage.Error.Busy: try later");
      } else {
        EXPECT_EQ(seen.value, c.value);
      }
    }
  }
}

TEST_F(CxxTest, AsyncRecordEqualsTheBlockingOne) {
  std::optional<storage::Info> got;
  storage::get_async("nas-1", [&](storage::Result<storage::Info> r) { got = std::move(r).value(); });
  ASSERT_TRUE(wait_for([&] { return got.has_value(); }));
  EXPECT_EQ(*got, storage::get("nas-1"));
}

// Cancellation: with a Cancellable of the layer or the caller's own
// GCancellable; before the request or while it is pending. The callable is
// destroyed by the cancel itself and never called.
TEST_F(CxxTest, CancelledRequestsDestroyTheirCallableUncalled) {
  struct Case {
    const char *name;
    bool callers_own;
    bool before;
    bool release;
  };
  const Case cases[] = {
      {"setup, Cancellable, pending", false, false, false},
      {"setup, caller's GCancellable, pending", true, false, false},
      {"release, Cancellable, before", false, true, true},
      {"release, caller's GCancellable, pending", true, false, true},
      {"setup, caller's GCancellable, before", true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GPtr<GCancellable> own = take(g_cancellable_new());
    std::optional<storage::Cancellable> cancellable;
    if (c.callers_own) {
      cancellable.emplace(own.get());
    } else {
      cancellable.emplace();
    }
    auto cancel = [&] {
      if (c.callers_own) {
        g_cancellable_cancel(own.get());
      } else {
        cancellable->cancel();
      }
    };
    LifeProbe probe;
    Seen seen;
    if (c.before) cancel();
    if (c.release) {
      storage::release_async("usb-1", "app", "user", recorder<void>(seen, probe.give()), *cancellable);
    } else {
      storage::setup_async("usb-1", "app", "user", recorder<std::string>(seen, probe.give()),
                           *cancellable);
    }
    if (!c.before) {
      EXPECT_FALSE(probe.destroyed());
      cancel();
    }
    EXPECT_TRUE(probe.destroyed());
    EXPECT_TRUE(cancellable->is_cancelled());
    settle_requests();
    EXPECT_EQ(seen.calls, 0);
  }
}

// Cancellations in another thread race the completions in this one, with
// most requests still waiting for a slot in the window: each callable is
// called at most once and destroyed once, whoever ends its call, and the
// requests nobody cancels all complete.
TEST_F(CxxTest, CancellationsFromAnotherThreadRaceCompletions) {
  constexpr int kRequests = 200;
  std::vector<storage::Cancellable> cancellables(kRequests);
  std::vector<LifeProbe> probes(kRequests);
  std::vector<int> calls(kRequests, 0);  // written by this thread only
  for (int i = 0; i < kRequests; ++i) {
    storage::setup_async(
        "usb-1", "app", "user",
        [&calls, i, token = probes[i].give()](storage::Result<std::string> r) {
          ++calls[i];
          EXPECT_EQ(r.value(), "user:usb-1");
        },
        cancellables[i]);
  }
  std::thread canceller([&] {
    for (int i = kRequests - 1; i > 0; i -= 2) cancellables[i].cancel();  // the odd ones
  });
  const bool all_destroyed = wait_for([&] {
    for (const LifeProbe &probe : probes) {
      if (!probe.destroyed()) return false;
    }
    return true;
  });
  canceller.join();
  EXPECT_TRUE(all_destroyed);
  settle_requests();
  for (int i = 0; i < kRequests; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(calls[i], 1) << "request " << i;
    } else {
      EXPECT_LE(calls[i], 1) << "request " << i;
    }
  }
}

TEST_F(CxxTest, ACallableMayCancelItsOwnRequestAndCancellingAfterwardsChangesNothing) {
  storage::Cancellable cancellable;
  LifeProbe probe;
  int calls = 0;
  storage::setup_async(
      "usb-1", "app", "user",
      [&calls, &cancellable, token = probe.give()](storage::Result<std::string> r) {
        ++calls;
        EXPECT_EQ(r.value(), "user:usb-1");
        cancellable.cancel();
      },
      cancellable);
  ASSERT_TRUE(wait_for([&] { return calls > 0; }));
  settle_requests();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(probe.destroyed());

  // A completed request is not touched by a later cancel.
  storage::Cancellable later;
  Seen seen;
  storage::release_async("usb-1", "app", "user", recorder<void>(seen, nullptr), later);
  ASSERT_TRUE(wait_for([&] { return seen.calls == 1; }));
  later.cancel();
  settle_requests();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.ok);
}

// The last stop drops pending calls without callbacks; the layer destroys
// their callables, whether the stop came from a storage::Library or from
// the C interface.
TEST_F(CxxTest, CallsDroppedByTheLastStopDestroyTheirCallables) {
  for (const bool stopped_in_c : {false, true}) {
    SCOPED_TRACE(stopped_in_c ? "last stop through the C interface" : "last stop by storage::Library");
    if (stopped_in_c) {
      ASSERT_TRUE(init_lib_storage_manager());
    }
    LifeProbe get_probe, setup_probe;
    Seen get_seen, setup_seen;
    storage::Cancellable cancellable;
    storage::get_async("usb-1", recorder<storage::Info>(get_seen, get_probe.give()));
    storage::setup_async("usb-1", "app", "user", recorder<std::string>(setup_seen, setup_probe.give()),
                         cancellable);
    library_.reset();
    if (stopped_in_c) {
      EXPECT_FALSE(get_probe.destroyed());  // the C start still holds
      ASSERT_TRUE(uninit_lib_storage_manager());
    }
    library_.emplace();
    EXPECT_TRUE(get_probe.destroyed());
    EXPECT_TRUE(setup_probe.destroyed());
    cancellable.cancel();  // its handler must find nothing
    settle_requests();
    EXPECT_EQ(get_seen.calls, 0);
    EXPECT_EQ(setup_seen.calls, 0);
  }
}

TEST_F(CxxTest, RefusedRequestsThrowAndSendNothing) {
  struct Case {
    const char *name;
    std::function<void(Seen &, std::shared_ptr<int>)> request;
  };
  const Case cases[] = {
      {"get, not UTF-8",
       [](Seen &s, std::shared_ptr<int> t) { storage::get_async("\xc3(", recorder<storage::Info>(s, t)); }},
      {"setup, NUL inside",
       [](Seen &s, std::shared_ptr<int> t) {
         storage::setup_async("usb-1", std::string("a\0b", 3), "user", recorder<std::string>(s, t));
       }},
      {"release, not UTF-8",
       [](Seen &s, std::shared_ptr<int> t) {
         storage::release_async("usb-1", "app", "\xff", recorder<void>(s, t));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LifeProbe probe;
    Seen seen;
    try {
      c.request(seen, probe.give());
      ADD_FAILURE() << "no exception";
    } catch (const storage::Error &error) {
      EXPECT_TRUE(error.matches(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED)) << error.what();
    }
    EXPECT_TRUE(probe.destroyed());
  }
  settle_requests();
  EXPECT_EQ(test::sim_take_call_log().size(), 1u);  // only the settling request
}

using CxxDeathTest = CxxTest;

TEST_F(CxxDeathTest, AnExceptionLeavingACallableEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        bool called = false;
        storage::get_async("usb-1", [&](storage::Result<storage::Info>) {
          called = true;
          throw std::runtime_error("thrown by a callable");
        });
        wait_for([&] { return called; });
      },
      "thrown by a callable");
}

// ---------------------------------------------------------------------------
// Subscriptions

// What one subscription's callable heard, shared with the test thread.
struct Heard {
  std::mutex mutex;
  std::vector<storage::Info> infos;
  test::Notifier notifier;

  void add(const storage::Info &info) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      infos.push_back(info);
    }
    notifier.notify();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return infos.size();
  }
  bool wait_count(size_t n) {
    return notifier.wait_until([&] { return count() == n; });
  }
};

// The two kinds of subscription delivered in a context.
struct ContextCase {
  const char *name;
  bool removed_old;
};
constexpr ContextCase kContextCases[] = {{"status", false}, {"removed-old", true}};

class CxxSubscriptionTest : public CxxTest {
 protected:
  void SetUp() override {
    CxxTest::SetUp();
    if (!test::have_taloqd()) GTEST_SKIP() << "built without taloqd";
    // The marker: events are dispatched in order, so once it heard its
    // event, every event before was dispatched too.
    subscriptions_.push_back(storage::subscribe("sata-1", storage::Event::any,
                                                [this](const storage::Info &) {
                                                  ++marker_;
                                                  marker_notifier_.notify();
                                                }));
  }

  void change(const char *disk_id) {
    status_ = status_ == "busy" ? "mounted" : "busy";
    test::sim_ok("ChangeStorage",
        g_variant_new_parsed("(%s, {'DiskStatus': <%s>})", disk_id, status_.c_str()));
  }

  // An event for a subscription that subscribe_in() made.
  void publish_for(const ContextCase &c) {
    if (c.removed_old) {
      test::sim_ok("PublishRemoveOld", g_variant_new_parsed("('DiskRemoveOld', {'DiskID': <'usb-1'>})"));
    } else {
      change("usb-1");
    }
  }

  void settle_events() {
    const int before = marker_;
    change("sata-1");
    ASSERT_TRUE(marker_notifier_.wait_until([&] { return marker_ > before; }));
  }

  std::atomic<int> marker_{0};
  test::Notifier marker_notifier_;
  std::string status_ = "mounted";
};

TEST_F(CxxSubscriptionTest, ASubscriptionEndsWithItsScope) {
  Heard heard;
  LifeProbe probe;
  {
    storage::Subscription subscription = storage::subscribe(
        "usb-1", storage::Event::any,
        [&heard, token = probe.give()](const storage::Info &info) { heard.add(info); });
    EXPECT_TRUE(subscription);
    EXPECT_NE(subscription.id(), 0u);
    change("usb-1");
    ASSERT_TRUE(heard.wait_count(1));
  }
  EXPECT_TRUE(probe.destroyed());
  change("usb-1");
  settle_events();
  EXPECT_EQ(heard.count(), 1u);
  // A copy kept after the callable returned.
  EXPECT_EQ(heard.infos[0].disk_id, "usb-1");
  EXPECT_EQ(heard.infos[0].status, "busy");
}

TEST_F(CxxSubscriptionTest, MovingHandsTheSubscriptionOverAndAssigningEndsTheOldOne) {
  Heard first, second;
  LifeProbe first_probe, second_probe;
  storage::Subscription a = storage::subscribe(
      "usb-1", storage::Event::any,
      [&first, token = first_probe.give()](const storage::Info &info) { first.add(info); });
  storage::Subscription b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(a.id(), 0u);
  a.reset();  // holds nothing: does nothing
  change("usb-1");
  settle_events();
  EXPECT_EQ(first.count(), 1u);  // once: one subscription, moved

  b = storage::subscribe("usb-1", storage::Event::any,
                         [&second, token = second_probe.give()](const storage::Info &info) {
                           second.add(info);
                         });
  EXPECT_TRUE(first_probe.destroyed());
  change("usb-1");
  settle_events();
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 1u);
  b.reset();
  EXPECT_TRUE(second_probe.destroyed());
  EXPECT_FALSE(b);
}

// A one-shot subscriber: the callable ends its own subscription, then
// still uses what it captured, which must live until it returns.
TEST_F(CxxSubscriptionTest, ACallableMayEndItsOwnSubscription) {
  struct OneShot {
    std::mutex mutex;
    storage::Subscription subscription;
    int calls = 0;
    std::string last;
  } shot;
  LifeProbe probe;
  // Subscribed without the mutex (the callable takes it under the event
  // lock), then moved in; usb-1 changes only later.
  storage::Subscription subscription = storage::subscribe(
      "usb-1", storage::Event::any,
      [&shot, token = probe.give(), label = std::string("one-shot")](const storage::Info &info) {
        std::lock_guard<std::mutex> lock(shot.mutex);
        ++shot.calls;
        shot.subscription.reset();
        shot.last = label + " " + info.disk_id;  // after the reset: still alive
      });
  {
    std::lock_guard<std::mutex> lock(shot.mutex);
    shot.subscription = std::move(subscription);
  }
  change("usb-1");
  change("usb-1");
  settle_events();
  std::lock_guard<std::mutex> lock(shot.mutex);
  EXPECT_EQ(shot.calls, 1);
  EXPECT_EQ(shot.last, "one-shot usb-1");
  EXPECT_FALSE(shot.subscription);
  EXPECT_TRUE(probe.destroyed());
}

TEST_F(CxxSubscriptionTest, EventsWithoutStringKeysGiveEmptyStrings) {
  Heard heard;
  // Ends before `heard` goes.
  storage::Subscription subscription = storage::subscribe_share(
      "share-9", storage::Event::any, [&heard](const storage::Info &info) { heard.add(info); });
  test::sim_ok("PublishRaw", g_variant_new_parsed(
                        "({'Category': <'Storage'>, 'EventName': <'StorageStatus'>, "
                        "'DiskID': <'bare'>, 'DiskBoundShareId': <'share-9'>, 'DiskType': <4>, "
                        "'DiskFull': <'YES'>},)"));
  ASSERT_TRUE(heard.wait_count(1));
  const storage::Info &info = heard.infos[0];
  EXPECT_EQ(info.disk_id, "bare");
  EXPECT_EQ(info.friendly_name, "");
  EXPECT_EQ(info.mount_point, "");
  EXPECT_EQ(info.status, "");
  EXPECT_EQ(info.disk_type, 4);
  EXPECT_TRUE(info.full);
  EXPECT_FALSE(info.available);
}

// A removed disk's record is freed as its pass ends, and the next pass's
// record may take its place: the callables of each pass still see its own.
TEST_F(CxxSubscriptionTest, EachPassGivesItsOwnValueWhereAFreedRecordLay) {
  Heard heard;
  std::vector<storage::Subscription> subscriptions;  // end before `heard` goes
  for (int i = 0; i < 2; ++i) {
    subscriptions.push_back(storage::subscribe(
        "reused", storage::Event::any, [&heard](const storage::Info &info) { heard.add(info); }));
  }
  const std::vector<std::string> names = {"name-a", "name-b", "name-c", "name-d"};
  for (const std::string &name : names) {
    test::sim_ok("PublishRaw",
                 g_variant_new_parsed("({'Category': <'Storage'>, 'EventName': <'StorageStatus'>, "
                                      "'DiskID': <'reused'>, 'FriendlyName': <%s>, "
                                      "'DiskRemoved': <'yes'>},)",
                                      name.c_str()));
  }
  // Two passes an event, each calling both callables.
  ASSERT_TRUE(heard.wait_count(names.size() * 4));
  std::lock_guard<std::mutex> lock(heard.mutex);
  for (size_t i = 0; i < heard.infos.size(); ++i) {
    EXPECT_EQ(heard.infos[i].friendly_name, names[i / 4]) << "call " << i;
  }
}

TEST_F(CxxSubscriptionTest, RemovedOldEventsArriveAsValuesThatOutliveTheCallable) {
  std::mutex mutex;
  std::vector<storage::RemovedOldEvent> kept;
  test::Notifier arrived;
  LifeProbe probe;
  {
    storage::Subscription subscription = storage::subscribe_removed_old(
        storage::RemoveOld::remove_old,
        [&, token = probe.give()](const storage::RemovedOldEvent &event) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            kept.push_back(event);
          }
          arrived.notify();
        });
    test::sim_ok("PublishRemoveOld",
        g_variant_new_parsed("('DiskRemoveOldest', {'DiskID': <'sata-1'>})"));  // not this kind
    test::sim_ok("PublishRemoveOld",
        g_variant_new_parsed("('DiskRemoveOld', {'DiskID': <'usb-1'>, 'Count': <3>})"));
    ASSERT_TRUE(arrived.wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !kept.empty();
    }));
  }
  // The callable may still be returning in the dispatch thread, which lets
  // go of it then.
  EXPECT_TRUE(probe.wait_destroyed());
  test::sim_ok("PublishRemoveOld", g_variant_new_parsed("('DiskRemoveOld', @a{sv} {})"));
  settle_events();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(kept.size(), 1u);
  const storage::RemovedOldEvent &event = kept[0];
  EXPECT_EQ(event.kind(), storage::RemoveOld::remove_old);
  EXPECT_EQ(event.value("DiskID"), std::optional<std::string>("usb-1"));
  EXPECT_EQ(event.value("Count"), std::optional<std::string>("3"));
  EXPECT_EQ(event.int_value("Count"), std::optional<std::int32_t>(3));
  EXPECT_EQ(event.value("Missing"), std::nullopt);
  EXPECT_NE(event.get(), nullptr);
}

using test::ContextThread;

// What a callable delivered in a context saw: values, and whether each
// call ran in the context's thread.
struct InContext {
  std::mutex mutex;
  std::vector<std::string> seen;
  bool all_in_context = true;
  test::Notifier notifier;

  void add(const ContextThread &context, std::string value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(std::move(value));
      all_in_context = all_in_context && context.in_it();
    }
    notifier.notify();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

TEST_F(CxxSubscriptionTest, InAContextCallsComeThereInTheOrderOfTheEvents) {
  ContextThread context;
  InContext heard;
  storage::Subscription subscription = storage::subscribe(
      "usb-1", storage::Event::any,
      [&](const storage::Info &info) { heard.add(context, info.status); },
      storage::in_context(context.get()));
  const std::vector<std::string> statuses = {"a", "b", "c", "d", "e", "f"};
  for (const std::string &status : statuses) {
    test::sim_ok("ChangeStorage",
                 g_variant_new_parsed("('usb-1', {'DiskStatus': <%s>})", status.c_str()));
  }
  ASSERT_TRUE(heard.notifier.wait_until([&] { return heard.count() == statuses.size(); }));
  std::lock_guard<std::mutex> lock(heard.mutex);
  EXPECT_EQ(heard.seen, statuses);
  EXPECT_TRUE(heard.all_in_context);
}

// A subscription of the case's kind, to "usb-1"'s status or to removed-old
// events, delivered in `context`; its callable hands `call` the disk id.
template <typename F>
storage::Subscription subscribe_in(const ContextCase &c, GMainContext *context, F call) {
  if (c.removed_old) {
    return storage::subscribe_removed_old(
        storage::RemoveOld::remove_old,
        [call = std::move(call)](const storage::RemovedOldEvent &event) mutable {
          call(event.value("DiskID").value_or(""));
        },
        storage::in_context(context));
  }
  return storage::subscribe(
      "usb-1", storage::Event::any,
      [call = std::move(call)](const storage::Info &info) mutable { call(info.disk_id); },
      storage::in_context(context));
}

// Events queued for the context while its thread is busy are never
// delivered once the Subscription ended; the callable is destroyed.
TEST_F(CxxSubscriptionTest, InAContextNothingIsCalledAfterTheSubscriptionEnded) {
  for (const ContextCase &c : kContextCases) {
    SCOPED_TRACE(c.name);
    ContextThread context;
    InContext heard;
    LifeProbe probe;
    storage::Subscription subscription = subscribe_in(
        c, context.get(),
        [&, token = probe.give()](const std::string &disk_id) { heard.add(context, disk_id); });
    context.hold();
    for (int i = 0; i < 3; ++i) publish_for(c);
    settle_events();  // the three were dispatched, and wait for the context
    subscription.reset();
    EXPECT_TRUE(probe.destroyed());
    context.release();
    // A call of the context made after the release runs after what was
    // queued before it.
    context.hold();
    context.release();
    EXPECT_EQ(heard.count(), 0u);
  }
}

// Ended from another thread while its callable runs in the context, the
// subscription's reset() waits for that call and returns with the callable
// destroyed: no code of the subscriber's runs after it, so a shared object
// may be unloaded then. The rounds give a race detector chances to see
// the ender's last use of the queue and the context thread's end of it in
// either order.
TEST_F(CxxSubscriptionTest, InAContextAnEndFromAnotherThreadReturnsWithTheCallableDestroyed) {
  constexpr int kRounds = 10;
  for (const ContextCase &c : kContextCases) {
    ContextThread context;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      struct Gate {
        std::atomic<bool> in_call{false}, go{false};
        test::Notifier notifier;
        void pass() {
          in_call = true;
          notifier.notify();
          notifier.wait_until([this] { return go.load(); });
        }
      } gate;
      LifeProbe probe;
      storage::Subscription subscription = subscribe_in(
          c, context.get(), [&gate, token = probe.give()](const std::string &) { gate.pass(); });
      publish_for(c);
      ASSERT_TRUE(gate.notifier.wait_until([&] { return gate.in_call.load(); }));
      bool destroyed_on_return = false;  // checked once the thread is joined
      std::thread ender([&] {
        subscription.reset();
        destroyed_on_return = probe.destroyed();
      });
      gate.go = true;
      gate.notifier.notify();
      ender.join();
      EXPECT_TRUE(destroyed_on_return);
    }
  }
}

// Ending its own subscription from its call in the context: the rest of
// the queue is dropped, and what the callable captured lives until it
// returns. It may also subscribe there, which a status callable in the
// event bus's thread may not.
TEST_F(CxxSubscriptionTest, InAContextACallableMayEndItsSubscriptionAndSubscribe) {
  ContextThread context;
  struct State {
    std::mutex mutex;
    storage::Subscription own, made;
    int calls = 0;
    std::string last;
    test::Notifier notifier;
  } state;
  LifeProbe probe;
  storage::Subscription subscription = storage::subscribe(
      "usb-1", storage::Event::any,
      [&state, token = probe.give(), label = std::string("ended")](const storage::Info &info) {
        {
          std::lock_guard<std::mutex> lock(state.mutex);
          ++state.calls;
          state.own.reset();
          state.made = storage::subscribe("sata-1", storage::Event::any, [](const storage::Info &) {});
          state.last = label + " " + info.disk_id;  // after the reset: still alive
        }
        state.notifier.notify();  // not under state.mutex, which its waiter takes
      },
      storage::in_context(context.get()));
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.own = std::move(subscription);
  }
  context.hold();
  change("usb-1");
  change("usb-1");
  settle_events();
  context.release();
  ASSERT_TRUE(state.notifier.wait_until([&] {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.calls > 0;
  }));
  context.hold();  // after the call that ended it returned
  context.release();
  EXPECT_TRUE(probe.destroyed());
  std::lock_guard<std::mutex> lock(state.mutex);
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.last, "ended usb-1");
  EXPECT_FALSE(state.own);
  EXPECT_TRUE(state.made);
  state.made.reset();
}

TEST_F(CxxSubscriptionTest, RefusedSubscriptionsThrowTheLibrarysError) {
  struct Case {
    const char *name;
    std::function<storage::Subscription(std::shared_ptr<int>)> subscribe;
  };
  const Case cases[] = {
      {"kind out of range",
       [](std::shared_ptr<int> t) {
         return storage::subscribe("usb-1", static_cast<storage::Event>(9),
                                   [t](const storage::Info &) {});
       }},
      {"negative kind",
       [](std::shared_ptr<int> t) {
         return storage::subscribe_share("share-1", static_cast<storage::Event>(-1),
                                         [t](const storage::Info &) {});
       }},
      {"identifier not UTF-8",
       [](std::shared_ptr<int> t) {
         return storage::subscribe("\xff", storage::Event::any, [t](const storage::Info &) {});
       }},
      {"removed-old kind out of range",
       [](std::shared_ptr<int> t) {
         return storage::subscribe_removed_old(static_cast<storage::RemoveOld>(2),
                                               [t](const storage::RemovedOldEvent &) {});
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LifeProbe probe;
    try {
      c.subscribe(probe.give());
      ADD_FAILURE() << "no exception";
    } catch (const storage::Error &error) {
      EXPECT_TRUE(error.matches(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED)) << error.what();
    }
    EXPECT_TRUE(probe.destroyed());
  }
}

}  // namespace
