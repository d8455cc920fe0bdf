// SPDX-License-Identifier: LGPL-2.1-or-later
// An exception thrown by an application's callback, of every kind, ends
// the process at once in std::terminate, with the shipped shared library:
// it never unwinds through the library, which would leave a lock held or a
// pending call behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "bus_test.hh"
#include "case_name.hh"
#include "gerror_matcher.hh"
#include "glib_ptr.hh"
#include "test_env.hh"

namespace {

struct Case {
  const char *name;  // the program's KIND
};
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class CallbackExceptionTest : public test::BusTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CallbackExceptionTest, EndsTheProcessInTerminate) {
  if (std::string(GetParam().name) == "removed-old" || std::string(GetParam().name) == "status") {
    if (!test::have_taloqd()) GTEST_SKIP() << "no taloqd";
  }
  glib::Error error;
  glib::GPtr<GSubprocess> program = glib::take(g_subprocess_new(
      G_SUBPROCESS_FLAGS_STDERR_PIPE, error, THROWING_CALLBACK_PATH, GetParam().name, nullptr));
  ASSERT_TRUE(program) << test::describe_error(error);
  char *errors = nullptr;
  ASSERT_TRUE(g_subprocess_communicate_utf8(program.get(), nullptr, nullptr, nullptr, &errors,
                                            error))
      << test::describe_error(error);
  glib::GCharPtr owned = glib::take(errors);
  ASSERT_TRUE(g_subprocess_get_if_signaled(program.get()))
      << "exit status " << g_subprocess_get_status(program.get()) << "\n" << errors;
  EXPECT_EQ(g_subprocess_get_term_sig(program.get()), SIGABRT);
  // std::terminate's own words; ThreadSanitizer's runtime may call it
  // without the exception at hand ("without an active exception").
  EXPECT_NE(std::string(errors).find("terminate called "), std::string::npos) << errors;
}

const Case kCases[] = {{"get"}, {"get-all"}, {"setup"}, {"release"}, {"status"}, {"removed-old"}};
INSTANTIATE_TEST_SUITE_P(, CallbackExceptionTest, ::testing::ValuesIn(kCases), test::CaseName());

}  // namespace
