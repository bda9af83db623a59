#include "bridge/feed_registry.h"

#include <lmdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace bridge {

namespace {

// Room for millions of feeds; the file grows sparsely, so the size costs nothing up front.
constexpr size_t kMapSize = size_t{16} << 30;
// Read transactions of many worker threads at once.
constexpr unsigned kMaxReaders = 1024;

nostr::Error lmdbError(std::string_view what, int rc) {
  return nostr::Error::New(std::string(what) + ": " + mdb_strerror(rc));
}

MDB_val asVal(std::string_view bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}

std::string_view asView(const MDB_val& val) {
  return std::string_view(static_cast<const char*>(val.mv_data), val.mv_size);
}

// Aborts the transaction unless it was committed, so no path leaks a reader slot.
class Txn {
 public:
  Txn() = default;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  int Begin(MDB_env* env, unsigned flags) { return mdb_txn_begin(env, nullptr, flags, &txn_); }
  int Commit() {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;  // a failed commit frees the transaction too
    return rc;
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

class Cursor {
 public:
  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() {
    if (cursor_ != nullptr) mdb_cursor_close(cursor_);
  }
  int Open(MDB_txn* txn, MDB_dbi dbi) { return mdb_cursor_open(txn, dbi, &cursor_); }
  MDB_cursor* get() const { return cursor_; }

 private:
  MDB_cursor* cursor_ = nullptr;
};

}  // namespace

struct FeedRegistry::Impl {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  ~Impl() {
    if (env != nullptr) mdb_env_close(env);
  }
};

FeedRegistry::FeedRegistry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FeedRegistry::~FeedRegistry() = default;

nostr::Result<std::unique_ptr<FeedRegistry>> FeedRegistry::Open(const std::string& directory) {
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    return nostr::Fail("mkdir " + directory + ": " + std::strerror(errno));
  }
  auto impl = std::make_unique<Impl>();
  if (int rc = mdb_env_create(&impl->env)) return std::unexpected(lmdbError("create env", rc));
  if (int rc = mdb_env_set_mapsize(impl->env, kMapSize)) {
    return std::unexpected(lmdbError("set map size", rc));
  }
  if (int rc = mdb_env_set_maxreaders(impl->env, kMaxReaders)) {
    return std::unexpected(lmdbError("set max readers", rc));
  }
  // MDB_NOTLS: a read transaction belongs to the call, not the thread, because work hops
  // between pool threads. No MDB_NOSYNC: every commit reaches the disk.
  if (int rc = mdb_env_open(impl->env, directory.c_str(), MDB_NOTLS, 0644)) {
    return std::unexpected(lmdbError("open " + directory, rc));
  }
  Txn txn;
  if (int rc = txn.Begin(impl->env, 0)) return std::unexpected(lmdbError("begin", rc));
  if (int rc = mdb_dbi_open(txn.get(), nullptr, 0, &impl->dbi)) {
    return std::unexpected(lmdbError("open database", rc));
  }
  if (int rc = txn.Commit()) return std::unexpected(lmdbError("commit", rc));
  return std::unique_ptr<FeedRegistry>(new FeedRegistry(std::move(impl)));
}

std::optional<std::string> FeedRegistry::Get(std::string_view key) const {
  if (key.empty() || key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(impl_->env))) {
    return std::nullopt;  // LMDB refuses such keys; they cannot be stored either
  }
  Txn txn;
  if (txn.Begin(impl_->env, MDB_RDONLY) != 0) return std::nullopt;
  MDB_val k = asVal(key);
  MDB_val value;
  if (mdb_get(txn.get(), impl_->dbi, &k, &value) != 0) return std::nullopt;
  return std::string(asView(value));  // copied before the transaction is released
}

nostr::Status FeedRegistry::Set(std::string_view key, std::string_view value) {
  Txn txn;
  if (int rc = txn.Begin(impl_->env, 0)) return std::unexpected(lmdbError("begin write", rc));
  MDB_val k = asVal(key);
  MDB_val v = asVal(value);
  if (int rc = mdb_put(txn.get(), impl_->dbi, &k, &v, 0)) {
    return std::unexpected(lmdbError("put", rc));
  }
  if (int rc = txn.Commit()) return std::unexpected(lmdbError("commit", rc));
  return {};
}

nostr::Status FeedRegistry::Walk(
    const std::function<void(std::string_view key, std::string_view value)>& visit) const {
  Txn txn;
  if (int rc = txn.Begin(impl_->env, MDB_RDONLY)) return std::unexpected(lmdbError("begin", rc));
  Cursor cursor;
  if (int rc = cursor.Open(txn.get(), impl_->dbi)) {
    return std::unexpected(lmdbError("open cursor", rc));
  }
  MDB_val key;
  MDB_val value;
  int rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT)) {
    visit(asView(key), asView(value));
  }
  if (rc != MDB_NOTFOUND) return std::unexpected(lmdbError("walk", rc));
  return {};
}

}  // namespace bridge
