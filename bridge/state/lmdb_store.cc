#include "bridge/state/lmdb_store.h"

#include <lmdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "nostr/thread_annotations.h"

namespace bridge {

namespace {

// Room for millions of feeds; the file grows sparsely, so the size costs nothing up front.
constexpr size_t kMapSize = size_t{16} << 30;
// Read transactions of many worker threads at once.
constexpr unsigned kMaxReaders = 1024;
// Named databases beside the registry's main one.
constexpr unsigned kMaxSpaces = 32;

nostr::Error lmdbError(std::string_view what, int rc) {
  return nostr::Error::New(std::string(what) + ": " + mdb_strerror(rc));
}

MDB_val asVal(std::string_view bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}

std::string_view asView(const MDB_val& val) {
  return std::string_view(static_cast<const char*>(val.mv_data), val.mv_size);
}

// `directory` and each missing folder above it, rwxr-xr-x less the umask, as `mkdir -p` makes
// them (never the 0777 of std::filesystem).
nostr::Status makeDirectories(const std::string& directory) {
  for (size_t end = directory.find('/', 1);; end = directory.find('/', end + 1)) {
    const std::string prefix = directory.substr(0, end);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return nostr::Fail("mkdir " + prefix + ": " + std::strerror(errno));
    }
    if (end == std::string::npos) return {};
  }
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

// std::shared_mutex with the lock marks, so that what it guards is checked.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() TAVRIN_THREAD_ANNOTATION(acquire_shared_capability()) { mutex_.lock_shared(); }
  void unlock_shared() TAVRIN_THREAD_ANNOTATION(release_shared_capability()) {
    mutex_.unlock_shared();
  }

 private:
  std::shared_mutex mutex_;
};

// Holds `mutex` shared for its own lifetime, like std::shared_lock.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) TAVRIN_THREAD_ANNOTATION(acquire_shared_capability(mutex))
      : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds `mutex` exclusively for its own lifetime.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

struct Environment {
  MDB_env* env = nullptr;
  // LMDB allows one transaction at a time to open databases.
  mutable nostr::Mutex openMu;
  // LMDB keeps each named database as a record of the main database under its name; those
  // records are not registry records, so the "" space hides them: the names opened here and
  // any found on disk (spaces of another version of the program).
  mutable SharedMutex namesMu;
  mutable std::set<std::string, std::less<>> names GUARDED_BY(namesMu);

  ~Environment() {
    if (env != nullptr) mdb_env_close(env);
  }

  // Whether the main database's record (key, value) is a named database's entry.
  bool isSpaceRecord(std::string_view key, const MDB_val& value) const {
    if (key.empty() || !isSpaceName(key)) return false;
    {
      ReaderLock lock(namesMu);
      if (names.contains(key)) return true;
    }
    // A named database's entry is its fixed-size descriptor; only such records need the probe.
    if (value.mv_size != kSpaceRecordSize) return false;
    nostr::MutexLock lock(openMu);
    Txn probe;
    if (probe.Begin(env, MDB_RDONLY) != 0) return false;
    MDB_dbi dbi = 0;
    if (mdb_dbi_open(probe.get(), std::string(key).c_str(), 0, &dbi) != 0) return false;
    WriterLock namesLock(namesMu);
    names.emplace(key);
    return true;
  }

  // The size of LMDB's database descriptor, the value of a named database's entry.
  static constexpr size_t kSpaceRecordSize = 48;
};

class LmdbSpace final : public KeyValueSpace {
 public:
  LmdbSpace(const Environment& env, MDB_dbi dbi, bool isMain)
      : env_(env), dbi_(dbi), isMain_(isMain) {}

  nostr::Result<std::optional<std::string>> Get(std::string_view key) const override {
    if (key.empty() || key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(env_.env))) {
      return std::nullopt;  // LMDB refuses such keys; they cannot be stored either
    }
    Txn txn;
    if (int rc = txn.Begin(env_.env, MDB_RDONLY)) return std::unexpected(lmdbError("begin", rc));
    MDB_val k = asVal(key);
    MDB_val value;
    int rc = mdb_get(txn.get(), dbi_, &k, &value);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    if (rc != 0) return std::unexpected(lmdbError("get", rc));
    if (hidden(key, value)) return std::nullopt;
    return std::string(asView(value));  // copied before the transaction is released
  }

  nostr::Status Put(std::string_view key, std::string_view value) override {
    const Record record{std::string(key), std::string(value)};
    return PutMany(std::span(&record, 1));
  }

  nostr::Status PutMany(std::span<const Record> records) override {
    Txn txn;
    if (int rc = txn.Begin(env_.env, 0)) return std::unexpected(lmdbError("begin write", rc));
    for (const auto& [key, value] : records) {
      MDB_val k = asVal(key);
      MDB_val v = asVal(value);
      if (int rc = mdb_put(txn.get(), dbi_, &k, &v, 0)) {
        return std::unexpected(lmdbError("put", rc));
      }
    }
    if (int rc = txn.Commit()) return std::unexpected(lmdbError("commit", rc));
    return {};
  }

  nostr::Result<std::string> Claim(std::string_view key, std::string_view value) override {
    Txn txn;
    if (int rc = txn.Begin(env_.env, 0)) return std::unexpected(lmdbError("begin write", rc));
    MDB_val k = asVal(key);
    MDB_val v = asVal(value);
    // On a key already there LMDB leaves it and points `v` at the value in force.
    const int rc = mdb_put(txn.get(), dbi_, &k, &v, MDB_NOOVERWRITE);
    if (rc == MDB_KEYEXIST) return std::string(asView(v));
    if (rc != 0) return std::unexpected(lmdbError("put", rc));
    if (int committed = txn.Commit()) return std::unexpected(lmdbError("commit", committed));
    return std::string(value);
  }

  nostr::Status Erase(std::string_view key) override {
    if (key.empty()) return {};
    Txn txn;
    if (int rc = txn.Begin(env_.env, 0)) return std::unexpected(lmdbError("begin write", rc));
    MDB_val k = asVal(key);
    MDB_val value;
    if (int rc = mdb_get(txn.get(), dbi_, &k, &value); rc == MDB_NOTFOUND) return {};
    if (hidden(key, value)) return {};
    int rc = mdb_del(txn.get(), dbi_, &k, nullptr);
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) return std::unexpected(lmdbError("erase", rc));
    if (rc = txn.Commit(); rc != 0) return std::unexpected(lmdbError("commit", rc));
    return {};
  }

  nostr::Status Walk(std::string_view from, size_t limit, const Visitor& visit) const override {
    Txn txn;
    if (int rc = txn.Begin(env_.env, MDB_RDONLY)) return std::unexpected(lmdbError("begin", rc));
    Cursor cursor;
    if (int rc = cursor.Open(txn.get(), dbi_)) {
      return std::unexpected(lmdbError("open cursor", rc));
    }
    MDB_val key = asVal(from);
    MDB_val value;
    int rc = mdb_cursor_get(cursor.get(), &key, &value, from.empty() ? MDB_FIRST : MDB_SET_RANGE);
    for (size_t visited = 0; rc == 0 && visited < limit;
         rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT)) {
      if (hidden(asView(key), value)) continue;
      visit(asView(key), asView(value));
      ++visited;
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(lmdbError("walk", rc));
    return {};
  }

 private:
  bool hidden(std::string_view key, const MDB_val& value) const {
    return isMain_ && env_.isSpaceRecord(key, value);
  }

  const Environment& env_;
  MDB_dbi dbi_;
  bool isMain_;
};

class LmdbStore final : public KeyValueStore {
 public:
  nostr::Status Open(const std::string& directory) {
    if (auto made = makeDirectories(directory); !made) return made;
    if (int rc = mdb_env_create(&env_.env)) return std::unexpected(lmdbError("create env", rc));
    if (int rc = mdb_env_set_mapsize(env_.env, kMapSize)) {
      return std::unexpected(lmdbError("set map size", rc));
    }
    if (int rc = mdb_env_set_maxreaders(env_.env, kMaxReaders)) {
      return std::unexpected(lmdbError("set max readers", rc));
    }
    if (int rc = mdb_env_set_maxdbs(env_.env, kMaxSpaces)) {
      return std::unexpected(lmdbError("set max databases", rc));
    }
    // MDB_NOTLS: a read transaction belongs to the call, not the thread, because work hops
    // between pool threads. No MDB_NOSYNC: every commit reaches the disk.
    if (int rc = mdb_env_open(env_.env, directory.c_str(), MDB_NOTLS, 0644)) {
      return std::unexpected(lmdbError("open " + directory, rc));
    }
    if (auto main = Space(""); !main) return std::unexpected(main.error());
    return {};
  }

  nostr::Result<KeyValueSpace*> Space(std::string_view name) override {
    if (!isSpaceName(name)) return nostr::Fail("bad space name \"" + std::string(name) + "\"");
    nostr::MutexLock lock(env_.openMu);
    if (auto it = spaces_.find(name); it != spaces_.end()) return it->second.get();
    Txn txn;
    if (int rc = txn.Begin(env_.env, 0)) return std::unexpected(lmdbError("begin", rc));
    MDB_dbi dbi = 0;
    const std::string dbName(name);
    if (int rc = mdb_dbi_open(txn.get(), name.empty() ? nullptr : dbName.c_str(),
                              name.empty() ? 0 : MDB_CREATE, &dbi)) {
      return std::unexpected(lmdbError("open database " + dbName, rc));
    }
    if (int rc = txn.Commit()) return std::unexpected(lmdbError("commit", rc));
    if (!name.empty()) {
      WriterLock names(env_.namesMu);
      env_.names.insert(dbName);
    }
    auto space = std::make_unique<LmdbSpace>(env_, dbi, name.empty());
    KeyValueSpace* handle = space.get();
    spaces_.emplace(dbName, std::move(space));
    return handle;
  }

 private:
  Environment env_;
  std::map<std::string, std::unique_ptr<LmdbSpace>, std::less<>> spaces_ GUARDED_BY(env_.openMu);
};

}  // namespace

nostr::Result<std::unique_ptr<KeyValueStore>> openLmdbStore(const std::string& directory) {
  auto store = std::make_unique<LmdbStore>();
  if (auto opened = store->Open(directory); !opened) return std::unexpected(opened.error());
  return std::unique_ptr<KeyValueStore>(std::move(store));
}

}  // namespace bridge
