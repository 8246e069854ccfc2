#pragma once
// In-process pipes for tests.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "mewlark/platform/pipe.h"

namespace mewlark::platform {

// In-process pipes over socketpair for tests: one listener per name, scripted user ids.
class FakePipes final : public Pipes {
 public:
  FakePipes();
  ~FakePipes() override;

  std::expected<std::unique_ptr<PipeListener>, PipeFailure> listen(std::string_view pipe_name,
                                                                  int backlog) override;
  std::expected<PipeStream, PipeFailure> connect(std::string_view pipe_name) override;
  uint32_t own_uid() const override;

  // The user id a client sees for the server, and the server for its clients.
  void set_peer_uid(uint32_t uid);
  // Makes every listen() fail with this errno (0: succeed again).
  void fail_listen_with(int os_error);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mewlark::platform
