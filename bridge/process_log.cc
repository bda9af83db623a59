#include "bridge/process_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "nostr/text.h"

namespace bridge {

std::string formatLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void StderrLog::Print(std::string_view message) {
  const std::string line = formatLogLine(message);
  std::lock_guard lock(writeMu_);
  // Unbuffered write(2) of the whole line; the lock keeps lines whole even when a write is short.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

std::string quoteLoggedURL(std::string_view url) {
  if (url.size() <= kLoggedURLBytes) return nostr::quoteText(url);
  std::size_t cut = kLoggedURLBytes;
  // Back off over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
  // The count is of the whole URL, not of the part left out: 600 ASCII bytes give 512 quoted ones,
  // then "... (600 bytes)".
  return nostr::quoteText(url.substr(0, cut)) + fmt::format("... ({} bytes)", url.size());
}

StderrLog& StderrLog::Instance() {
  static StderrLog log;
  return log;
}

}  // namespace bridge
