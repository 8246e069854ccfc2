// In-process pipes for tests: a connect makes a socketpair, queues one end with the listener of
// that name and rings the listener's doorbell so an event loop sees it as readable.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "mewlark/platform/pipe_fake.h"

namespace mewlark::platform {

namespace {

// The connections that wait for one listener. The listener owns the queue and State only watches
// it, so the descriptors close once the listener is gone and no connect still holds it.
struct Queue {
  std::mutex mutex;
  std::deque<int> waiting;
  size_t backlog = 0;
  int doorbell[2] = {-1, -1};  // [0] is the listener's handle, [1] is rung by connect

  // Ends still waiting were never handed to a PipeStream, so the queue has to close them. A
  // doorbell of -1 was never opened, as when socketpair fails in listen.
  ~Queue() {
    for (int fd : waiting) ::close(fd);
    for (int fd : doorbell)
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Shared by FakePipes and its listeners, so a listener that outlives the FakePipes can still lock
// it and remove its name.
struct FakePipes::State {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Queue>, std::less<>> listeners;
  uint32_t own_uid = 1000;
  uint32_t peer_uid = 1000;
  int listen_error = 0;
};

namespace {

class FakePipeListener final : public PipeListener {
 public:
  FakePipeListener(std::shared_ptr<FakePipes::State> state, std::string name, std::shared_ptr<Queue> queue)
      : state_(std::move(state)), name_(std::move(name)), queue_(std::move(queue)) {}

  // The name goes while queue_ is still held. Until then listen refuses the name as in use, so
  // this cannot erase the entry of a successor.
  ~FakePipeListener() override {
    std::lock_guard lock(state_->mutex);
    state_->listeners.erase(name_);
  }

  int native_handle() const override { return queue_->doorbell[0]; }

  std::expected<PipeStream, PipeFailure> accept() override {
    // The uid is copied out and the state lock dropped before the queue lock is taken; connect
    // does the same, so the two mutexes are never nested.
    uint32_t uid;
    {
      std::lock_guard lock(state_->mutex);
      uid = state_->peer_uid;
    }
    std::lock_guard lock(queue_->mutex);
    if (queue_->waiting.empty()) return std::unexpected(pipe_failure(EAGAIN));
    const int fd = queue_->waiting.front();
    queue_->waiting.pop_front();
    char bell;
    // Takes back one byte for the one connection removed, so the handle stays readable while
    // others wait. The doorbell is non-blocking, so this read cannot hang.
    [[maybe_unused]] auto n = ::read(queue_->doorbell[0], &bell, 1);
    return PipeStream(fd, uid);
  }

 private:
  std::shared_ptr<FakePipes::State> state_;
  std::string name_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace

FakePipes::FakePipes() : state_(std::make_shared<State>()) {}
FakePipes::~FakePipes() = default;

std::expected<std::unique_ptr<PipeListener>, PipeFailure> FakePipes::listen(std::string_view pipe_name,
                                                                           int backlog) {
  std::lock_guard lock(state_->mutex);
  if (state_->listen_error != 0) return std::unexpected(pipe_failure(state_->listen_error));
  if (auto it = state_->listeners.find(pipe_name); it != state_->listeners.end() && !it->second.expired()) {
    return std::unexpected(pipe_failure(EADDRINUSE));
  }
  auto queue = std::make_shared<Queue>();
  // A negative backlog counts as 0, which still lets one client wait: connect tests 0 > 0 for the
  // first and passes it, then 1 > 0 for the second and refuses it with EAGAIN.
  queue->backlog = backlog < 0 ? 0 : static_cast<size_t>(backlog);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, queue->doorbell) != 0) {
    return std::unexpected(pipe_failure(errno));
  }
  state_->listeners[std::string(pipe_name)] = queue;
  return std::make_unique<FakePipeListener>(state_, std::string(pipe_name), std::move(queue));
}

std::expected<PipeStream, PipeFailure> FakePipes::connect(std::string_view pipe_name) {
  std::shared_ptr<Queue> queue;
  uint32_t uid;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->listeners.find(pipe_name);
    // The strong reference keeps the queue alive after the state lock is released, even if the
    // listener is destroyed meanwhile.
    if (it != state_->listeners.end()) queue = it->second.lock();
    uid = state_->peer_uid;
  }
  if (!queue) return std::unexpected(pipe_failure(ENOENT));
  std::lock_guard lock(queue->mutex);
  // Like the kernel: a client is refused once more than `backlog` wait.
  if (queue->waiting.size() > queue->backlog) return std::unexpected(pipe_failure(EAGAIN));
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::unexpected(pipe_failure(errno));
  }
  // Queueing and ringing happen under one lock, so a listener woken by the bell finds the
  // connection when its accept gets the mutex.
  queue->waiting.push_back(ends[1]);
  const char bell = 1;
  [[maybe_unused]] auto n = ::write(queue->doorbell[1], &bell, 1);
  return PipeStream(ends[0], uid);
}

uint32_t FakePipes::own_uid() const {
  std::lock_guard lock(state_->mutex);
  return state_->own_uid;
}

void FakePipes::set_peer_uid(uint32_t uid) {
  std::lock_guard lock(state_->mutex);
  state_->peer_uid = uid;
}

void FakePipes::fail_listen_with(int os_error) {
  std::lock_guard lock(state_->mutex);
  state_->listen_error = os_error;
}

}  // namespace mewlark::platform
