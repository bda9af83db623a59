#pragma once
// Lock annotations that clang checks with -Wthread-safety (other compilers ignore them), and a
// mutex that carries them: std::mutex of libstdc++ is not annotated, so members guarded by one
// could not be checked. Use Mutex and MutexLock where a member says GUARDED_BY, and CondVar to
// wait on such a mutex.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TAVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAVRIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) TAVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace nostr {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction, like std::lock_guard; Unlock and Lock let
// it go and take it again in between (outside work done without the lock).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A condition variable over one Mutex, which the caller must hold (through a MutexLock) around
// every wait, as with LevelDB's port::CondVar; the analysis cannot tie the two, so the waits
// carry no mark. A wait lets the mutex go while it sleeps and holds it again when it returns;
// like std::condition_variable it may wake spuriously, so callers wait in a loop on their
// condition, which the analysis then checks under the lock.
class CondVar {
 public:
  explicit CondVar(Mutex& mutex) : mutex_(mutex) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() {
    std::unique_lock lock(mutex_.mutex_, std::adopt_lock);
    changed_.wait(lock);
    lock.release();
  }
  // False once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_.mutex_, std::adopt_lock);
    const bool inTime = changed_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return inTime;
  }
  void Signal() { changed_.notify_one(); }
  void SignalAll() { changed_.notify_all(); }

 private:
  Mutex& mutex_;
  std::condition_variable changed_;
};

}  // namespace nostr
