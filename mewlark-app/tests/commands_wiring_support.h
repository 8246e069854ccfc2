/*
 * Sends commands to a real command table and hands their answers back to the test. `send` passes
 * the table a recorder for the reply; work the table wants done elsewhere lands in a queue, which
 * `run_spawned` empties on the test's own thread, so a test can look at the state before and
 * after. `call` joins the two steps. The environment and process table are replaced for as long as
 * a fixture lives, which is how the commands find the temporary folders.
 */
#pragma once
// Fixture of the command wiring tests: the core command table with the integration and terminal
// commands wired, over temporary profile, data and PATH folders (through FakeEnv), a fake
// process table naming a program folder that holds stand-in helper programs, a real settings
// store and a recording host.

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch_test_support.h"
#include "mewlark/app/commands/command_table.h"
#include "mewlark/app/commands/integration_commands.h"
#include "mewlark/base/env.h"
#include "mewlark/platform/process_table_fake.h"
#include "mewlark/storage/storage.h"
#include "mewlark/base/env_fake.h"
#include "test_support.h"

namespace mewlark::testing {

// After a reply exactly one member is set. A command that answers null sets `value` to a JSON
// null, which differs from an empty `value`.
struct Answer {
  std::optional<Json> value;
  std::optional<std::string> error;
};

class AnswerRecorder final : public CommandResponder {
 public:
  void resolve(const Json& value) override { store({value, std::nullopt}); }
  void reject(std::string error) override { store({std::nullopt, std::move(error)}); }
  // Returns a copy made under the lock; empty until the command has answered.
  std::optional<Answer> answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  void store(Answer answer) {
    std::lock_guard lock(mutex_);
    // A second answer fails the test but still replaces the first.
    EXPECT_FALSE(answer_) << "a command answered twice";
    answer_ = std::move(answer);
  }
  mutable std::mutex mutex_;
  std::optional<Answer> answer_;
};

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// text is flushed and the file closed before the mode is changed.
inline void write_text(const std::filesystem::path& path, std::string_view text, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WiringTest : public ::testing::Test {
 protected:
  WiringTest() {
    for (const auto& dir : {home, local, bin, program_dir}) std::filesystem::create_directories(dir);
    // Both profile variables point to one folder, so the lookup lands there whichever is read.
    // PATH holds `bin` alone, which keeps tools installed on the machine out of the results.
    env_.set("HOME", home.string());
    env_.set("USERPROFILE", home.string());
    env_.set("LOCALAPPDATA", local.string());
    env_.set("PATH", bin.string());
    processes_.set_own_executable_path((program_dir / "mewlark-app").string());
    write_text(program_dir / "mewlark-hook", "#!/bin/sh\n", true);
    write_text(program_dir / "mewlark-cli", "#!/bin/sh\n", true);
    auto opened = open_storage_at(tmp_.path() / "db" / "mewlark.db");
    EXPECT_TRUE(opened);
    // ASSERT can't be used in a constructor, so a failed opening is recorded and `store` stays
    // null.
    if (opened) store = *opened;
    state = make_app_state({}, store);
    app = std::make_shared<AppHandle>(AppHandle{host, host});
    register_integration_commands(table, {app, state, agents::IdeBridgeServices{
                                                          .source_dir = [this] { return bridge_source; },
                                                          .timings = {.probe_deadline_ms = 20,
                                                                      .probe_poll_ms = 5,
                                                                      .probe_retries = 0,
                                                                      .probe_retry_sleep_ms = 1,
                                                                      .wake_wait_ms = 20,
                                                                      .wake_poll_ms = 5}}});
    register_terminal_commands(table, app_terminal_services(app, state));
  }

  // Calls a command as the page does; spawned tasks wait in a queue until `run_spawned`.
  std::shared_ptr<AnswerRecorder> send(std::string_view window, std::string_view name, const Json& args = Json::object()) {
    auto recorder = std::make_shared<AnswerRecorder>();
    // False from the table means that the name has no body, which is a mistake in the wiring or
    // the test, not a refused command.
    EXPECT_TRUE(table.handle(window, name, args, recorder)) << name << " has no body";
    return recorder;
  }
  void run_spawned() {
    while (!spawned.empty()) {
      // Each task leaves the queue before it runs, so one that spawns another can append to it,
      // and that one runs in the same loop.
      auto task = std::move(spawned.front());
      spawned.pop_front();
      task();
    }
  }
  // Calls and runs the command to its answer.
  Answer call(std::string_view window, std::string_view name, const Json& args = Json::object()) {
    auto recorder = send(window, name, args);
    run_spawned();
    auto answer = recorder->answer();
    EXPECT_TRUE(answer) << name << " never answered";
    return answer.value_or(Answer{});
  }
  // A key never stored and a failed read both come back empty.
  std::optional<std::string> setting(std::string_view key) {
    auto value = store->get_setting(key);
    return value ? *value : std::nullopt;
  }

  // Declared first because the folders below are built from its path; members are initialized in
  // declaration order.
  TempDir tmp_;
  const std::filesystem::path home = tmp_.path() / "home";
  const std::filesystem::path local = tmp_.path() / "local";
  const std::filesystem::path bin = tmp_.path() / "bin";
  const std::filesystem::path program_dir = tmp_.path() / "program";

  // The editor bridge's source as the bridge commands are given it (none: nowhere); their probe
  // waits are short.
  std::optional<std::filesystem::path> bridge_source;
  FakeEnv env_;
  ScopedEnv scoped_env_{env_};
  platform::FakeProcessTable processes_;
  platform::ScopedProcessTable scoped_processes_{processes_};
  std::shared_ptr<Storage> store;
  std::shared_ptr<AppState> state;
  RecordingHost host;
  std::shared_ptr<AppHandle> app;
  // Stands before the table, whose callback appends to it, so it is built earlier and destroyed
  // later.
  std::deque<std::function<void()>> spawned;
  CommandTable table{[this](std::function<void()> task) { spawned.push_back(std::move(task)); }};
};

}  // namespace mewlark::testing
