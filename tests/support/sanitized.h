#pragma once
// Whether this build runs under a sanitizer: they keep freed memory in quarantine and slow every
// connection down, so memory and count bounds of hostile tests hold only without them.

namespace tavrin_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace tavrin_test
