/*
 * Provides one shared, immutable clock, built thread-safely on first use.
 */
#include "nostr/clock.h"

namespace nostr {

const SystemClock& SystemClock::Instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace nostr
