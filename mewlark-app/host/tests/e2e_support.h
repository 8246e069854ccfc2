#pragma once
// Shared by the end-to-end tests that run the real application under Xvfb.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace mewlark::host::testing {

// Polls the condition every 50 ms until it holds or the limit passes; the last answer decides.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A program run with its standard streams on files and this process's environment changed by
// `changes` (a value sets the variable, nullopt removes it). Killed on destruction unless it
// has been waited for.
class FileChild {
 public:
  using EnvChanges = std::map<std::string, std::optional<std::string>>;

  FileChild(const std::string& program, std::vector<std::string> args, const EnvChanges& changes,
            const std::filesystem::path& in, const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
    }
    for (const auto& [key, value] : changes) {
      if (value) env.push_back(key + "=" + *value);
    }
    args.insert(args.begin(), program);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~FileChild() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FileChild(const FileChild&) = delete;
  FileChild& operator=(const FileChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code (128 + the signal for a killed program) once it has ended.
  std::optional<int> exit_code() {
    int status = 0;
    if (!exit_code_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_code_;
  }
  // Waits up to `limit` for the end; the exit code, or nullopt when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    eventually([this] { return exit_code().has_value(); }, limit);
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// A desktop user's own folders under a test's root (the app's data in root/lad, the home in
// root/home), a user name of the platform's kind and plain log text.
inline FileChild::EnvChanges user_folders_env(const std::filesystem::path& root) {
  return {{"LOCALAPPDATA", (root / "lad").string()},
          {"HOME", (root / "home").string()},
          {"XDG_DATA_HOME", (root / "home/.local/share").string()},
          {"XDG_CONFIG_HOME", (root / "home/.config").string()},
          {"USERNAME", "tester"},
          {"NO_COLOR", "1"}};
}

// Every log file the application wrote in `logs_dir`, one after the other.
inline std::string logs_of(const std::filesystem::path& logs_dir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logs_dir, ec)) {
    if (entry.path().filename().string().starts_with("mewlark.log")) all += file_text(entry.path());
  }
  return all;
}

// One process of this machine's process table, as /proc/<pid>/stat says.
struct ProcessRow {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;  // 'Z': ended, not yet reaped
  std::string name;
};

inline std::vector<ProcessRow> process_rows() {
  std::vector<ProcessRow> rows;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessRow row{std::stoi(name), 0, 0, line.substr(open + 1, close - open - 1)};
    std::istringstream rest(line.substr(close + 1));
    rest >> row.state >> row.parent;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The web processes among the descendants of `pid` (the bar's and the settings window's).
inline std::vector<pid_t> web_processes_of(pid_t pid) {
  const std::vector<ProcessRow> rows = process_rows();
  std::map<pid_t, pid_t> parents;
  for (const ProcessRow& row : rows) parents[row.pid] = row.parent;
  std::vector<pid_t> out;
  for (const ProcessRow& row : rows) {
    if (!row.name.starts_with("WebKitWebProces")) continue;
    for (pid_t up = row.parent; up > 1; up = parents.contains(up) ? parents[up] : 0) {
      if (up == pid) {
        out.push_back(row.pid);
        break;
      }
    }
  }
  return out;
}

}  // namespace mewlark::host::testing
