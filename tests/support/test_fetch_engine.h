#pragma once
// The fetch engine that tests' feed clients share, as the program's clients share its one:
// started at first use, never destroyed (its thread may still end transfers at exit).

#include "feeds/fetch_engine.h"

namespace tavrin_test {

inline feeds::FetchEngine& testFetchEngine() {
  static feeds::FetchEngine* const engine = new feeds::FetchEngine();
  return *engine;
}

}  // namespace tavrin_test
