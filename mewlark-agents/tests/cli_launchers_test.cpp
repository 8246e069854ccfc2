/*
 * Checks the small scripts that start AI command-line tools through mewlark-cli, and the ways
 * their folder gets onto the user's PATH. The first tests compare script texts and path handling
 * as strings; later ones edit start-up files in temporary folders and run real shells on them. The
 * Launchers fixture joins both halves: it hands install_cli_launchers a context whose callbacks
 * change a fake environment and a temporary profile, so a whole install can be repeated, made to
 * fail and inspected.
 */
#include "mewlark/agents/cli_launchers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "mewlark/base/env.h"
#include "mewlark/base/env_fake.h"
#include "mewlark/platform/child_process_fake.h"
#include "test_support.h"

namespace mewlark::agents {
namespace {

// Every file of one install, in writing order: the generic pair and its shims, then per row of
// the catalogue, each calling its executable in `resolved`.
std::vector<LauncherFile> launcher_files(CommandStyle style, std::string_view cli_path,
                                         std::span<const std::string> resolved) {
  std::vector<LauncherFile> files = generic_launcher_files(style, cli_path);
  // resolved[i] belongs to AI_CLI_TOOLS[i], so both must be in the same order. A shorter
  // `resolved` simply ends the list early.
  for (size_t i = 0; i < AI_CLI_TOOLS.size() && i < resolved.size(); ++i) {
    for (LauncherFile& file : row_launcher_files(style, cli_path, AI_CLI_TOOLS[i], resolved[i])) files.push_back(std::move(file));
  }
  return files;
}

using namespace testing;
namespace fs = std::filesystem;

// The mode is set after the text is written, because the file has to exist first. Without the
// execute bit the Posix search would pass the file over.
void make_executable(const fs::path& path, const std::string& text = "#!/bin/sh\n") {
  spit(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// The path holds a blank and a single quote, which the two script languages treat differently.
// PowerShell text in single quotes doubles the quote (O'Neil becomes O''Neil), while the cmd text
// stands in double quotes and leaves it alone.
TEST(LauncherScripts, WindowsTexts) {
  const std::string cli = "C:\\Program Files\\O'Neil\\mewlark-cli.exe";
  // @Rest passes the remaining arguments on one by one, so an argument with blanks stays whole.
  // The last line hands the program's exit code to the caller.
  EXPECT_EQ(generic_powershell_launcher(cli),
            "param(\n"
            "  [Parameter(Mandatory=$true, Position=0)] [string] $Agent,\n"
            "  [Parameter(Mandatory=$true, Position=1)] [string] $Command,\n"
            "  [Parameter(ValueFromRemainingArguments=$true)] [string[]] $Rest\n"
            ")\n"
            "$ErrorActionPreference = 'Stop'\n"
            "& 'C:\\Program Files\\O''Neil\\mewlark-cli.exe' --agent $Agent -- $Command @Rest\n"
            "exit $LASTEXITCODE\n");
  // %~dp0 is the folder of the running batch file, so the script next to it is found even when
  // that folder is not on PATH.
  EXPECT_EQ(generic_cmd_launcher(),
            "@echo off\npowershell -NoProfile -ExecutionPolicy Bypass -File \"%~dp0mewlark-ai.ps1\" %*\nexit /b "
            "%ERRORLEVEL%\n");
  EXPECT_EQ(legacy_generic_powershell_launcher(),
            "$ErrorActionPreference = 'Stop'\n& \"$PSScriptRoot\\mewlark-ai.ps1\" @args\nexit $LASTEXITCODE\n");
  EXPECT_EQ(legacy_generic_cmd_launcher(), "@echo off\ncall \"%~dp0mewlark-ai.cmd\" %*\nexit /b %ERRORLEVEL%\n");

  // Fixed arguments of a row go between the command and the user's own: here "copilot" always
  // follows "gh".
  const std::vector<std::string> copilot{"copilot"};
  EXPECT_EQ(powershell_launcher(cli, "Copilot", "gh", copilot),
            "$ErrorActionPreference = 'Stop'\n"
            "& 'C:\\Program Files\\O''Neil\\mewlark-cli.exe' --agent 'Copilot' -- 'gh' 'copilot' @args\n"
            "exit $LASTEXITCODE\n");
  EXPECT_EQ(cmd_launcher(cli, "Copilot", "gh", copilot),
            "@echo off\n\"C:\\Program Files\\O'Neil\\mewlark-cli.exe\" --agent \"Copilot\" -- \"gh\" \"copilot\" "
            "%*\nexit /b %ERRORLEVEL%\n");
  EXPECT_EQ(powershell_launcher(cli, "Kimi Code", "C:\\It's\\kimi.exe", {}),
            "$ErrorActionPreference = 'Stop'\n"
            "& 'C:\\Program Files\\O''Neil\\mewlark-cli.exe' --agent 'Kimi Code' -- 'C:\\It''s\\kimi.exe' @args\n"
            "exit $LASTEXITCODE\n");
  // Inside cmd's double quotes a double quote is doubled: say "x" becomes "say ""x""".
  EXPECT_EQ(cmd_launcher("C:\\m\\mewlark-cli.exe", "A", "a", std::vector<std::string>{"say \"x\""}),
            "@echo off\n\"C:\\m\\mewlark-cli.exe\" --agent \"A\" -- \"a\" \"say \"\"x\"\"\" %*\nexit /b %ERRORLEVEL%\n");
  EXPECT_EQ(legacy_powershell_launcher("qwen-code"),
            "$ErrorActionPreference = 'Stop'\n& \"$PSScriptRoot\\mewlark-qwen-code.ps1\" @args\nexit $LASTEXITCODE\n");
  EXPECT_EQ(legacy_cmd_launcher("qwen-code"), "@echo off\ncall \"%~dp0mewlark-qwen-code.cmd\" %*\nexit /b %ERRORLEVEL%\n");
}

// A single-quoted sh text cannot contain a single quote, so the text is closed, an escaped quote
// is added, and it is opened again: o'n becomes o'\''n. Because of exec, the caller sees the exit
// status of mewlark-cli itself.
TEST(LauncherScripts, PosixTextsAndFileSets) {
  EXPECT_EQ(posix_launcher("/opt/o'n/mewlark-cli", "Copilot", "gh", std::vector<std::string>{"copilot"}),
            "#!/bin/sh\nexec '/opt/o'\\''n/mewlark-cli' --agent 'Copilot' -- 'gh' 'copilot' \"$@\"\n");
  // The argument count is tested before `shift 2`, which needs two arguments to remove. With
  // fewer, the script prints its usage to standard error and leaves with 64.
  EXPECT_EQ(posix_generic_launcher("/opt/m/mewlark-cli"),
            "#!/bin/sh\n"
            "if [ \"$#\" -lt 2 ]; then\n"
            "  echo 'usage: mewlark-ai <agent> <command> [args...]' >&2\n"
            "  exit 64\n"
            "fi\n"
            "agent=$1\n"
            "command=$2\n"
            "shift 2\n"
            "exec '/opt/m/mewlark-cli' --agent \"$agent\" -- \"$command\" \"$@\"\n");
  EXPECT_EQ(posix_legacy_launcher("mewlark-claude"), "#!/bin/sh\nexec \"$(dirname \"$0\")/mewlark-claude\" \"$@\"\n");

  std::vector<std::string> resolved;
  for (const AiCliToolRow& row : AI_CLI_TOOLS) resolved.emplace_back(row.command);
  std::vector<LauncherFile> windows = launcher_files(CommandStyle::Windows, "C:\\m\\mewlark-cli.exe", resolved);
  std::vector<LauncherFile> posix = launcher_files(CommandStyle::Posix, "/m/mewlark-cli", resolved);
  // Windows has 4 generic files and 4 for each of 18 rows, 76 together; Posix has 2 and 2, 38
  // together. On Windows the first row therefore takes indexes 4 to 7.
  ASSERT_EQ(windows.size(), 4u + 18u * 4u);
  ASSERT_EQ(posix.size(), 2u + 18u * 2u);
  EXPECT_EQ(windows[4].name, "mewlark-claude.ps1");
  EXPECT_EQ(windows[7].name, "tindrel-claude.cmd");
  EXPECT_EQ(windows.back().name, "tindrel-qwen-code.cmd");
  EXPECT_EQ(posix[1].name, "tindrel-ai");
  EXPECT_EQ(posix.back().name, "tindrel-qwen-code");
  EXPECT_EQ(retired_launcher_names(CommandStyle::Windows).front(), "mewlark-aider.ps1");
  // The six retired names each stand for two files on Windows, hence 12.
  EXPECT_EQ(retired_launcher_names(CommandStyle::Windows).size(), 12u);
  EXPECT_EQ(retired_launcher_names(CommandStyle::Posix),
            (std::vector<std::string>{"mewlark-aider", "tindrel-aider", "mewlark-gemini", "tindrel-gemini",
                                      "mewlark-gemini-cli", "tindrel-gemini-cli"}));
}

// The launcher is looked for beside the application. When the application's path has no folder, or
// is not known, the bare file name is returned, without a leading separator.
TEST(LauncherPath, Folders) {
  EXPECT_EQ(cli_launcher_path_for("/opt/m/mewlark-app", CommandStyle::Posix), "/opt/m/mewlark-cli");
  EXPECT_EQ(cli_launcher_path_for("C:\\M\\mewlark-app.exe", CommandStyle::Windows), "C:\\M\\mewlark-cli.exe");
  EXPECT_EQ(cli_launcher_path_for(std::nullopt, CommandStyle::Windows), "mewlark-cli.exe");
  EXPECT_EQ(cli_launcher_path_for("mewlark-app", CommandStyle::Posix), "mewlark-cli");
  FakeEnv env{{"LOCALAPPDATA", "/data/local"}};
  // helper_bin_dir reads LOCALAPPDATA from the fake environment for as long as `scoped` lives.
  ScopedEnv scoped(env);
  EXPECT_EQ(helper_bin_dir(), fs::path("/data/local/Mewlark/bin"));
}

TEST(LauncherPath, EntriesAndUpdates) {
  struct Case {
    const char* path;
    const char* dir;
    CommandStyle style;
    bool on;
  };
  // Windows entries are compared without regard to case, slash direction, enclosing quotes, outer
  // blanks or trailing separators. For Posix a trailing slash is ignored too, but case counts:
  // /HOME/u and /home/u are different folders.
  const Case cases[] = {
      {"C:\\Windows;\"c:/users/u/appdata/local/mewlark/bin/\"", "C:\\Users\\U\\AppData\\Local\\Mewlark\\bin",
       CommandStyle::Windows, true},
      {"C:\\Windows; C:\\USERS\\U\\APPDATA\\LOCAL\\MEWLARK\\BIN\\\\ ", "C:\\Users\\U\\AppData\\Local\\Mewlark\\bin",
       CommandStyle::Windows, true},
      {"C:\\Windows;;", "C:\\Mewlark\\bin", CommandStyle::Windows, false},
      {"/usr/bin:/home/u/.local/share/Mewlark/bin/", "/home/u/.local/share/Mewlark/bin", CommandStyle::Posix, true},
      {"/usr/bin:/HOME/u/.local/share/Mewlark/bin", "/home/u/.local/share/Mewlark/bin", CommandStyle::Posix, false},
      {"", "/m/bin", CommandStyle::Posix, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_dir_on_path(c.path, c.dir, c.style), c.on) << c.path;

  // Empty entries at the end are dropped before the folder is appended. On Posix this matters:
  // "/usr/bin::/m/bin" would hold an empty entry, which shells read as the current folder.
  EXPECT_EQ(path_with_dir("C:\\Windows;;", "C:\\M\\bin", CommandStyle::Windows), "C:\\Windows;C:\\M\\bin");
  EXPECT_EQ(path_with_dir("  ", "C:\\M\\bin", CommandStyle::Windows), "C:\\M\\bin");
  EXPECT_EQ(path_with_dir("/usr/bin:", "/m/bin", CommandStyle::Posix), "/usr/bin:/m/bin");
  // Each layer hides the next: the outer blanks must go before the quotes, and the quotes before
  // the trailing backslashes. Then slashes are turned and letters lowered, which gives c:\a\b.
  EXPECT_EQ(normalize_path_entry(" \"C:/A/B\\\\\" ", CommandStyle::Windows), "c:\\a\\b");
  // The root keeps its slash; stripped like other trailing separators, it would become an empty
  // entry.
  EXPECT_EQ(normalize_path_entry("/", CommandStyle::Posix), "/");
}

// One folder has a semicolon in its name. On Windows it must be quoted in PATH to remain one
// entry, while on Posix the semicolon is an ordinary character.
TEST(LauncherPath, FindOnPath) {
  TempDir dir;
  fs::path first = dir.path() / "first", second = dir.path() / "sec;ond";
  make_executable(second / "gh.EXE");
  make_executable(first / "claude.cmd");
  spit(first / "codex", "not executable\n");
  make_executable(second / "codex");
  FakeEnv env{{"PATH", first.string() + ";\"" + second.string() + "\""}, {"PATHEXT", ".EXE"}};
  ScopedEnv scoped(env);
  EXPECT_EQ(find_on_path("gh", CommandStyle::Windows), second / "gh.EXE");
  EXPECT_EQ(find_on_path("claude", CommandStyle::Windows), std::nullopt);  // .cmd is not in PATHEXT
  // A name that already has an extension is found as written, whatever PATHEXT lists.
  EXPECT_EQ(find_on_path("claude.cmd", CommandStyle::Windows), first / "claude.cmd");
  EXPECT_EQ(find_on_path((second / "gh.EXE").string(), CommandStyle::Windows), second / "gh.EXE");

  // The leading colon makes an empty entry, and the search has to go on past it.
  env.set("PATH", ":" + first.string() + ":" + dir.path().string() + "/sec;ond");
  EXPECT_EQ(find_on_path("codex", CommandStyle::Posix), second / "codex");  // the first is not executable
  // Posix style adds no extension, so gh.EXE does not answer to "gh".
  EXPECT_EQ(find_on_path("gh", CommandStyle::Posix), std::nullopt);
  env.unset("PATH");
  EXPECT_EQ(find_on_path("codex", CommandStyle::Posix), std::nullopt);
}

// No PowerShell is started here. The fake child process records the call and returns whatever
// `result` holds at that moment.
TEST(UserPathUpdate, WindowsScriptAndOutcome) {
  platform::FakeChildProcess children;
  ScopedBackend<platform::ChildProcess> installed(children);
  platform::ChildResult result;
  children.respond = [&](const platform::ChildSpec&) -> std::expected<platform::ChildResult, platform::ChildError> {
    return result;
  };
  // The responder reads `result` by reference, so it has to be filled before the update runs.
  const auto outcome = [&](uint32_t exit_code, std::string out, std::string err) {
    result = {exit_code, std::move(out), std::move(err)};
    return update_windows_user_path("C:\\Users\\u\\AppData\\Local\\Mewlark\\bin");
  };
  EXPECT_EQ(outcome(0, "changed\r\n", ""), true);
  ASSERT_EQ(children.calls.size(), 1u);
  const platform::ChildSpec& spec = children.calls[0];
  EXPECT_EQ(spec.program, "powershell.exe");
  // The folder travels in an environment variable instead of the script text, so quotes or blanks
  // in the path cannot break the script.
  EXPECT_EQ(spec.set_env, (std::vector<std::pair<std::string, std::string>>{
                              {"MEWLARK_BIN_DIR", "C:\\Users\\u\\AppData\\Local\\Mewlark\\bin"}}));
  std::vector<std::string> args = spec.args;
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[4], "-Command");
  // The script is the argument after -Command. It is checked by fragments, so their order and the
  // text between them are not fixed by this test.
  for (const char* piece : {"$env:MEWLARK_BIN_DIR", "throw 'MEWLARK_BIN_DIR missing'", "GetEnvironmentVariable('Path', 'User')",
                            "OrdinalIgnoreCase", "Write-Output 'present'", "MewlarkEnvNotify", "0x001A", "0x0002", "5000",
                            "'Environment'", "Write-Output 'changed'"}) {
    EXPECT_NE(args[5].find(piece), std::string::npos) << piece;
  }
  // The script's output, trimmed of its line break, decides between true (changed) and false
  // (present). With a non-zero exit code the trimmed error output is added after a colon; if it is
  // blank, the colon is left out too.
  EXPECT_EQ(outcome(0, "present\r\n", ""), false);
  EXPECT_EQ(outcome(1, "", "  boom\r\n"), std::unexpected(std::string("failed to update user PATH: boom")));
  EXPECT_EQ(outcome(1, "", " \n"), std::unexpected(std::string("failed to update user PATH")));
  // Here the program does not start at all, so there is no exit code; the error's own text follows
  // the same prefix.
  children.respond = [](const platform::ChildSpec&) -> std::expected<platform::ChildResult, platform::ChildError> {
    return std::unexpected(platform::ChildError{platform::ChildError::Kind::NotFound, "program not found"});
  };
  EXPECT_EQ(update_windows_user_path("C:\\bin"), std::unexpected(std::string("failed to update user PATH: program not found")));
}

// The result is true when a file was written and false when it already had the right line. A
// caller can thus repeat the edit at each start without rewriting the profile.
TEST(UserPathUpdate, ProfileLineAddedOnceAndMovedWithTheFolder) {
  TempDir dir;
  fs::path profile = dir.path() / ".profile";
  // The text has no final line break, so the edit must add one first; otherwise its line would be
  // glued to the user's export.
  spit(profile, "export EDITOR=vi");
  EXPECT_EQ(edit_marked_lines({{profile, profile_path_line("/d/Mewlark/bin")}}), true);
  const std::string line = profile_path_line("/d/Mewlark/bin");
  EXPECT_EQ(slurp(profile), "export EDITOR=vi\n" + line + "\n");
  EXPECT_EQ(edit_marked_lines({{profile, profile_path_line("/d/Mewlark/bin")}}), false);
  EXPECT_EQ(edit_marked_lines({{profile, profile_path_line("/e/Mewlark/bin")}}), true);
  EXPECT_EQ(slurp(profile), "export EDITOR=vi\n" + profile_path_line("/e/Mewlark/bin") + "\n");

  // A FIFO in place of the profile is refused at once and stays.
  fs::path fifo = dir.path() / "fifo-profile";
  // Opening a FIFO for reading normally waits for a writer, so the kind of file has to be tested
  // before it is opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(edit_marked_lines({{fifo, profile_path_line("/d/Mewlark/bin")}}),
            std::unexpected(fifo.string() + ": not a regular file"));
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);

  // The line itself, run by sh, appends the folder once and never an empty entry.
  std::string script = "PATH=/usr/bin:/bin\n" + line + "\n" + line + "\nprintf %s \"$PATH\"";
  // The line is in the script twice, yet the folder must come out once: the line itself has to
  // look at PATH before it appends.
  spit(dir.path() / "run.sh", script);
  FILE* pipe = ::popen(("sh '" + (dir.path() / "run.sh").string() + "'").c_str(), "r");
  char buffer[256] = {};
  std::string out = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  ::pclose(pipe);
  EXPECT_EQ(out, "/usr/bin:/bin:/d/Mewlark/bin");
}

// The line our edit leaves in a start-up file is exactly one marked line: added once, replaced
// when the folder moves, and nothing else of the file changes (not even a missing final line
// break).
TEST(UserPathUpdate, MarkedLineLeavesEverythingElseAsItWas) {
  TempDir dir;
  const fs::path rc = dir.path() / ".bashrc";
  // Lines count as ours by the marker text, even with other words after it. The first of the two
  // is replaced where it stands, the second is removed, and the last line stays without a line
  // break.
  spit(rc, "alias ll='ls -l'\n# Mewlark command launchers (an old line)\nexport A=1\n# Mewlark command launchers twice\nno-newline");
  EXPECT_EQ(edit_marked_lines({{rc, "NEW  # Mewlark command launchers"}}), true);
  EXPECT_EQ(slurp(rc), "alias ll='ls -l'\nNEW  # Mewlark command launchers\nexport A=1\nno-newline");
  EXPECT_EQ(edit_marked_lines({{rc, "NEW  # Mewlark command launchers"}}), false);
  // With no marked line to replace, the new one is appended. This time the missing line break must
  // be supplied, or the two lines would run together.
  spit(rc, "no-newline");
  EXPECT_EQ(edit_marked_lines({{rc, "NEW  # Mewlark command launchers"}}), true);
  EXPECT_EQ(slurp(rc), "no-newline\nNEW  # Mewlark command launchers\n");
  // The file keeps its mode (a group-writable .bashrc stays group-writable), and a link to a
  // start-up file that is not there stays a link, named in the error.
  for (mode_t mode : {0664, 0666}) {
    spit(rc, "export A=1\n");
    // The mode is set explicitly because that of a newly written file depends on the umask.
    ASSERT_EQ(::chmod(rc.c_str(), mode), 0);
    EXPECT_EQ(edit_marked_lines({{rc, "NEW  # Mewlark command launchers"}}), true);
    struct stat st{};
    ASSERT_EQ(::stat(rc.c_str(), &st), 0);
    // The mask takes off the bits for the kind of file and leaves the permission bits.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  fs::remove(rc);
  fs::create_symlink(dir.path() / "dotfiles" / "bashrc", rc);
  EXPECT_EQ(edit_marked_lines({{rc, "NEW  # Mewlark command launchers"}}),
            std::unexpected(rc.string() + " is a link to a missing file; it was left as it is"));
  EXPECT_TRUE(fs::is_symlink(rc));
  // Writing through the link would first have needed this folder, so its absence shows that
  // nothing was created on the far side.
  EXPECT_FALSE(fs::exists(dir.path() / "dotfiles"));
  EXPECT_EQ(fish_path_line("/h/o'n\\x/bin"),
            "if not contains -- '/h/o\\'n\\\\x/bin' $PATH; set -gx PATH $PATH '/h/o\\'n\\\\x/bin'; end  # Mewlark command launchers");
}

// The launchers are found by the shells people use, each through its own start-up file: a login
// bash that has ~/.bash_profile (so never reads ~/.profile), an interactive bash, zsh and fish.
TEST(UserPathUpdate, LaunchersAreFoundByEveryShell) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  spit(home / ".bash_profile", "export FROM_BASH_PROFILE=1\n");
  spit(home / ".bashrc", "");
  // The folder's name holds a quote and a blank: each shell's line must quote it its own way.
  const fs::path bin = dir.path() / "o'neil data" / "Mewlark" / "bin";
  make_executable(bin / "mewlark-claude");
  FakeEnv env{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  ScopedEnv scoped(env);
  // The home folder comes from HOME in the fake environment; the assertion below makes sure of it
  // before any start-up file is edited.
  const ShellHome shells = ShellHome::native();
  ASSERT_EQ(shells.home, home);
  EXPECT_EQ(ensure_shell_path_lines(shells, bin), true);
  EXPECT_EQ(ensure_shell_path_lines(shells, bin), false);

  struct Shell {
    std::string program;
    std::vector<std::string> args;
  };
  // Each argument list ends with -c, because the command text is added right after it. The home
  // starts without ~/.profile, which `sh -l` reads, so that case depends on the edit creating the
  // file.
  const std::vector<Shell> shells_to_run = {{"bash", {"-l", "-c"}}, {"bash", {"-i", "-c"}}, {"sh", {"-l", "-c"}},
                                            {"zsh", {"-c"}},        {"zsh", {"-l", "-c"}},  {"fish", {"-c"}}};
  for (const Shell& shell : shells_to_run) {
    const std::string path = "/usr/bin/" + shell.program;
    // A missing shell counts as a failure, but ADD_FAILURE does not leave the function, so the
    // remaining shells are still tried.
    if (!fs::exists(path) && !fs::exists("/bin/" + shell.program)) {
      ADD_FAILURE() << shell.program << " is not installed (scripts/install-deps installs it)";
      continue;
    }
    // env -i hands over just HOME, PATH and TERM, so a shell can learn of the launcher folder only
    // from its start-up files.
    std::string command = "env -i HOME='" + home.string() + "' PATH=/usr/bin:/bin TERM=dumb " + shell.program;
    for (const std::string& arg : shell.args) command += " " + arg;
    // The empty input keeps an interactive shell from waiting for a terminal, and its complaints
    // about having none are thrown away.
    command += " 'command -v mewlark-claude' 2>/dev/null </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512] = {};
    std::string out = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    ::pclose(pipe);
    EXPECT_EQ(out, (bin / "mewlark-claude").string() + "\n") << shell.program << " " << shell.args.front();
  }
}

// What the edits of the start-up files promise: a folder path no shell could read back from one
// line is refused before anything is written; a file the user made read-only, or that cannot be
// replaced (an immutable file), leaves every file as it was; removal takes only our lines out.
TEST(UserPathUpdate, StartUpFilesChangeWhollyOrNotAtAll) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const std::string user_lines = "export EDITOR=vi\n# my notes\n";
  spit(home / ".profile", user_lines);
  spit(home / ".bashrc", user_lines);
  spit(home / ".zshenv", user_lines);
  fs::create_directories(home / ".config" / "fish");
  const ShellHome shells{.home = home};
  // A missing file is recorded as "(none)", so a file that a refused edit had created would show
  // up as a difference as well.
  auto texts = [&] {
    std::vector<std::string> out;
    for (const char* name : {".profile", ".bashrc", ".zshenv", ".config/fish/conf.d/mewlark-launchers.fish"})
      out.push_back(fs::exists(home / name) ? slurp(home / name) : "(none)");
    return out;
  };
  const auto untouched = texts();

  // A tab and an escape sequence are refused like the line break, so the rule covers control
  // characters and not just those that split a line.
  for (const std::string bad : {"/data/new\nline/bin", "/data/tab\there/bin", "/data/esc\x1b]0;x\x07/bin"}) {
    const auto refused = ensure_shell_path_lines(shells, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("the launcher folder's path holds a control character")) << refused.error();
    EXPECT_EQ(texts(), untouched);
  }

  // A read-only file of the user's is left alone, and so is every other file.
  const fs::path bin = dir.path() / "d$(touch pwned) 'q' \"x\"" / "bin";
  ::chmod((home / ".bashrc").c_str(), 0444);
  // Root can write to a file of mode 0444, so under root this refusal can come only from looking
  // at the mode, not from a failed write.
  EXPECT_EQ(ensure_shell_path_lines(shells, bin), std::unexpected((home / ".bashrc").string() + " is read-only; it was left as it is"));
  EXPECT_EQ(texts(), untouched);
  ::chmod((home / ".bashrc").c_str(), 0644);

  // A file that cannot be replaced at all: the ones replaced before it get their text back.
  const bool immutable = std::system(("chattr +i '" + (home / ".zshenv").string() + "' 2>/dev/null").c_str()) == 0;
  if (immutable) {
    const auto failed = ensure_shell_path_lines(shells, bin);
    // The flag is cleared before the first assertion can leave the test. A file that stayed
    // immutable could be neither edited below nor deleted with the temporary folder.
    std::system(("chattr -i '" + (home / ".zshenv").string() + "'").c_str());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("no file was changed"), std::string::npos) << failed.error();
    EXPECT_EQ(texts(), untouched);
    // After a failed replacement no temporary file may remain next to the real ones.
    for (const auto& entry : fs::recursive_directory_iterator(home))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }

  // Quoted as each shell needs: sh and fish read every file back whole, the folder in PATH.
  ASSERT_EQ(ensure_shell_path_lines(shells, bin), true);
  for (const char* name : {".profile", ".bashrc", ".zshenv"}) {
    // With -n the shell reads the file without running it, so a quoting mistake shows as a syntax
    // error.
    EXPECT_EQ(std::system(("sh -n '" + (home / name).string() + "'").c_str()), 0) << name;
    EXPECT_TRUE(slurp(home / name).starts_with(user_lines)) << name;
  }
  // The argument after the command text becomes $0. The profile's path therefore reaches the inner
  // script as data and needs no quoting there.
  FILE* pipe = ::popen(("env -i PATH=/usr/bin:/bin sh -c '. \"$0\"; printf %s \"$PATH\"' '" + (home / ".profile").string() + "'").c_str(), "r");
  char buffer[512] = {};
  const std::string path_seen = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  ::pclose(pipe);
  // The folder's name holds $(...), blanks and both kinds of quote. Finding it unchanged in PATH
  // shows that the shell neither expanded nor split it.
  EXPECT_EQ(path_seen, "/usr/bin:/bin:" + bin.string());
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  if (fs::exists("/usr/bin/fish")) {
    // --no-config keeps fish from reading its own start-up files, so PATH can change only through
    // the sourced one. PATH is a list in fish and is joined with colons for the comparison.
    pipe = ::popen(("env -i PATH=/usr/bin:/bin fish --no-config -c 'source $argv[1]; string join : $PATH' '" +
                    (home / ".config/fish/conf.d/mewlark-launchers.fish").string() + "'").c_str(), "r");
    const std::string fish_seen = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    ::pclose(pipe);
    EXPECT_EQ(fish_seen, "/usr/bin:/bin:" + bin.string() + "\n");
  }

  // Removal takes our lines out, leaves the user's, and our own fish file goes.
  spit(home / ".bashrc", slurp(home / ".bashrc") + "alias ll='ls -l'\n");
  // In .bashrc our line now stands between lines of the user's, so the removal has to cut it out
  // of the middle.
  EXPECT_EQ(remove_shell_path_lines(shells), true);
  EXPECT_EQ(slurp(home / ".profile"), user_lines);
  EXPECT_EQ(slurp(home / ".bashrc"), user_lines + "alias ll='ls -l'\n");
  EXPECT_EQ(slurp(home / ".zshenv"), user_lines);
  EXPECT_FALSE(fs::exists(home / ".config/fish/conf.d/mewlark-launchers.fish"));
  EXPECT_EQ(remove_shell_path_lines(shells), false);
}

// Only a file whose text has to change can stand in the way. A read-only ~/.bashrc without our
// line (a copy the user locked) neither stops the removal from taking the line out of ~/.profile
// nor appears in what it says; one that holds our line keeps it and is named, while the others
// still lose theirs. The install, too, passes over a read-only file that already holds the line.
TEST(UserPathUpdate, OnlyFilesThatMustChangeCanStandInTheWay) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path bin = dir.path() / "data" / "Mewlark" / "bin";
  const std::string user_lines = "export EDITOR=vi\n";
  const std::string ours = profile_path_line(bin) + "\n";
  auto lay = [&home](const char* name, const std::string& text, mode_t mode) {
    // The old file is deleted first because an earlier step may have left it read-only, and an
    // ordinary user could not write over it. Deleting needs permission on the folder only.
    fs::remove(home / name);
    spit(home / name, text);
    ::chmod((home / name).c_str(), mode);
  };
  ShellHome shells{.home = home};

  // Installing again after zsh came: .bashrc is read-only but already right, .zshenv is new.
  lay(".profile", user_lines + ours, 0644);
  lay(".bashrc", user_lines + ours, 0444);
  // This flag makes the edit create .zshenv although there is none yet. The new file then holds
  // our line and nothing else.
  shells.zsh_installed = true;
  EXPECT_EQ(ensure_shell_path_lines(shells, bin), true);
  EXPECT_EQ(slurp(home / ".zshenv"), ours);
  EXPECT_EQ(slurp(home / ".bashrc"), user_lines + ours);
  shells.zsh_installed = false;
  fs::remove(home / ".zshenv");

  // The reported case: .bashrc replaced by a read-only copy without our line.
  lay(".bashrc", user_lines, 0444);
  EXPECT_EQ(remove_shell_path_lines(shells), true);
  EXPECT_EQ(slurp(home / ".profile"), user_lines);
  EXPECT_EQ(slurp(home / ".bashrc"), user_lines);

  // A read-only file that holds our line keeps it and is the only one named; the writable ones
  // are still edited.
  lay(".profile", user_lines + ours, 0644);
  lay(".bashrc", user_lines + ours, 0444);
  lay(".zshenv", user_lines, 0444);
  // An error from the removal does not mean that nothing changed: .profile has lost its line by
  // then. This differs from the install, where a read-only file that needs the line leaves all
  // files as they were.
  EXPECT_EQ(remove_shell_path_lines(shells),
            std::unexpected((home / ".bashrc").string() + " is read-only; it was left as it is"));
  EXPECT_EQ(slurp(home / ".profile"), user_lines);
  EXPECT_EQ(slurp(home / ".bashrc"), user_lines + ours);
  EXPECT_EQ(slurp(home / ".zshenv"), user_lines);
}

// `env` is declared before `scoped`, which is built from it, and members are destroyed in reverse,
// so the scope ends while the fake environment still exists. The context's callbacks hold `this`
// and must not outlive the fixture.
class Launchers : public ::testing::Test {
 protected:
  Launchers() : scoped(env) {
    cli = dir.path() / "app" / "mewlark-cli";
    make_executable(cli);
    env.set("PATH", (dir.path() / "agents").string() + ":/usr/bin:/bin");
    context.bin_dir = dir.path() / "local" / "Mewlark" / "bin";
    context.cli_path = cli.string();
    context.style = CommandStyle::Posix;
    // An install changes PATH twice, for the running process and for the user's later sessions.
    // The first change goes to the fake environment, the second to a temporary profile.
    context.set_process_path = [this](std::string value) { env.set("PATH", std::move(value)); };
    context.update_user_path = [this](const fs::path& bin) {
      return edit_marked_lines({{dir.path() / ".profile", profile_path_line(bin)}});
    };
  }
  TempDir dir;
  FakeEnv env;
  ScopedEnv scoped;
  fs::path cli;
  LauncherContext context;
};

TEST_F(Launchers, ListOnCleanHomeThenWithAgents) {
  std::vector<AiCliTool> tools = list_ai_cli_tools(context);
  // The list has the 18 catalogue rows and, at the end, the "Custom" entry for the generic
  // launcher, which has no command of its own.
  ASSERT_EQ(tools.size(), 19u);
  for (const AiCliTool& tool : tools) EXPECT_FALSE(tool.installed) << tool.script;
  EXPECT_EQ(ai_cli_tool_json(tools[7]), Json::parse(R"({"label":"Copilot","script":"copilot","agent":"Copilot",
      "command":"gh","args":["copilot"],"wrapper":"mewlark-copilot","installed":false})"));
  EXPECT_EQ(ai_cli_tool_json(tools.back()), Json::parse(R"({"label":"Custom","script":"ai","agent":"Custom",
      "command":"","args":[],"wrapper":"mewlark-ai","installed":false})"));

  make_executable(dir.path() / "agents" / "claude");
  // Cursor's default per-user install counts although it is not on PATH.
  env.set("LOCALAPPDATA", (dir.path() / "win").string());
  make_executable(dir.path() / "win" / "Programs" / "cursor" / "Cursor.exe");
  tools = list_ai_cli_tools(context);
  // The one claude file marks two rows as installed, 0 and 1, since both call the same command;
  // row 15 is the one for cursor.
  EXPECT_TRUE(tools[0].installed && tools[1].installed && tools[15].installed);
  EXPECT_FALSE(tools[2].installed);
  EXPECT_EQ(resolve_executable("cursor", CommandStyle::Posix), (dir.path() / "win/Programs/cursor/Cursor.exe").string());
  make_executable(dir.path() / "agents" / "cursor");
  // A command found on PATH goes before the default install, which is still there, and it is
  // returned as the bare name instead of a full path.
  EXPECT_EQ(resolve_executable("cursor", CommandStyle::Posix), "cursor");
}

TEST_F(Launchers, InstallTwiceRemovesRetiredAndKeepsOthers) {
  make_executable(context.bin_dir / "mewlark-aider");
  make_executable(context.bin_dir / "tindrel-gemini-cli");
  spit(context.bin_dir / "notes.txt", "mine");
  auto installed = install_cli_launchers(context);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->folder, context.bin_dir);
  EXPECT_TRUE(installed->path_changed);
  EXPECT_FALSE(fs::exists(context.bin_dir / "mewlark-aider"));
  EXPECT_FALSE(fs::exists(context.bin_dir / "tindrel-gemini-cli"));
  EXPECT_EQ(slurp(context.bin_dir / "notes.txt"), "mine");
  EXPECT_EQ(slurp(context.bin_dir / "mewlark-claude-code"),
            "#!/bin/sh\nexec '" + cli.string() + "' --agent 'Claude' -- 'claude' \"$@\"\n");
  // Shells pass over a script without the execute bit, so writing the text alone would not be
  // enough.
  EXPECT_EQ(fs::status(context.bin_dir / "tindrel-kimicode").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The folder goes at the end of PATH, so programs already found there keep their precedence.
  EXPECT_EQ(env.get("PATH"), (dir.path() / "agents").string() + ":/usr/bin:/bin:" + context.bin_dir.string());
  // The Custom entry, which was not installed on a clean home, counts as installed once the
  // launchers have been written.
  EXPECT_TRUE(list_ai_cli_tools(context).back().installed);

  std::map<std::string, std::string> first;
  for (const auto& entry : fs::directory_iterator(context.bin_dir)) first[entry.path().filename()] = slurp(entry.path());
  // The 39 files are the generic pair, 18 rows of two, and the user's notes.txt.
  EXPECT_EQ(first.size(), 2u + 36u + 1u);
  const std::string profile = slurp(dir.path() / ".profile");

  installed = install_cli_launchers(context);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(installed->path_changed);
  std::map<std::string, std::string> second;
  for (const auto& entry : fs::directory_iterator(context.bin_dir)) second[entry.path().filename()] = slurp(entry.path());
  // Equal maps mean that a second install adds, removes and alters nothing in the folder.
  EXPECT_EQ(second, first);
  EXPECT_EQ(slurp(dir.path() / ".profile"), profile);
}

TEST_F(Launchers, Failures) {
  context.cli_path = (dir.path() / "nowhere" / "mewlark-cli").string();
  // mewlark-cli is looked for before anything is written, so this failure does not even create the
  // launcher folder.
  EXPECT_EQ(install_cli_launchers(context),
            std::unexpected("mewlark-cli launcher not found at " + context.cli_path));
  EXPECT_FALSE(fs::exists(context.bin_dir));

  context.cli_path = cli.string();
  context.update_user_path = [](const fs::path&) -> std::expected<bool, std::string> {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  };
  // The PATH update comes after the launchers are written. Its error text gets a prefix, and the
  // files are not rolled back.
  EXPECT_EQ(install_cli_launchers(context),
            std::unexpected(std::string("failed to update user PATH: Permission denied (os error 13)")));
  EXPECT_TRUE(fs::exists(context.bin_dir / "tindrel-qwen-code"));  // launchers stay written

  // A retired launcher that cannot be removed ends the install with the system's text.
  fs::create_directories(context.bin_dir / "mewlark-gemini" / "inside");
  auto blocked = install_cli_launchers(context);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
}

#ifdef MEWLARK_CLI_BIN
// The launcher really starts the agent through mewlark-cli, which names the agent for it.
TEST_F(Launchers, LauncherRunsStubAgentThroughMewlarkCli) {
  if (!fs::exists(MEWLARK_CLI_BIN)) GTEST_SKIP() << "mewlark-cli is not built";
  context.cli_path = MEWLARK_CLI_BIN;
  ASSERT_TRUE(install_cli_launchers(context));
  const fs::path out = dir.path() / "out.txt";
  // The stub prints the agent's name, its arguments and whether a session id is set. ${...:+id}
  // gives "id" for any value that is not empty, so the test need not know the id. The exit code 3
  // has to come back through both mewlark-cli and the launcher.
  make_executable(dir.path() / "agents" / "gh",
                  "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$MEWLARK_AGENT\" \"$*\" \"${MEWLARK_SESSION_ID:+id}\" > '" +
                      out.string() + "'\nexit 3\n");
  // A clean environment: no running application (no nonce), the stub first on PATH.
  auto run = [&](const std::string& launcher, const std::string& args) {
    const std::string command = "env -i HOME='" + dir.path().string() + "' LOCALAPPDATA='" +
                                (dir.path() / "local").string() + "' PATH='" + (dir.path() / "agents").string() +
                                ":/usr/bin:/bin' '" + (context.bin_dir / launcher).string() + "' " + args + " 2>/dev/null";
    // std::system returns a wait status, from which the exit code can be taken only if the process
    // ended normally; otherwise -1 is reported.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run("tindrel-github-copilot", "suggest 'two words'"), 3);
  EXPECT_EQ(slurp(out), "Copilot|copilot suggest two words|id\n");
  // Of the three arguments the generic launcher uses up two, the agent's name and the command, so
  // the stub sees just "x".
  EXPECT_EQ(run("mewlark-ai", "Custom gh x"), 3);
  EXPECT_EQ(slurp(out), "Custom|x|id\n");
  // With a single argument the script ends at its own usage check and never reaches mewlark-cli.
  EXPECT_EQ(run("mewlark-ai", "only"), 64);
}
#endif

}  // namespace
}  // namespace mewlark::agents
