#pragma once
// The one log line format of the process, and its one writer on standard error. Both logs use
// it: the framework's default Logger (with the relay's name as prefix) and the bridge's process
// log (without). Safe from any thread.

#include <string>
#include <string_view>

namespace nostr {

// "YYYY/MM/DD HH:MM:SS " in local date and time, then `prefix` and `message`, then a line feed
// unless the message already ends with one.
std::string formatLogLine(std::string_view prefix, std::string_view message);

// Writes `line` to standard error with unbuffered writes. One process-wide lock keeps the lines
// of concurrent callers whole, also when a write is short.
void writeStderrLine(std::string_view line);

}  // namespace nostr
