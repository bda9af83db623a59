#pragma once
// The process's limit on open descriptors. Every WebSocket holds one for as long as it is open,
// so a public relay wants all the descriptors the system grants it.

#include <cstddef>

namespace quobin {

// Raises the soft limit on open descriptors to the hard limit and returns the soft limit now in
// force (unchanged when raising is refused).
std::size_t raiseDescriptorLimit();

}  // namespace quobin
