#pragma once
// The standard process figures of a Prometheus scrape (process_cpu_seconds_total and the rest),
// read from /proc/self at each scrape: prometheus-cpp has no collector of its own for them.
// Reads files only; safe from any thread.

#include <optional>
#include <string_view>

namespace bridge {

struct ProcessSample {
  double cpuSeconds = 0;  // user and system time
  double residentBytes = 0;
  double virtualBytes = 0;
  double openDescriptors = 0;
  double maxDescriptors = 0;  // the soft RLIMIT_NOFILE
  double startTime = 0;       // seconds since the Unix epoch
  double threads = 0;
};

// This process now; nullopt when /proc cannot be read (the scrape then leaves the series out).
std::optional<ProcessSample> readProcessSample();

// The figures of a /proc/PID/stat line, given the clock ticks per second, the page size and
// /proc/stat's boot time (btime); nullopt when the line is not one. Open and maximal
// descriptors are left at 0.
std::optional<ProcessSample> parseProcStat(std::string_view stat, long ticksPerSecond,
                                           long pageBytes, double bootTime);

}  // namespace bridge
