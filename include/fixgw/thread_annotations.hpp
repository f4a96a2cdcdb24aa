// Locks whose use Clang checks at compile time (-Wthread-safety): what a lock guards is said on
// the member (GW_GUARDED_BY), what a function needs held or free on the function (GW_REQUIRES,
// GW_EXCLUDES), and a build that breaks the rule fails. Other compilers see plain std::mutex
// and std::shared_mutex, and the attributes vanish.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define GW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GW_THREAD_ANNOTATION(x)
#endif

#define GW_CAPABILITY(x) GW_THREAD_ANNOTATION(capability(x))
#define GW_SCOPED_CAPABILITY GW_THREAD_ANNOTATION(scoped_lockable)
#define GW_GUARDED_BY(x) GW_THREAD_ANNOTATION(guarded_by(x))
#define GW_ACQUIRED_BEFORE(...) GW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define GW_ACQUIRED_AFTER(...) GW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define GW_REQUIRES(...) GW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define GW_REQUIRES_SHARED(...) GW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define GW_ACQUIRE(...) GW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define GW_ACQUIRE_SHARED(...) GW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define GW_RELEASE(...) GW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define GW_RELEASE_SHARED(...) GW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define GW_TRY_ACQUIRE(...) GW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define GW_EXCLUDES(...) GW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace fix {

class UniqueLock;

// std::mutex, as a capability the analysis follows.
class GW_CAPABILITY("mutex") Mutex {
 public:
  void lock() GW_ACQUIRE() { mu_.lock(); }
  void unlock() GW_RELEASE() { mu_.unlock(); }
  bool try_lock() GW_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// std::shared_mutex, as a capability the analysis follows.
class GW_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() GW_ACQUIRE() { mu_.lock(); }
  void unlock() GW_RELEASE() { mu_.unlock(); }
  void lock_shared() GW_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() GW_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class GW_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Mutex& mu) GW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~LockGuard() GW_RELEASE() { mu_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex for its scope, alone or shared with other readers.
class GW_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) GW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() GW_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};
class GW_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) GW_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() GW_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a Mutex for its scope and may let go of it and take it again inside (unlock(),
// lock()); a condition variable waits on native(), which it releases while it waits and holds
// again when it returns, so that for the analysis the lock is held across the wait.
class GW_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) GW_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() GW_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() GW_ACQUIRE() { lock_.lock(); }
  void unlock() GW_RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace fix
