#pragma once
// Assertions on Result values that print the error's chain when they fail.

#include <gtest/gtest.h>

#include "formats/error.h"

#define ASSERT_OK(expr)                                                             \
  do {                                                                              \
    const auto& tovrel_result_ = (expr);                                            \
    ASSERT_TRUE(tovrel_result_.has_value()) << tovrel_result_.error().chain();      \
  } while (0)

#define EXPECT_OK(expr)                                                             \
  do {                                                                              \
    const auto& tovrel_result_ = (expr);                                            \
    EXPECT_TRUE(tovrel_result_.has_value()) << tovrel_result_.error().chain();      \
  } while (0)

// The error chain of a result that must have failed ("" plus a test failure if it succeeded).
template <class T>
std::string error_chain(const tovrel::Result<T>& result) {
  if (result.has_value()) {
    ADD_FAILURE() << "expected an error";
    return "";
  }
  return result.error().chain();
}
