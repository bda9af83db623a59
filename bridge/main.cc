#include <cstdio>

// Placeholder until the bridge relay lands.
int main() {
  std::fputs("tavrin: the feed bridge relay is not built yet\n", stderr);
  return 1;
}
