/*
 * Lifts the soft limit on open files to the hard limit, and reports 1024 when the limits cannot be
 * read.
 */
#include "framework/descriptor_limit.h"

#include <sys/resource.h>

namespace quobin {

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace quobin
