#pragma once
// The pipe as a Unix-domain stream socket: the backend behind pipes() and system_pipes().

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "mewlark/platform/pipe.h"

namespace mewlark::platform {

class LinuxPipes final : public Pipes {
 public:
  std::expected<std::unique_ptr<PipeListener>, PipeFailure> listen(std::string_view pipe_name,
                                                                  int backlog) override;
  std::expected<PipeStream, PipeFailure> connect(std::string_view pipe_name) override;
  uint32_t own_uid() const override;
};

}  // namespace mewlark::platform
