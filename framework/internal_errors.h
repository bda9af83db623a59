#pragma once
// Where an exception that nothing nearer caught ends: at the boundaries where the framework runs
// work for others (an I/O thread, a worker task, a coroutine, a route handler, a message task).
// It is logged as an internal error and the process goes on; the request or message it broke
// gets the ordinary error answer from the code at that boundary. Such a line means a bug (ours
// or a library's), so it is never dropped silently.

#include <exception>
#include <string>
#include <string_view>

#include "framework/relay_contracts.h"

namespace quobin {

// How every such log line starts, so that tests and fuzz targets can tell them.
inline constexpr std::string_view kInternalErrorPrefix = "internal error in ";

// "internal error in <where>: <what()>", or "...: unknown exception" for a non-standard one.
std::string internalErrorText(std::string_view where, std::exception_ptr error);
void logInternalError(Logger& log, std::string_view where, std::exception_ptr error);

// Runs `body` until it returns normally; each exception escaping it is logged and `body` runs
// again. For the loop of a thread that serves many (an io_context's run, a queue's taker).
template <typename Body>
void runLoggingErrors(Logger& log, std::string_view where, Body&& body) {
  for (;;) {
    try {
      body();
      return;
    } catch (...) {
      logInternalError(log, where, std::current_exception());
    }
  }
}

}  // namespace quobin
