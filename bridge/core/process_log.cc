#include "bridge/core/process_log.h"

#include <fmt/format.h>

#include "nostr/log_line.h"
#include "nostr/text.h"

namespace bridge {

std::string formatLogLine(std::string_view message) { return nostr::formatLogLine("", message); }

void StderrLog::Print(std::string_view message) { nostr::writeStderrLine(formatLogLine(message)); }

std::string quoteLoggedURL(std::string_view url) {
  if (url.size() <= kLoggedURLBytes) return nostr::quoteText(url);
  std::size_t cut = kLoggedURLBytes;
  // Back off over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
  return nostr::quoteText(url.substr(0, cut)) + fmt::format("... ({} bytes)", url.size());
}

StderrLog& StderrLog::Instance() {
  static StderrLog log;
  return log;
}

}  // namespace bridge
