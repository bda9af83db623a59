/*
 * Builds a time-stamped line in memory and puts finished lines on standard error. The two steps
 * are separate, so the lock is held for output alone.
 */
#include "nostr/log_line.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace nostr {

std::string formatLogLine(std::string_view prefix, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line += prefix;
  line += message;
  // The time stamp guarantees that back() has a character, even with an empty prefix and message.
  if (line.back() != '\n') line += '\n';
  return line;
}

void writeStderrLine(std::string_view line) {
  static std::mutex writeMu;
  std::lock_guard lock(writeMu);
  while (!line.empty()) {
    ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0) {
      // An interrupted write is tried again; another error drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace nostr
