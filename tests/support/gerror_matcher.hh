// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks of a GError in GLib's g_assert_error() shape, safe when there is
// none:
//   EXPECT_THAT(error, test::GErrorIs(G_IO_ERROR, G_IO_ERROR_CLOSED));
//   EXPECT_THAT(error, test::GErrorIs(STORAGE_LIBRARY_ERROR, 0, HasSubstr("not started")));
//   ASSERT_NE(record, nullptr) << test::describe_error(error);
// Header-only, so that the tests that link no test support (the testbed's,
// the offline ones) use it too.
#pragma once

#include <glib.h>
#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <utility>

#include "glib_ptr.hh"

namespace test {

inline std::string error_domain_name(GQuark domain) {
  const char *name = g_quark_to_string(domain);
  return name != nullptr ? name : "(no domain)";
}

// "<domain> <code>: <message>", or "no GError" for none: for the message
// of a failed assertion, where the error may be NULL.
inline std::string describe_error(const GError *error) {
  if (error == nullptr) return "no GError";
  return error_domain_name(error->domain) + " " + std::to_string(error->code) + ": " +
         (error->message != nullptr ? error->message : "(no message)");
}
inline std::string describe_error(const glib::Error &error) { return describe_error(error.get()); }

// Matches a GError (a pointer, or a glib::Error) of this domain and code
// whose message `message` accepts; NULL matches nothing.
class GErrorMatcher {
 public:
  using is_gtest_matcher = void;

  GErrorMatcher(GQuark domain, int code, ::testing::Matcher<const std::string &> message)
      : domain_(domain), code_(code), message_(std::move(message)) {}

  bool MatchAndExplain(const GError *error, ::testing::MatchResultListener *listener) const {
    if (error == nullptr) {
      *listener << "which is no GError";
      return false;
    }
    *listener << "which is " << describe_error(error);
    if (error->domain != domain_ || error->code != code_) return false;
    ::testing::StringMatchResultListener explained;
    const bool matched = message_.MatchAndExplain(error->message != nullptr ? error->message : "", &explained);
    if (!matched && !explained.str().empty()) *listener << ", whose message " << explained.str();
    return matched;
  }
  bool MatchAndExplain(const glib::Error &error, ::testing::MatchResultListener *listener) const {
    return MatchAndExplain(error.get(), listener);
  }

  void DescribeTo(std::ostream *os) const {
    *os << "is a GError " << error_domain_name(domain_) << " " << code_ << " whose message ";
    message_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream *os) const {
    *os << "is no GError " << error_domain_name(domain_) << " " << code_ << " whose message ";
    message_.DescribeTo(os);
  }

 private:
  GQuark domain_;
  int code_;
  ::testing::Matcher<const std::string &> message_;
};

inline GErrorMatcher GErrorIs(GQuark domain, int code,
                              ::testing::Matcher<const std::string &> message = ::testing::_) {
  return GErrorMatcher(domain, code, std::move(message));
}

}  // namespace test
