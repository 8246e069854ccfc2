#pragma once
// Shared set-up of the diagnostics and update tests: a temporary LocalAppData and PATH, a fixed
// clock, a real settings store, stand-in programs and a responder that keeps a command's answer.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mewlark/app/commands/command_table.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/storage/storage.h"
#include "mewlark/base/clock_fake.h"
#include "mewlark/base/env_fake.h"
#include "test_support.h"

namespace mewlark::testing {

// 2023-11-14T22:13:20Z
inline constexpr int64_t kFixedNowMs = 1'700'000'000'000;

class ProfileFixture : public ::testing::Test {
 protected:
  ProfileFixture()
      : env_{{"LOCALAPPDATA", (dir_.path() / "local").string()}, {"PATH", (dir_.path() / "bin").string()}},
        scoped_env_(env_),
        clock_(kFixedNowMs),
        scoped_clock_(clock_) {
    std::filesystem::create_directories(dir_.path() / "bin");
    store_ = open_storage_at(dir_.path() / "mewlark.db").value();
  }

  std::filesystem::path local() const { return dir_.path() / "local"; }
  std::filesystem::path diagnostics_folder() const { return local() / "Mewlark" / "diagnostics"; }
  std::filesystem::path store_file() const { return diagnostics_folder() / "quality-diagnostics.json"; }
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(store_->set_setting(key, value)); }

  // A shell script standing in for a program on the test's PATH.
  void stand_in(const std::string& name, const std::string& body) {
    auto path = dir_.path() / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  static std::string slurp(const std::filesystem::path& path) { return read_file(path).value_or("<missing>"); }

  TempDir dir_;
  FakeEnv env_;
  ScopedEnv scoped_env_;
  FakeClock clock_;
  ScopedClock scoped_clock_;
  std::shared_ptr<Storage> store_;
};

struct CommandAnswer {
  std::optional<Json> value;
  std::optional<std::string> error;
};

class KeepingResponder final : public CommandResponder {
 public:
  void resolve(const Json& value) override { keep({value, std::nullopt}); }
  void reject(std::string error) override { keep({std::nullopt, std::move(error)}); }
  std::optional<CommandAnswer> answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  void keep(CommandAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  mutable std::mutex mutex_;
  std::optional<CommandAnswer> answer_;
};

// Runs one command synchronously (the table's spawner runs tasks inline) and gives its answer.
inline CommandAnswer call_command(CommandTable& table, std::string_view window, std::string_view name,
                                  const Json& args = Json::object()) {
  auto responder = std::make_shared<KeepingResponder>();
  EXPECT_TRUE(table.handle(window, name, args, responder)) << name;
  auto answer = responder->answer();
  EXPECT_TRUE(answer.has_value()) << name;
  return answer.value_or(CommandAnswer{});
}

}  // namespace mewlark::testing
