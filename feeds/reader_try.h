#pragma once
// Early returns for the feed readers, whose every step can fail with the reader's error.

#include <expected>
#include <utility>

// Assigns the value of a Result expression to `target`, or returns its error.
#define TRY_ASSIGN(target, expression)                     \
  do {                                                     \
    auto result_ = (expression);                           \
    if (!result_) return std::unexpected(result_.error()); \
    target = std::move(*result_);                          \
  } while (false)

// Returns the error of a Status expression.
#define TRY(expression)                                    \
  do {                                                     \
    auto status_ = (expression);                           \
    if (!status_) return std::unexpected(status_.error()); \
  } while (false)
