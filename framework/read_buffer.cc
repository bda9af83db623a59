/*
 * Allocates a connection's read storage on demand, compacts it and frees it once empty.
 */
#include "framework/read_buffer.h"

#include <cstring>

namespace quobin {

std::span<char> ReadBuffer::Space() {
  if (!storage_) {
    storage_ = std::make_unique_for_overwrite<char[]>(capacity_);
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    // memmove because the ranges can overlap: with begin_ 3 and end_ 10, seven bytes move down to
    // offset 0.
    std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {storage_.get() + end_, capacity_ - end_};
}

void ReadBuffer::ReleaseIfEmpty() {
  if (begin_ != end_) return;
  storage_.reset();
  begin_ = end_ = 0;
}

}  // namespace quobin
