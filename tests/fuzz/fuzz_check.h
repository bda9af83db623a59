#pragma once
// Property checks inside fuzz targets: a broken property aborts, so libFuzzer keeps the input
// as a crash reproducer and prints what broke.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavrin_fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

inline std::string_view asText(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tavrin_fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::tavrin_fuzz::fail(__FILE__, __LINE__, #condition))
