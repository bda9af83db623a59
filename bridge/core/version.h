#pragma once
// The program's version: the NIP-11 document's "version" and the build-info metric.

namespace bridge {

inline constexpr char kVersion[] = "1.0";

}  // namespace bridge
