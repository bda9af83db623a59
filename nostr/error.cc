/*
 * Builds errors as shared immutable records and finds a sentinel by walking the chain of causes.
 */
#include "nostr/error.h"

namespace nostr {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Error(std::make_shared<const Impl>(Impl{std::move(message), std::make_shared<const Error>(cause)}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Records are compared by address, so equal messages do not match, but copies of one error do.
    if (e->impl_ == target.impl_) return true;
  }
  return false;
}

}  // namespace nostr
