// Services some desktop tests need from the machine: missing ones skip the
// test on a developer's machine, and fail it in CI, where setup.sh has
// installed them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fixture.h"

namespace kivo::test {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace kivo::test

// In a test body or SetUp: stops the test unless `cond` holds.
#define KIVO_NEED(cond, what)                                        \
  do {                                                               \
    if (!(cond)) {                                                   \
      if (::kivo::test::in_ci()) FAIL() << "needs " << (what);       \
      GTEST_SKIP() << "needs " << (what);                            \
    }                                                                \
  } while (0)

namespace kivo::test {

// The next "GOT <qid> ..." line's JSON; lines read meanwhile are dropped.
inline std::string got(Backend& b, const std::string& qid,
                       std::chrono::milliseconds within = 20s) {
  const std::string head = "GOT " + qid + " ";
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = b.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    if (line->rfind(head, 0) == 0) return line->substr(head.size());
  }
  return "<no reply>";
}

}  // namespace kivo::test
