#pragma once
// Fuzz targets run each input on a thread with a small stack: a parse that recurses over the
// input's depth then overflows it at a depth a fuzzer reaches with short inputs, instead of only
// at the tens of thousands of levels the 8 MiB main stack holds. One thread serves every input
// (a thread per input would cost more than most inputs).

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <mutex>

namespace mewlark::fuzz {

inline constexpr size_t kSmallStackBytes = 512 * 1024;

class SmallStackWorker {
 public:
  SmallStackWorker() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kSmallStackBytes);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, &SmallStackWorker::loop, this) != 0) std::abort();
    pthread_attr_destroy(&attributes);
    pthread_detach(thread);
  }
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    job_ = &job;
    changed_.notify_all();
    changed_.wait(lock, [this] { return job_ == nullptr; });
  }

 private:
  static void* loop(void* self) {
    auto* worker = static_cast<SmallStackWorker*>(self);
    std::unique_lock lock(worker->mutex_);
    for (;;) {
      worker->changed_.wait(lock, [worker] { return worker->job_ != nullptr; });
      (*worker->job_)();
      worker->job_ = nullptr;
      worker->changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* job_ = nullptr;
};

inline void run_on_small_stack(const std::function<void()>& body) {
  static SmallStackWorker& worker = *new SmallStackWorker;  // lives until the process ends
  worker.run(body);
}

}  // namespace mewlark::fuzz
