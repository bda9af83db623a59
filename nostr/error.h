#pragma once
// Error values shared by every library of tavrin.
//
// An Error carries a message and, when it wraps another error, that cause. Errors are cheap to
// copy (one shared pointer) and immutable, so any thread may read or copy them. Sentinel errors
// such as storage::ErrDuplicateEvent are recognised by identity with Is(), never by their text.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace nostr {

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string message);
  // "context: cause", keeping `cause` reachable through Cause() and Is().
  static Error Wrap(std::string_view context, const Error& cause);

  const std::string& message() const { return impl_->message; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return impl_->cause.get(); }
  // True when this error or any error it wraps is `target` itself (same identity).
  bool Is(const Error& target) const;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error::New(std::move(message)));
}

}  // namespace nostr
