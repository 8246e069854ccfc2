#include "mewlark/ipc/stale_sockets.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc_test_support.h"
#include "mewlark/base/account.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/pipe_name.h"

namespace mewlark::ipc {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::PipeEnvFixture;

TEST(PipeSocketFileName, OnlyTheNamesOurPipesAreServedUnder) {
  struct Row {
    const char* name;
    bool ours;
  };
  const Row rows[] = {
      {"mewlark-tester-0123456789ab4def.sock", true},
      {"mewlark-dev_user-01-0123456789ab4def.sock", true},  // '-' inside the user part
      {"mewlark--0123456789ab4def.sock", true},             // empty user part
      {"mewlark-tester-0123456789AB4DEF.sock", false},       // nonces are lower case
      {"mewlark-tester-0123456789ab4de.sock", false},        // 15 characters
      {"mewlark-tester-0123456789ab4deg.sock", false},
      {"mewlark-Tester-0123456789ab4def.sock", false},       // user parts are lower case
      {"mewlark-0123456789ab4def.sock", false},
      {"tindrel-tester-0123456789ab4def.sock", false},
      {"mewlark-tester-0123456789ab4def.sock.old", false},
      {"session.nonce", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_pipe_socket_file_name(row.name), row.ours) << row.name;
}

// A socket file at `path`; `listening` keeps its listener open, otherwise the listener is closed
// at once and the file is left behind refusing connections, as after a crash.
class SocketFile {
 public:
  SocketFile(const fs::path& path, bool listening) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 4), 0);
    if (!listening) ::close(std::exchange(fd_, -1));
  }
  ~SocketFile() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

class StaleSockets : public PipeEnvFixture {
 protected:
  void SetUp() override {
    PipeEnvFixture::SetUp();
    runtime_ = root_ / "Mewlark" / "runtime";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    // The /tmp fallback is shared by every launch of this user; this test's files carry fresh
    // nonces and are removed afterwards.
    tmp_ = fmt::format("/tmp/mewlark-{}", ::geteuid());
    ::mkdir(tmp_.c_str(), 0700);
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& path : in_tmp_) fs::remove(path, ec);
    PipeEnvFixture::TearDown();
  }

  // Named as this account's pipes are.
  static std::string socket_name(std::string_view nonce) {
    return fmt::format("mewlark-{}-{}.sock", pipe_user_part(account_name()), nonce);
  }
  static std::string fresh_nonce() { return new_nonce(); }
  fs::path in_tmp(std::string name) { return in_tmp_.emplace_back(tmp_ / name); }

  fs::path runtime_;
  fs::path tmp_;
  std::vector<fs::path> in_tmp_;
};

TEST_F(StaleSockets, RemovesOnlyOurSocketsThatNobodyServes) {
  const fs::path dead = runtime_ / socket_name(fresh_nonce());
  const fs::path live = runtime_ / socket_name(fresh_nonce());
  const fs::path not_a_socket = runtime_ / socket_name(fresh_nonce());
  const fs::path current = runtime_ / socket_name("0123456789ab4def");  // the pipe of this launch
  const fs::path other_name = runtime_ / "other-program.sock";
  const fs::path dead_in_tmp = in_tmp(socket_name(fresh_nonce()));
  const fs::path live_in_tmp = in_tmp(socket_name(fresh_nonce()));

  SocketFile dead_socket(dead, false), live_socket(live, true), current_socket(current, false),
      other_socket(other_name, false), dead_tmp_socket(dead_in_tmp, false), live_tmp_socket(live_in_tmp, true);
  std::ofstream(not_a_socket) << "not a socket";
  // A dead socket of another user is left to that user (only possible to make as root).
  const fs::path foreign = runtime_ / socket_name(fresh_nonce());
  SocketFile foreign_socket(foreign, false);
  const bool have_foreign = ::chown(foreign.c_str(), 65534, 65534) == 0;

  LogCapture logs;
  std::vector<fs::path> removed = remove_stale_pipe_sockets(pipe_name_);

  // Dead sockets other launches left in the shared /tmp folder may go too; only ours are counted.
  std::erase_if(removed, [&](const fs::path& p) {
    return p.parent_path() != runtime_ && std::ranges::find(in_tmp_, p) == in_tmp_.end();
  });
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected{dead, dead_in_tmp};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dead)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dead_in_tmp)));
  for (const auto& kept : {live, not_a_socket, current, other_name, live_in_tmp}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  if (have_foreign) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(foreign)));
  }
  EXPECT_TRUE(logs.contains(fmt::format("removed stale pipe socket path={}", dead.string()))) << logs.text();
}

}  // namespace
}  // namespace mewlark::ipc
