#pragma once
// The bytes a connection has read but not yet parsed. The storage exists only while it holds
// bytes or a read is filling it: an idle connection, which waits for its socket to become
// readable with the buffer released, costs no buffer at all. Owned by one connection and used
// on its strand only.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace quobin {

class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t capacity) : capacity_(capacity) {}

  // Unparsed bytes, in order.
  std::string_view Data() const { return {storage_.get() + begin_, end_ - begin_}; }
  // Room after the unparsed bytes, which are first moved to the front. Allocates the storage
  // when it is released; empty when the unparsed bytes fill it.
  std::span<char> Space();
  // `n` bytes were written at the start of Space().
  void Commit(std::size_t n) { end_ += n; }
  // The first `n` unparsed bytes were used.
  void Consume(std::size_t n) { begin_ += n; }
  // Gives the storage back when no unparsed bytes are left.
  void ReleaseIfEmpty();
  bool Held() const { return storage_ != nullptr; }

 private:
  const std::size_t capacity_;
  std::unique_ptr<char[]> storage_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quobin
