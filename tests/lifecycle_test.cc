// SPDX-License-Identifier: LGPL-2.1-or-later
// Starting and stopping the library: the start count, the consumer, and
// the modules it brings up and down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bus_test.hh"
#include "lib_storage_manager.h"
#include "syslog_capture.hh"
#include "test_env.hh"

namespace {

using ::testing::StartsWith;

// Reads the library's own exported variables. All three must agree, so a start that brought up
// only some of the modules does not pass.
bool started() { return dbus_inited && event_inited && event_consumer != nullptr; }
// Stricter than !started(): the mutex must be gone and the ownership flag cleared too. A library
// left half up is neither started nor stopped.
bool stopped() {
  return !dbus_inited && !event_inited && event_consumer == nullptr && event_mutex == nullptr &&
         !event_consumer_created;
}

enum class Op { kStart, kStartWithConsumer, kStartWithNull, kStop };

// One call, the value it must return, and whether the library must be running afterwards. A
// refused call can leave it running, as a NULL consumer does after a plain start.
struct Step {
  Op op;
  gboolean result;
  bool started_after;
};

// The cases run one after another in the same process, so each sequence has to end with the
// library stopped.
struct CountCase {
  const char *name;
  std::vector<Step> steps;
};

// The start count, as a table of call sequences from a stopped library.
const CountCase kCountCases[] = {
    {"two starts then two stops",
     {{Op::kStart, TRUE, true},
      {Op::kStart, TRUE, true},
      {Op::kStop, TRUE, true},
      {Op::kStop, TRUE, false}}},
    {"first start with a consumer, then a plain one",
     {{Op::kStartWithConsumer, TRUE, true},
      {Op::kStart, TRUE, true},
      {Op::kStop, TRUE, true},
      {Op::kStop, TRUE, false}}},
    {"a NULL consumer counts for nothing",
     {{Op::kStartWithNull, FALSE, false},
      {Op::kStart, TRUE, true},
      {Op::kStartWithNull, FALSE, true},
      {Op::kStop, TRUE, false}}},
    {"a stop without a start changes nothing",
     {{Op::kStop, FALSE, false},
      {Op::kStart, TRUE, true},
      {Op::kStop, TRUE, false},
      {Op::kStop, FALSE, false},
      {Op::kStart, TRUE, true},
      {Op::kStop, TRUE, false}}},
};

// The library's state is global to the process. Checking stopped() on both sides of a test pins a
// leftover start on the test that caused it, not on a later one.
class LifecycleTest : public test::BusTest {
 protected:
  void SetUp() override {
    test::BusTest::SetUp();
    ASSERT_TRUE(stopped());
    consumer_ = event_consumer_new("lifecycle test");
    ASSERT_NE(consumer_, nullptr);
  }
  void TearDown() override {
    // The fixture owns the consumer throughout, including after a test has handed it to the
    // library, so this is where it is freed.
    event_consumer_free(consumer_);
    EXPECT_TRUE(stopped());
  }

  gboolean run(Op op) {
    switch (op) {
      case Op::kStart: return init_lib_storage_manager();
      case Op::kStartWithConsumer: return init_lib_storage_manager_event_consumer(consumer_);
      case Op::kStartWithNull: return init_lib_storage_manager_event_consumer(nullptr);
      case Op::kStop: return uninit_lib_storage_manager();
    }
    // Reached only for a value outside Op, since each case above returns.
    return FALSE;
  }

  taloq_consumer_t *consumer_ = nullptr;
};

// In the first case the count goes 1, 2, 1, 0: the first stop succeeds but leaves the library
// running, and only the second takes it down.
TEST_F(LifecycleTest, StartCountTable) {
  for (const CountCase &c : kCountCases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(run(c.steps[i].op), c.steps[i].result);
      EXPECT_EQ(started(), c.steps[i].started_after);
      // started() being false would also fit a partial teardown, so the full stopped state is
      // checked separately.
      if (!c.steps[i].started_after) {
        EXPECT_TRUE(stopped());
      }
    }
  }
}

TEST_F(LifecycleTest, RefusalsAreLoggedInTheModuleStyle) {
  EXPECT_FALSE(init_lib_storage_manager_event_consumer(nullptr));
  EXPECT_FALSE(uninit_lib_storage_manager());
  const auto lines = test::syslog_lines();
  // Fatal on a mismatch, because the lines below index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, LOG_WARNING);
  EXPECT_EQ(lines[0].message,
            "lib_storage_manager : init_lib_storage_manager_event_consumer called with NULL "
            "consumer.");
  EXPECT_EQ(lines[1].priority, LOG_WARNING);
  // Only the module prefix is fixed here; the rest of the wording may change without breaking the
  // test.
  EXPECT_THAT(lines[1].message, StartsWith("lib_storage_manager : "));
}

TEST_F(LifecycleTest, HandedInConsumerIsUsedAndNeverFreed) {
  ASSERT_TRUE(init_lib_storage_manager_event_consumer(consumer_));
  EXPECT_EQ(event_consumer, consumer_);
  EXPECT_FALSE(event_consumer_created);
  ASSERT_TRUE(uninit_lib_storage_manager());
  EXPECT_EQ(event_consumer, nullptr);
  // Still the application's, and alive: it takes subscriptions.
  taloq_expression_t *expression = subscribe_expression_new();
  // The callback is handed ownership of the event, so it has to free it even though it does
  // nothing else.
  const guint id = event_consumer_subscribe(
      consumer_, expression, [](taloq_event_t *event, gpointer) { event_free(event); }, nullptr);
  subscribe_expression_free(expression);
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(event_consumer_unsubscribe(consumer_, id, nullptr));
}

// A start on a running library only raises the count. The consumer passed in is ignored although
// the call returns TRUE, and the start still needs a stop of its own.
TEST_F(LifecycleTest, LaterStartKeepsTheLibrarysOwnConsumer) {
  ASSERT_TRUE(init_lib_storage_manager());
  taloq_consumer_t *own = event_consumer;
  EXPECT_TRUE(event_consumer_created);
  EXPECT_TRUE(init_lib_storage_manager_event_consumer(consumer_));
  EXPECT_EQ(event_consumer, own);
  EXPECT_TRUE(event_consumer_created);
  EXPECT_TRUE(uninit_lib_storage_manager());
  EXPECT_TRUE(uninit_lib_storage_manager());
}

TEST_F(LifecycleTest, RestartGivesFreshState) {
  // Counts through the data pointer, so the same callback can tell the old call from the new one
  // by the counter it was given.
  auto count_call = [](gboolean, storage_info_t **, gpointer data, GError *) {
    ++*static_cast<int *>(data);
  };
  int old_calls = 0, new_calls = 0;
  ASSERT_TRUE(init_lib_storage_manager());
  EXPECT_TRUE(storage_get_all_async(count_call, &old_calls));
  // The variable holds the id the next call will take: 1 after a start, 2 once this request has
  // used 1.
  EXPECT_EQ(dbus_async_callback_id, 2u);
  // The test has not run the main context since the request, so the library stops with that call
  // still outstanding.
  ASSERT_TRUE(uninit_lib_storage_manager());

  ASSERT_TRUE(init_lib_storage_manager());
  EXPECT_TRUE(event_consumer_created);
  EXPECT_NE(event_consumer, nullptr);
  EXPECT_EQ(dbus_async_callback_id, 1u);
  EXPECT_EQ(g_hash_table_size(dbus_async_callback_info), 0u);
  // The new call gets id 1 again; the reply of the old call 1 comes first
  // and must neither reach the new callback nor be reported.
  EXPECT_TRUE(storage_get_all_async(count_call, &new_calls));
  // Runs the default main context until the new callback fires. The counters are compared after
  // the stop, so an extra call during shutdown would show as well.
  EXPECT_TRUE(test::wait_until([&] { return new_calls > 0; }, 5000, g_main_context_default()));
  ASSERT_TRUE(uninit_lib_storage_manager());
  EXPECT_EQ(old_calls, 0);
  EXPECT_EQ(new_calls, 1);
  EXPECT_TRUE(test::syslog_lines().empty());
}

// Each thread stops only what it has started, so the shared count stays between 0 and 8 and no
// stop may be refused, however the threads interleave.
TEST_F(LifecycleTest, ConcurrentStartsAndStopsBalanceOut) {
  constexpr int kThreads = 8;
  const int kPairs = test::stress_rounds(1000);
  std::vector<std::thread> threads;
  // Written by all the threads, hence atomic; the expectation on it waits until they have been
  // joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPairs; ++i) {
        if (!init_lib_storage_manager()) ++failures;
        if (!uninit_lib_storage_manager()) ++failures;
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(stopped());
  EXPECT_FALSE(uninit_lib_storage_manager());  // the count is back at 0
}

}  // namespace
