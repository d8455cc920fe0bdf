// SPDX-License-Identifier: LGPL-2.1-or-later
// Faults that show only now and then: a completion dropped or doubled once
// in hundreds of requests, a status change not dispatched once in hundreds
// of changes, a status callback after its unsubscribe once in tens of
// cycles. Each table runs enough rounds, with no stop in between, that a
// fault of that rate shows in nearly every run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hh"
#include "gerror_matcher.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "lib_storage_manager_dbus_internal.h"
#include "library_test.hh"
#include "sm_window.hh"
#include "test_env.hh"

namespace {

using glib::GPtr;
using glib::take;

// ---------------------------------------------------------------------------
// Every non-blocking request completes exactly once, with the answer to
// its own request: answered, refused by the service, held by the service
// and then answered, or cancelled from another thread while held (then it
// never calls back).
// ---------------------------------------------------------------------------

// 2,000 requests of a case: a fault of 1 in 500 stays hidden in one case
// with a chance of 2%, in all three cases of a query kind with one of 10^-5.
// Under valgrind (SM_STRESS_ROUNDS) the tables look for leaks and invalid
// accesses on their paths, not for rare faults.
const int kRequests = test::stress_rounds(2000);

enum class Outcome { kAnswered, kError, kHeldThenReleased, kCancelledElsewhere };

// One request's user data, and what its callbacks saw.
struct Slot {
  std::string expected;       // the answer to this request, "" for an error
  std::atomic<int> calls{0};  // callbacks of this request
  std::atomic<bool> success{false};
  std::string answer;         // what the last callback received; test thread only
};

void note(Slot *slot, gboolean success, std::string answer) {
  slot->success = success;
  slot->answer = std::move(answer);
  ++slot->calls;
}

void on_get(gboolean success, storage_info_t *info, gpointer data, GError *) {
  note(static_cast<Slot *>(data), success, info ? info->disk_id : "");
}
void on_get_all(gboolean success, storage_info_t **infos, gpointer data, GError *) {
  std::string ids;
  for (storage_info_t **each = infos; each && *each; ++each) ids += std::string((*each)->disk_id) + ",";
  note(static_cast<Slot *>(data), success, ids);
}
void on_setup(gboolean success, const gchar *text, gpointer data, GError *error) {
  if (error) g_error_free(error);
  note(static_cast<Slot *>(data), success, text ? text : "");
}
void on_release(gboolean success, gpointer data, GError *error) {
  if (error) g_error_free(error);
  note(static_cast<Slot *>(data), success, success ? "released" : "");
}

struct KindCase {
  const char *name;
  const char *method;  // the service's method
  bool cancellable;    // the request takes a GCancellable
  // Makes request `i`, on `disk` (an unknown disk for the error outcome,
  // where the kind has an argument); returns the answer it expects.
  std::string (*request)(const std::string &disk, GCancellable *cancellable, Slot *slot);
};

// The disks that the requests go round, so that an answer to another
// request of the same case shows as a wrong answer.
const char *const kDisks[] = {"usb-1", "sata-1", "nas-1"};

const KindCase kKinds[] = {
    {"get", "GetStorageInfo", false,
     [](const std::string &disk, GCancellable *, Slot *slot) {
       EXPECT_TRUE(storage_get_async(disk.c_str(), on_get, slot));
       return disk;
     }},
    {"get_from_share", "GetStorageInfoShareId", false,
     [](const std::string &disk, GCancellable *, Slot *slot) {
       // Only nas-1 is bound to a share.
       const bool known = disk != "unknown";
       EXPECT_TRUE(storage_get_from_share_async(known ? "share-1" : "share-unknown", on_get, slot));
       return known ? std::string("nas-1") : std::string();
     }},
    {"get_all", "GetAllStoragesInfo", false,
     [](const std::string &disk, GCancellable *, Slot *slot) {
       // No argument to get wrong: the service is told to fail it instead.
       if (disk == "unknown") {
         test::sim_ok("FailNext", g_variant_new("(sss)", "GetAllStoragesInfo",
                                                "com.vemo.Storage.Error.Busy", "try later"));
       }
       EXPECT_TRUE(storage_get_all_async(on_get_all, slot));
       return disk == "unknown" ? std::string() : std::string("usb-1,sata-1,nas-1,");
     }},
    {"setup", "SetupStorage", true,
     [](const std::string &disk, GCancellable *cancellable, Slot *slot) {
       EXPECT_TRUE(storage_setup_async(disk.c_str(), "app", "user", on_setup, cancellable, slot));
       return "user:" + disk;
     }},
    {"setup_provider", "SetupStorage", true,
     [](const std::string &disk, GCancellable *cancellable, Slot *slot) {
       EXPECT_TRUE(
           storage_setup_provider_async(disk.c_str(), "app", "user", on_setup, cancellable, slot));
       return "provider:" + disk;
     }},
    {"release", "ReleaseStorage", true,
     [](const std::string &disk, GCancellable *cancellable, Slot *slot) {
       EXPECT_TRUE(storage_release_async(disk.c_str(), "app", "user", on_release, cancellable, slot));
       return std::string("released");
     }},
};

struct OnceCase {
  std::string name;
  const KindCase *kind;
  Outcome outcome;
};
void PrintTo(const OnceCase &c, std::ostream *out) { *out << c.name; }

std::vector<OnceCase> once_cases() {
  std::vector<OnceCase> cases;
  const std::pair<Outcome, const char *> outcomes[] = {
      {Outcome::kAnswered, "answered"},
      {Outcome::kError, "error"},
      {Outcome::kHeldThenReleased, "held_then_released"},
      {Outcome::kCancelledElsewhere, "cancelled_from_another_thread"},
  };
  for (const KindCase &kind : kKinds) {
    for (const auto &[outcome, outcome_name] : outcomes) {
      if (outcome == Outcome::kCancelledElsewhere && !kind.cancellable) continue;
      cases.push_back({std::string(kind.name) + "_" + outcome_name, &kind, outcome});
    }
  }
  return cases;
}

class ExactlyOnceTest : public test::LibraryTest, public ::testing::WithParamInterface<OnceCase> {
 protected:
  void TearDown() override {
    test::sim_ok("HoldReplies", g_variant_new("(sb)", GetParam().kind->method, FALSE));
    test::LibraryTest::TearDown();
  }

  // Until the service has logged `n` calls since the last take.
  bool service_saw(size_t n) {
    size_t seen = 0;
    return test::poll_until([&] {
      seen += test::sim_take_call_log().size();
      return seen >= n;
    }, 20000);
  }

  // Until every call has ended and none is filed: the registry, the window
  // and the wait queue are empty. The replies to cancelled calls free their
  // slots in GIO's thread and wake nothing here, so this polls. One more
  // request then goes through the same window: once its callback ran,
  // every reply before it was handled.
  void settle() {
    ASSERT_TRUE(test::poll_until(
        [] {
          return g_hash_table_size(dbus_async_callback_info) == 0 && sm::calls_in_flight() == 0 &&
                 sm::calls_waiting() == 0;
        },
        60000));
    Slot last;
    ASSERT_TRUE(storage_get_async("usb-1", on_get, &last));
    ASSERT_TRUE(test::wait_until([&] { return last.calls > 0; }, 10000, g_main_context_default()));
  }
};

TEST_P(ExactlyOnceTest, EveryRequestCompletesOnceWithItsOwnAnswer) {
  const OnceCase &c = GetParam();
  const bool error = c.outcome == Outcome::kError;
  const bool held = c.outcome == Outcome::kHeldThenReleased || c.outcome == Outcome::kCancelledElsewhere;
  const bool cancelled = c.outcome == Outcome::kCancelledElsewhere;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<GPtr<GCancellable>> cancellables;
  if (held) test::sim_ok("HoldReplies", g_variant_new("(sb)", c.kind->method, TRUE));
  test::sim_take_call_log();
  for (int i = 0; i < kRequests; ++i) {
    slots.push_back(std::make_unique<Slot>());
    cancellables.push_back(c.kind->cancellable ? take(g_cancellable_new()) : GPtr<GCancellable>());
    const std::string disk = error ? "unknown" : kDisks[i % 3];
    slots.back()->expected = c.kind->request(disk, cancellables.back().get(), slots.back().get());
    if (error) slots.back()->expected.clear();
    // The error of get_all is planted per call: each must have been used
    // before the next is planted.
    if (error && std::string(c.kind->name) == "get_all") {
      ASSERT_TRUE(test::wait_until([&] { return slots.back()->calls > 0; }, 10000,
                                   g_main_context_default()));
    }
    if (i % 64 == 0) g_main_context_iteration(nullptr, FALSE);
  }
  if (held) {
    // The service holds a full share of their lane; the rest wait for a slot.
    ASSERT_TRUE(service_saw(std::min<size_t>(kRequests, sm::kLaneShare)));
    if (cancelled) {
      std::thread canceller([&] {
        for (auto &cancellable : cancellables) g_cancellable_cancel(cancellable.get());
      });
      canceller.join();
    }
    test::sim_ok("HoldReplies", g_variant_new("(sb)", c.kind->method, FALSE));
  }
  settle();
  int missing = 0, doubled = 0, wrong = 0;
  for (int i = 0; i < kRequests; ++i) {
    const Slot &slot = *slots[i];
    const int expected_calls = cancelled ? 0 : 1;
    if (slot.calls < expected_calls) ++missing;
    if (slot.calls > expected_calls) ++doubled;
    if (slot.calls == 1 && !cancelled &&
        (static_cast<bool>(slot.success) == error || slot.answer != slot.expected)) {
      ++wrong;
      ADD_FAILURE() << "request " << i << ": expected '" << slot.expected << "', got '"
                    << slot.answer << "'";
    }
  }
  EXPECT_EQ(missing, 0) << "requests never called back, of " << kRequests;
  EXPECT_EQ(doubled, 0) << "requests called back more than once, of " << kRequests;
  EXPECT_EQ(wrong, 0) << "requests with another request's answer or outcome";
}

INSTANTIATE_TEST_SUITE_P(, ExactlyOnceTest, ::testing::ValuesIn(once_cases()), test::CaseName());

// ---------------------------------------------------------------------------
// Status completeness: a long run of changes to one disk, each heard once
// and in order, by a subscriber of the disk id, of its share id or of "".
// ---------------------------------------------------------------------------

// 1,000 changes: a change lost 1 in 200 stays hidden in one case with a
// chance of under 1%.
const int kChanges = test::stress_rounds(1000);

// What one subscriber heard, in order.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> values;  // guarded by mutex
  test::Notifier notifier;

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return values.size();
  }
};

struct StatusCase {
  const char *name;
  bool by_share;           // subscribed with storage_subscribe_share_id()
  const char *identifier;  // the disk id, share id or ""
  storage_event_id_t kind;
  // The change of step i, and what the subscriber then hears of it.
  GVariant *(*change)(int i);
  std::string (*heard)(const storage_info_t *info);
};
void PrintTo(const StatusCase &c, std::ostream *out) { *out << c.name; }

GVariant *rename_to(int i) {
  return g_variant_new_parsed("{'FriendlyName': <%s>}", ("name " + std::to_string(i)).c_str());
}
std::string name_of(const storage_info_t *info) { return info->friendly_name; }
// Toggles full, and names the step, so that the subscriber of FULL hears
// every step and tells them apart.
GVariant *toggle_full(int i) {
  return g_variant_new_parsed("{'DiskFull': <%b>, 'FriendlyName': <%s>}", i % 2 == 0,
                              ("name " + std::to_string(i)).c_str());
}

const StatusCase kStatusCases[] = {
    {"disk_id_any", false, "nas-1", STORAGE_EVENT_ANY, rename_to, name_of},
    {"share_id_any", true, "share-1", STORAGE_EVENT_ANY, rename_to, name_of},
    {"every_storage_any", false, "", STORAGE_EVENT_ANY, rename_to, name_of},
    {"disk_id_full", false, "nas-1", STORAGE_EVENT_FULL, toggle_full, name_of},
    {"share_id_full", true, "share-1", STORAGE_EVENT_FULL, toggle_full, name_of},
    {"every_storage_full", false, "", STORAGE_EVENT_FULL, toggle_full, name_of},
};

class StatusCompletenessTest : public test::LibraryTest,
                               public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusCompletenessTest, EveryChangeIsHeardOnceInOrder) {
  if (!test::have_taloqd()) GTEST_SKIP();
  const StatusCase &c = GetParam();
  struct Listener {
    const StatusCase *c;
    Heard heard;
  } listener{&c, {}};
  auto callback = [](storage_info_t *info, gpointer data) {
    auto *l = static_cast<Listener *>(data);
    {
      std::lock_guard<std::mutex> lock(l->heard.mutex);
      l->heard.values.push_back(l->c->heard(info));
    }
    l->heard.notifier.notify();
  };
  GError *error = nullptr;
  const guint id = c.by_share
                       ? storage_subscribe_share_id(c.identifier, c.kind, callback, &listener, &error)
                       : storage_subscribe(c.identifier, c.kind, callback, &listener, &error);
  ASSERT_NE(id, 0u) << test::describe_error(error);
  std::vector<std::string> expected;
  for (int i = 0; i < kChanges; ++i) {
    test::sim_ok("ChangeStorage", g_variant_new("(s@a{sv})", "nas-1", c.change(i)));
    expected.push_back("name " + std::to_string(i));
  }
  // The last change heard, or a deadline: nothing comes after it.
  const bool all = listener.heard.notifier.wait_until([&] {
    std::lock_guard<std::mutex> lock(listener.heard.mutex);
    return !listener.heard.values.empty() && listener.heard.values.back() == expected.back();
  }, 30000);
  EXPECT_TRUE(storage_unsubscribe(id, nullptr));
  EXPECT_TRUE(all) << "the last change was never heard";
  std::lock_guard<std::mutex> lock(listener.heard.mutex);
  EXPECT_EQ(listener.heard.values.size(), expected.size());
  EXPECT_TRUE(listener.heard.values == expected)
      << "changes heard out of order, lost or twice (" << listener.heard.values.size() << " of "
      << expected.size() << " heard)";
}

INSTANTIATE_TEST_SUITE_P(, StatusCompletenessTest, ::testing::ValuesIn(kStatusCases),
                         test::CaseName());

// ---------------------------------------------------------------------------
// No status callback after its unsubscribe has returned, over many cycles
// of subscribe, changes, unsubscribe, wherever the unsubscribe is made.
// ---------------------------------------------------------------------------

// 200 cycles: a late callback 1 in 20 shows in all but 1 in 10^4 runs.
const int kCycles = test::stress_rounds(200);

enum class Where { kOtherThread, kBetweenPasses, kOwnCallback, kOtherSubscribersCallback };

struct UnsubscribeCase {
  const char *name;
  Where where;
};
void PrintTo(const UnsubscribeCase &c, std::ostream *out) { *out << c.name; }

const UnsubscribeCase kUnsubscribeCases[] = {
    {"from_another_thread", Where::kOtherThread},
    {"between_passes", Where::kBetweenPasses},
    {"inside_its_own_callback", Where::kOwnCallback},
    {"inside_another_subscribers_callback", Where::kOtherSubscribersCallback},
};

// The subscriber that is unsubscribed, and a witness that stays: once the
// witness heard a change made after the unsubscribe, that change's pass is
// over.
struct Cycle {
  Where where = Where::kBetweenPasses;
  guint target_id = 0;
  std::atomic<bool> gone{false};     // set once its unsubscribe returned
  std::atomic<int> target_calls{0};
  std::atomic<int> late_calls{0};    // target callbacks after `gone`
  std::atomic<bool> unsubscribe_now{false};  // asks a callback to unsubscribe
  std::atomic<gboolean> unsubscribed{FALSE};
  std::atomic<int> witness_heard{-1};  // the step number last heard
  test::Notifier notifier;
};

int step_of(const storage_info_t *info) {
  return std::atoi(info->friendly_name + std::strlen("name "));
}

void unsubscribe_target(Cycle *cycle) {
  cycle->unsubscribed = storage_unsubscribe(cycle->target_id, nullptr);
  cycle->gone = true;
  cycle->notifier.notify();
}

void on_target(storage_info_t *, gpointer data) {
  auto *cycle = static_cast<Cycle *>(data);
  if (cycle->gone) ++cycle->late_calls;
  ++cycle->target_calls;
  if (cycle->where == Where::kOwnCallback && cycle->unsubscribe_now.exchange(false)) {
    unsubscribe_target(cycle);
  }
  cycle->notifier.notify();
}

void on_witness(storage_info_t *info, gpointer data) {
  auto *cycle = static_cast<Cycle *>(data);
  if (cycle->where == Where::kOtherSubscribersCallback && cycle->unsubscribe_now.exchange(false)) {
    unsubscribe_target(cycle);
  }
  cycle->witness_heard = step_of(info);
  cycle->notifier.notify();
}

class UnsubscribeTest : public test::LibraryTest,
                        public ::testing::WithParamInterface<UnsubscribeCase> {};

TEST_P(UnsubscribeTest, NoCallbackAfterTheUnsubscribeReturned) {
  if (!test::have_taloqd()) GTEST_SKIP();
  const Where where = GetParam().where;
  int step = 0;
  auto change = [&step] {
    test::sim_ok("ChangeStorage",
                 g_variant_new("(s@a{sv})", "usb-1", rename_to(++step)));
    return step;
  };
  int late_total = 0;
  for (int i = 0; i < kCycles; ++i) {
    Cycle cycle;
    cycle.where = where;
    // In a pass the two are called in either order: an unsubscribe from
    // the witness's callback may come before or after the target's call.
    const guint witness = storage_subscribe("usb-1", STORAGE_EVENT_ANY, on_witness, &cycle, nullptr);
    ASSERT_NE(witness, 0u);
    cycle.target_id = storage_subscribe("usb-1", STORAGE_EVENT_ANY, on_target, &cycle, nullptr);
    ASSERT_NE(cycle.target_id, 0u);
    // The target hears a change, so that it is in place and called.
    const int first = change();
    ASSERT_TRUE(cycle.notifier.wait_until(
        [&] { return cycle.target_calls > 0 && cycle.witness_heard >= first; }, 10000));
    std::thread other;
    switch (where) {
      case Where::kOtherThread:
        // While changes stream in.
        other = std::thread([&] { unsubscribe_target(&cycle); });
        break;
      case Where::kBetweenPasses:
        unsubscribe_target(&cycle);
        break;
      case Where::kOwnCallback:
      case Where::kOtherSubscribersCallback:
        cycle.unsubscribe_now = true;
        break;
    }
    for (int k = 0; k < 3; ++k) change();
    if (other.joinable()) other.join();
    ASSERT_TRUE(cycle.notifier.wait_until([&] { return cycle.gone.load(); }, 10000));
    EXPECT_TRUE(cycle.unsubscribed);
    // Changes after the unsubscribe, each pass over once the witness heard it.
    int last = 0;
    for (int k = 0; k < 3; ++k) last = change();
    ASSERT_TRUE(cycle.notifier.wait_until([&] { return cycle.witness_heard >= last; }, 10000));
    ASSERT_TRUE(storage_unsubscribe(witness, nullptr));
    late_total += cycle.late_calls;
  }
  EXPECT_EQ(late_total, 0) << "callbacks after their unsubscribe returned, in " << kCycles
                           << " cycles";
}

INSTANTIATE_TEST_SUITE_P(, UnsubscribeTest, ::testing::ValuesIn(kUnsubscribeCases),
                         test::CaseName());

}  // namespace
