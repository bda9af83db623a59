#pragma once
// Errors a storage returns to the framework.

#include "nostr/error.h"

namespace quobin::storage {

// "duplicate: event already exists". Only this very value counts as a duplicate: an error
// with the same message is an ordinary failure (compare with Error::Is).
extern const nostr::Error ErrDuplicateEvent;

}  // namespace quobin::storage
