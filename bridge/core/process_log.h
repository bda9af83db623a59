#pragma once
// The bridge's own log: one line per message on standard error, "YYYY/MM/DD HH:MM:SS message",
// local date and time, nothing else in front of the message. Fatal start-up errors use it too.
//
// The relay holds a ProcessLog by reference, so tests pass one that records the lines. Every
// implementation must be safe to call from any thread; lines of concurrent callers never mix.

#include <cstddef>
#include <string>
#include <string_view>

namespace bridge {

class ProcessLog {
 public:
  virtual ~ProcessLog() = default;
  virtual void Print(std::string_view message) = 0;
};

// The production log on standard error.
class StderrLog final : public ProcessLog {
 public:
  void Print(std::string_view message) override;
  // The process-wide instance.
  static StderrLog& Instance();
};

// Bytes of a URL that a log line quotes; the rest is summarised by its length.
inline constexpr std::size_t kLoggedURLBytes = 512;

// `url` in double quotes as nostr::quoteText writes it; a longer URL is cut after its first
// kLoggedURLBytes (at a character boundary) and followed by "... (N bytes)".
std::string quoteLoggedURL(std::string_view url);

// The line as StderrLog writes it: local time stamp, a blank, the message and a line feed
// unless the message already ends with one.
std::string formatLogLine(std::string_view message);

}  // namespace bridge
