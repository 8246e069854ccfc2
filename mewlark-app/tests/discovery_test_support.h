#pragma once
// Fixtures of the discovery scanner tests: a temporary profile folder as HOME/USERPROFILE, a
// stepping clock, file writers with chosen modification times, and renamed copies of `sleep`
// standing in for agent programs on the real process table.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mewlark/app/app_state.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/platform/process_table_linux.h"
#include "mewlark/base/clock_fake.h"
#include "mewlark/base/env_fake.h"
#include "test_support.h"

extern char** environ;

namespace mewlark::testing {

// A profile folder of our own, a fixed user name and a clock that moves only when told to.
class DiscoveryFixture {
 public:
  static constexpr int64_t kStart = 1'800'000'000'000;

  DiscoveryFixture()
      : env_{{"HOME", dir_.path().string()}, {"USERPROFILE", dir_.path().string()}, {"USERNAME", "tester"}},
        env_scope_(env_),
        clock_(kStart),
        clock_scope_(clock_),
        state_(make_app_state({}, nullptr)) {}

  const std::filesystem::path& home() const { return dir_.path(); }
  FakeEnv& env() { return env_; }
  FakeClock& clock() { return clock_; }
  int64_t now() const { return clock_.now_unix_ms(); }
  AppState& state() { return *state_; }
  const std::shared_ptr<AppState>& shared_state() { return state_; }
  RecordingEmitter& emitter() { return emitter_; }

  // Writes the file (creating folders) and sets its modification time to `mtime_ms`.
  static void write(const std::filesystem::path& path, std::string_view text, int64_t mtime_ms) {
    std::filesystem::create_directories(path.parent_path());
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    set_mtime(path, mtime_ms);
  }
  static void append(const std::filesystem::path& path, std::string_view text, int64_t mtime_ms) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out << text;
    }
    set_mtime(path, mtime_ms);
  }
  static void set_mtime(const std::filesystem::path& path, int64_t mtime_ms) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = mtime_ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (mtime_ms % 1000) * 1'000'000;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  // A copy of the session record, if there is one.
  std::optional<Session> session(const std::string& id) {
    auto sessions = state_->sessions->lock();
    auto found = sessions->find(id);
    if (found == sessions->end()) return std::nullopt;
    return found->second;
  }

  size_t session_events() const {
    size_t count = 0;
    for (const auto& event : emitter_.events) count += event.event == "mewlark:sessions";
    return count;
  }

 private:
  TempDir dir_;
  FakeEnv env_;
  ScopedEnv env_scope_;
  FakeClock clock_;
  ScopedClock clock_scope_;
  std::shared_ptr<AppState> state_;
  RecordingEmitter emitter_;
};

// The real process table, with its listing narrowed to this test program's own descendants: tests
// run side by side (and real agents may run on the machine), and their renamed processes must not
// reach the scanner under test. Everything else reads /proc as the application does.
class OwnProcessTreeTable final : public platform::ProcessTable {
 public:
  std::vector<platform::ProcessEntry> snapshot() const override {
    auto all = real_.snapshot();
    std::map<platform::Pid, platform::Pid> parent;
    for (const auto& e : all) parent[e.pid] = e.parent_pid;
    const platform::Pid self = real_.own_pid();
    std::vector<platform::ProcessEntry> out;
    for (auto& e : all) {
      platform::Pid at = e.parent_pid;
      for (int depth = 0; depth < 64 && at != 0 && at != self; ++depth) {
        auto up = parent.find(at);
        at = up == parent.end() ? 0 : up->second;
      }
      if (at == self) out.push_back(std::move(e));
    }
    return out;
  }
  std::optional<platform::ProcessEntry> entry(platform::Pid pid) const override { return real_.entry(pid); }
  std::optional<int64_t> start_time_ms(platform::Pid pid) const override { return real_.start_time_ms(pid); }
  std::optional<uint64_t> cpu_time_ms(platform::Pid pid) const override { return real_.cpu_time_ms(pid); }
  std::optional<std::vector<std::string>> command_line(platform::Pid pid) const override {
    return real_.command_line(pid);
  }
  std::optional<std::string> environment_variable(platform::Pid pid, const std::string& name) const override {
    return real_.environment_variable(pid, name);
  }
  std::optional<std::string> executable_path(platform::Pid pid) const override { return real_.executable_path(pid); }
  std::optional<std::string> working_directory(platform::Pid pid) const override {
    return real_.working_directory(pid);
  }
  platform::Pid own_pid() const override { return real_.own_pid(); }
  std::optional<std::string> own_executable_path() const override { return real_.own_executable_path(); }
  std::optional<std::vector<std::string>> open_files(platform::Pid pid) const override { return real_.open_files(pid); }
  std::optional<uint32_t> real_uid(platform::Pid pid) const override { return real_.real_uid(pid); }
  std::optional<uint32_t> own_real_uid() const override { return real_.own_real_uid(); }

 private:
  platform::LinuxProcessTable real_;
};

class OwnProcessTree {
 public:
  OwnProcessTree() : scope_(table_) {}

 private:
  OwnProcessTreeTable table_;
  platform::ScopedProcessTable scope_;
};

// A copy of `sleep` under an agent's program name, run by `sh -c` so that a shell hosts it (the
// plain console host of the scans). Killed with its shell at the end of the scope.
class FakeAgentProcess {
 public:
  // `held_file`: a file the agent holds open while it runs (as Codex holds its rollout).
  // `account`: another account to run it (and its shell) for; needs root, and a `folder` that
  // account can reach.
  FakeAgentProcess(const std::filesystem::path& folder, const std::string& program_name,
                   const std::optional<std::filesystem::path>& held_file = std::nullopt,
                   std::optional<uid_t> account = std::nullopt) {
    std::filesystem::create_directories(folder);
    program_ = folder / program_name;
    std::filesystem::copy_file("/bin/sleep", program_, std::filesystem::copy_options::overwrite_existing);
    using std::filesystem::perms;
    std::filesystem::permissions(program_, account ? perms::owner_all | perms::group_read | perms::group_exec |
                                                         perms::others_read | perms::others_exec
                                                   : perms::owner_all);
    std::string script = "'" + program_.string() + "' 60";
    if (held_file) script += " 3<'" + held_file->string() + "'";
    script += "; true";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    if (account) {
      shell_ = ::fork();
      if (shell_ == 0) {
        // Only calls that are safe after a fork of a threaded program.
        if (::setgroups(0, nullptr) != 0 || ::setgid(*account) != 0 || ::setuid(*account) != 0) ::_exit(126);
        ::execve("/bin/sh", const_cast<char**>(argv), environ);
        ::_exit(127);
      }
    } else if (posix_spawnp(&shell_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      shell_ = 0;
    }
    if (shell_ <= 0) {  // never signal pid 0 or -1: they name whole groups
      shell_ = 0;
      shell_reaped_ = true;
      return;
    }
    for (int i = 0; i < 400 && !pid_; ++i) {
      for (const auto& entry : platform::process_table().snapshot())
        if (entry.parent_pid == static_cast<platform::Pid>(shell_) && entry.name == program_name) pid_ = entry.pid;
      if (!pid_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FakeAgentProcess() {
    if (pid_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
    if (!shell_reaped_) {
      ::kill(shell_, SIGKILL);
      ::waitpid(shell_, nullptr, 0);
    }
  }
  platform::Pid pid() const { return pid_; }
  platform::Pid shell() const { return static_cast<platform::Pid>(shell_); }
  // Ends the agent process and waits until the process table no longer lists it.
  void stop() {
    if (!pid_) return;
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    if (!shell_reaped_) ::waitpid(shell_, nullptr, 0);
    shell_reaped_ = true;
    pid_ = 0;
  }

 private:
  std::filesystem::path program_;
  pid_t shell_ = 0;
  platform::Pid pid_ = 0;
  bool shell_reaped_ = false;
};

}  // namespace mewlark::testing

#include "mewlark/app/discovery/claude_transcripts.h"
#include "mewlark/app/discovery/codex_rollout.h"
#include "mewlark/app/discovery/recent_files.h"

namespace mewlark::discovery {

// Runs a resumable parser over a whole text: lines split at line feeds, trimmed, blank ones skipped.
template <class Parser>
std::optional<typename Parser::Summary> parse_whole_text(std::string_view text, int64_t modified_ms,
                                                         const std::filesystem::path& path) {
  typename Parser::State state{};
  feed_lines<Parser>(state, text);
  return Parser::finish(state, modified_ms, path);
}

// A whole transcript or rollout at once, as the scanners' cache reads a growing file in pieces.
inline std::optional<ClaudeTranscriptSummary> parse_claude_transcript(std::string_view text, int64_t modified_ms,
                                                                      const std::filesystem::path& path) {
  return parse_whole_text<ClaudeTranscriptParser>(text, modified_ms, path);
}
inline std::optional<CodexRolloutSummary> parse_codex_rollout(std::string_view text, int64_t modified_ms,
                                                              const std::filesystem::path& path) {
  return parse_whole_text<CodexRolloutParser>(text, modified_ms, path);
}

}  // namespace mewlark::discovery
