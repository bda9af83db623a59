/*
 * Defines the single shared error object by which a duplicate event is recognised.
 */
#include "framework/storage/errors.h"

namespace quobin::storage {

const nostr::Error ErrDuplicateEvent = nostr::Error::New("duplicate: event already exists");

}  // namespace quobin::storage
