// SPDX-License-Identifier: LGPL-2.1-or-later
// The shared RAII helper: the error slot tests as what it holds, hands its
// error on exactly once, and ref() adds a reference where take() adopts one.
#include "glib_ptr.hh"

#include <gtest/gtest.h>

namespace {

gboolean fail_with(const char *message, GError **error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, message);
  return FALSE;
}

TEST(GlibError, TestsAsWhatItHolds) {
  glib::Error error;
  EXPECT_FALSE(error);
  EXPECT_FALSE(static_cast<const glib::Error &>(error));
  EXPECT_FALSE(fail_with("no disk", error));
  ASSERT_TRUE(error);
  EXPECT_TRUE(static_cast<const glib::Error &>(error));
  EXPECT_STREQ(error->message, "no disk");
  error.reset();
  EXPECT_FALSE(error);
  EXPECT_EQ(error.get(), nullptr);
}

TEST(GlibError, PropagateHandsTheErrorOnAndEmptiesTheSlot) {
  GError *caller = nullptr;
  glib::Error error;
  fail_with("gone", error);
  error.propagate(&caller);
  EXPECT_FALSE(error);
  ASSERT_NE(caller, nullptr);
  EXPECT_STREQ(caller->message, "gone");
  g_error_free(caller);

  // A caller that passed NULL wants no error: it is freed.
  fail_with("unwanted", error);
  error.propagate(nullptr);
  EXPECT_FALSE(error);
}

TEST(GlibPtr, RefAddsAReferenceAndTakeAdoptsOne) {
  GCancellable *raw = g_cancellable_new();
  {
    glib::GPtr<GCancellable> owned = glib::take(raw);
    {
      glib::GPtr<GCancellable> second = glib::ref(raw);
      EXPECT_EQ(G_OBJECT(raw)->ref_count, 2u);
    }
    EXPECT_EQ(G_OBJECT(raw)->ref_count, 1u);
    g_object_ref(raw);  // keeps it alive past `owned`, to look at
  }
  EXPECT_EQ(G_OBJECT(raw)->ref_count, 1u);
  g_object_unref(raw);
  EXPECT_EQ(glib::ref<GCancellable>(nullptr), nullptr);
}

}  // namespace
