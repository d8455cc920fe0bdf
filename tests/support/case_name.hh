// SPDX-License-Identifier: LGPL-2.1-or-later
// Readable names for the cases of a parameterised test: each case of a
// table runs as a test of its own, named after the case's `name`, so that
// one failing case leaves the others running and can be run alone
// (--gtest_filter='*/disk_id_at_the_limit').
//
//   INSTANTIATE_TEST_SUITE_P(, ExpressionTest, ::testing::ValuesIn(kCases), test::CaseName());
//
// A file of case tables also says `using test::operator<<;` in the
// namespace of its case types: gtest then prints a case as its name, where
// it would otherwise dump the case's bytes, padding included (which
// valgrind reports as uninitialised).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>

namespace test {

// `text` as a test name: letters and digits kept, every other run of
// characters one '_'.
inline std::string test_name(const std::string &text) {
  std::string name;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      name += static_cast<char>(c);
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "unnamed" : name;
}

// A case, as gtest prints a test's parameter: its name.
template <typename Case, typename = decltype(std::declval<const Case &>().name)>
std::ostream &operator<<(std::ostream &os, const Case &c) {
  return os << c.name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for cases with a `name`.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
    return test_name(info.param.name);
  }
};

}  // namespace test
