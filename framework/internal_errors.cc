#include "framework/internal_errors.h"

namespace quobin {

std::string internalErrorText(std::string_view where, std::exception_ptr error) {
  std::string text = std::string(kInternalErrorPrefix) + std::string(where) + ": ";
  if (!error) return text + "unknown exception";
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& caught) {
    text += caught.what();
  } catch (...) {
    text += "unknown exception";
  }
  return text;
}

void logInternalError(Logger& log, std::string_view where, std::exception_ptr error) {
  // The log itself may fail (no memory left): that must not throw out of a catch handler.
  try {
    log.Errorf(internalErrorText(where, std::move(error)));
  } catch (...) {
  }
}

}  // namespace quobin
