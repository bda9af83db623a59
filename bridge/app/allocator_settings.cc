// Linked into build/tavrin only, beside jemalloc: glibc's malloc keeps the memory of a burst
// (hundreds of MiB after parallel page loads), so jemalloc's background thread hands freed
// pages back to the system within about a second of idling. One arena per CPU rather than
// jemalloc's four per CPU: each of the many threads that touch a subscription holds memory in
// its own arena, which cost an idle subscribed connection about 1.7 KiB more.
//
// jemalloc keeps per-CPU arenas only when the CPUs the process may run on are all the
// configured ones; under an affinity mask (taskset, a container's cpuset) it turns them off
// and says so on every start. There the same one arena per CPU comes from narenas, counted
// from the mask, chosen before jemalloc starts.
#include <sched.h>
#include <unistd.h>

#include <cstddef>

namespace {

#define TAVRIN_DECAY "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0"
constexpr char kPerCpuArenas[] = TAVRIN_DECAY ",percpu_arena:percpu";
constexpr char kArenasPrefix[] = TAVRIN_DECAY ",narenas:";
#undef TAVRIN_DECAY

// The prefix and up to ten digits.
char maskedConf[sizeof kArenasPrefix + 10];

}  // namespace

extern "C" {
// Read by jemalloc at start-up; MALLOC_CONF in the environment still overrides it.
const char* malloc_conf = kPerCpuArenas;
}

namespace {

// The test jemalloc makes before it keeps per-CPU arenas: as many CPUs online as configured,
// and every one of them in the affinity mask.
void chooseArenas(int, char**, char**) {
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
  const long allowed = CPU_COUNT(&mask);
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  if (allowed < 1 || (sysconf(_SC_NPROCESSORS_ONLN) == configured && allowed == configured)) {
    return;
  }
  std::size_t at = 0;
  for (char c : kArenasPrefix) {
    if (c != '\0') maskedConf[at++] = c;
  }
  char digits[10];
  std::size_t count = 0;
  for (long left = allowed; left > 0 && count < sizeof digits; left /= 10) {
    digits[count++] = static_cast<char>('0' + left % 10);
  }
  while (count > 0) maskedConf[at++] = digits[--count];
  maskedConf[at] = '\0';
  malloc_conf = maskedConf;
}

// Run by the loader before any library's initialiser, so before jemalloc's first allocation.
[[gnu::section(".preinit_array"), gnu::used]] void (*const kChooseArenas)(int, char**,
                                                                          char**) = chooseArenas;

}  // namespace
