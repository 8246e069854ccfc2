// WezTerm through a stand-in `wezterm` script on a temporary PATH: it logs its arguments and
// WEZTERM_UNIX_SOCKET, prints canned output, exits with a canned code or hangs.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "routes/wezterm_cli.h"
#include "routes/routes.h"
#include "temp_dir.h"

namespace mewlark::terminal {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

// Runs the WezTerm helpers and the WezTerm route against a scripted command line, so tests can
// check real child processes, their arguments and their order. A test puts down the script and its
// canned answers, calls the code, then reads calls.log back. The script picks its answer by the
// subcommand without dashes: `cli kill-pane` uses killpane.out and killpane.rc. A .hang file
// outranks both, and exec keeps the shell's pid, so the pid written is that of the sleeping
// process. The fixtures build on each other: the script folder, then an agent's process chain,
// then a host window with a stored identity.
constexpr const char* kScript = R"(#!/bin/sh
d=$(dirname "$0")
echo "$* | ${WEZTERM_UNIX_SOCKET-unset}" >> "$d/calls.log"
key=$(echo "$2" | tr -d -)
[ "$1" = "--version" ] && key=version
if [ -f "$d/$key.hang" ]; then echo $$ > "$d/$key.pid"; exec sleep 30; fi
[ -f "$d/$key.out" ] && cat "$d/$key.out"
[ -f "$d/$key.rc" ] && exit $(cat "$d/$key.rc")
exit 0
)";

// Leaves the script uninstalled, so that a test can also see what happens when no wezterm is on
// PATH.
class WezTermTest : public testing::FakePlatform {
 protected:
  void SetUp() override {
    env_.set("PATH", dir_.string());
    env_.set("USERPROFILE", "/home/tester");
    // Reads switches_ at each call, so a test may flip a switch after SetUp and the next route
    // sees it.
    services_.wezterm = [this] {
      ++syncs_;
      return switches_;
    };
  }
  void install_wezterm() {
    write("wezterm", kScript);
    ::chmod((dir_ / "wezterm").c_str(), 0755);
  }
  // Opening the stream truncates the file, so a second write replaces the first, and the stream is
  // closed again when the statement ends.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // `key`: list, killpane, activatetab, activatepane or version.
  void answer(const std::string& key, const std::string& out, int rc = 0) {
    // Output and exit code are written together, so a failure code from an earlier answer can't
    // linger. A .hang file for the same key still wins over both.
    write(key + ".out", out);
    write(key + ".rc", std::to_string(rc));
  }
  // Gives one entry per child in the order they ran, such as "cli list --format json | unset". The
  // log grows through the whole test, and with no log yet the result is empty.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The path expected when only the home folder is known: pid 9 gives
  // /home/tester/.local/share/wezterm/gui-sock-9.
  std::string socket_of(Pid pid) const { return "/home/tester/.local/share/wezterm/gui-sock-" + std::to_string(pid); }
  // The route of a session with this identity, as the chooser gives it.
  std::unique_ptr<TerminalRoute> route(const TerminalIdentity& identity) {
    // The id "s1" is also the one that WezTermFocusTest accepts when an identity is written back.
    return choose_route(resolve_session_place("s1", identity), services_);
  }

  // Must stay declared before dir_, which is initialised from it.
  mewlark::testing::TempDir scratch_{"mk-wezterm"};
  const std::filesystem::path dir_ = scratch_.path();
  // The application's WezTerm switches, handed to the routes (the number of reads in `syncs_`).
  WezTermSwitches switches_{true, true};
  int syncs_ = 0;
  RouteServices services_;
};

// Only a bare gui-sock name is placed in WezTerm's folder. Any other text is kept as a path after
// trimming, even a relative one such as sub/sock, and blank text counts as no socket.
TEST_F(WezTermTest, SocketPathRules) {
  EXPECT_EQ(wezterm_socket_path("gui-sock-42"), "/home/tester/.local/share/wezterm/gui-sock-42");
  EXPECT_EQ(wezterm_socket_path("  /run/wez/sock "), "/run/wez/sock");
  EXPECT_EQ(wezterm_socket_path("sub/sock"), "sub/sock");
  EXPECT_EQ(wezterm_socket_path("C:\\Users\\me\\sock"), "C:\\Users\\me\\sock");
  EXPECT_EQ(wezterm_socket_path("   "), std::nullopt);
  EXPECT_EQ(wezterm_socket_path(std::nullopt), std::nullopt);
  EXPECT_EQ(wezterm_socket_for_pid(7), socket_of(7));
}

TEST_F(WezTermTest, ValueTextAndRowParsing) {
  using nlohmann::json;
  // Ids may come as numbers or as strings and are compared as trimmed text, so 3 and " 3 " both
  // become "3". Booleans, null and blanks give no id.
  EXPECT_EQ(wezterm_value_text(json(3)), "3");
  EXPECT_EQ(wezterm_value_text(json(" 3 ")), "3");
  EXPECT_EQ(wezterm_value_text(json("  ")), std::nullopt);
  EXPECT_EQ(wezterm_value_text(json(true)), std::nullopt);
  EXPECT_EQ(wezterm_value_text(json(nullptr)), std::nullopt);

  // A null or boolean id leaves the field empty but keeps the row, so three rows come back. The
  // unknown member "extra" is ignored.
  auto rows = parse_wezterm_pane_rows(
      R"([{"pane_id":3,"tab_id":1,"title":"claude","extra":[1],"tty_name":"/dev/pts/3"},)"
      R"({"pane_id":"3","tab_id":null,"tab_title":"t","tty_name":null},)"
      R"({"pane_id":true}])");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].pane_id, "3");
  EXPECT_EQ((*rows)[0].tab_id, "1");
  EXPECT_EQ((*rows)[0].tty_name, "/dev/pts/3");
  EXPECT_EQ((*rows)[1].tty_name, std::nullopt);
  EXPECT_EQ((*rows)[1].pane_id, "3");
  EXPECT_EQ((*rows)[1].tab_id, std::nullopt);
  EXPECT_EQ((*rows)[1].tab_title, "t");
  EXPECT_EQ((*rows)[2].pane_id, std::nullopt);

  struct Case {
    std::string output;
    std::string prefix;
  };
  // One bad row fails the whole list. A pane_id of the wrong type is tolerated above, but a
  // missing or repeated one is an error, and so is a title or tty_name that is neither text nor
  // null. Only the prefix is compared, which leaves the rest of the parser's wording open.
  for (const Case& c : std::vector<Case>{
           {R"([{"pane_id":1},{"title":"x"}])", "json: missing field `pane_id`"},
           {R"([{"pane_id":1,"title":5}])", "json: invalid type"},
           {R"([{"pane_id":1,"tty_name":7}])", "json: invalid type"},
           {R"([{"pane_id":1,"pane_id":2}])", "json: duplicate field `pane_id`"},
           {R"({"pane_id":1})", "json: invalid type"},
           {R"([1])", "json: invalid type"},
           {R"([{"pane_id":1)", "json: "},
           {"[\xff]", "utf8: "},
       }) {
    auto parsed = parse_wezterm_pane_rows(c.output);
    ASSERT_FALSE(parsed) << c.output;
    EXPECT_TRUE(parsed.error().starts_with(c.prefix)) << c.output << " -> " << parsed.error();
  }
}

TEST_F(WezTermTest, ListPassesSocketAndReportsFailures) {
  LogCapture logs;
  // Runs before the script is installed, so it starts no child and leaves no entry in the log
  // checked at the end.
  EXPECT_EQ(wezterm_list_panes(std::nullopt, "x").error(), "program not found: wezterm");

  install_wezterm();
  answer("list", R"([{"pane_id":4,"tab_id":2,"title":"a"}])");
  auto rows = wezterm_list_panes("gui-sock-9", "inferring pane");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(0).pane_id, "4");
  answer("list", "", 3);
  EXPECT_EQ(wezterm_list_panes(std::nullopt, "preparing focus").error(), "wezterm cli list failed");
  // The second argument of wezterm_list_panes ends up in the log line, to tell which step needed
  // the list.
  EXPECT_EQ(logs.count("wezterm cli list failed while preparing focus"), 1u);
  // Without a socket the variable must be missing, not empty: the script prints "unset" only for a
  // variable that isn't set at all.
  EXPECT_THAT(calls(), ElementsAre("cli list --format json | " + socket_of(9), "cli list --format json | unset"));
}

TEST_F(WezTermTest, HungChildIsKilledAtTheLimit) {
  install_wezterm();
  // The content doesn't matter; the script only tests that the file exists, then sleeps for 30
  // seconds.
  write("list.hang", "");
  const auto started = std::chrono::steady_clock::now();
  auto rows = wezterm_list_panes(std::nullopt, "inferring pane");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "wezterm cli timed out");
  // The lower bound shows that the child was given its time, and the upper one, far below the 30
  // second sleep, that the call didn't wait for it to finish.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1200));
  EXPECT_LT(elapsed, std::chrono::milliseconds(5000));
  std::ifstream in(dir_ / "list.pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the pid exists. A killed child that nobody waited
  // for would still exist, so this also checks that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the hung child is still there";
}

TEST_F(WezTermTest, ClosePane) {
  LogCapture logs;
  install_wezterm();
  EXPECT_TRUE(close_wezterm_pane("12", std::nullopt));
  // The pane id is checked as given, without trimming, and before any child starts: none of these
  // three shows up in the log below.
  for (const char* bad : {" 12", "12a", ""}) {
    auto closed = close_wezterm_pane(bad, std::nullopt);
    ASSERT_FALSE(closed);
    EXPECT_EQ(terminal_error_message(closed.error()), "Win32 error: wezterm pane_id is not numeric; skipping close");
  }
  answer("killpane", "", 1);
  // A blank socket is treated like none, which is why the log shows "unset" for pane 5.
  EXPECT_EQ(close_wezterm_pane("5", "  ").error().detail, "wezterm cli kill-pane non-zero exit");
  // With the command line switched off, the route closes no pane and says why.
  switches_.cli = false;
  TerminalIdentity recorded;
  recorded.host_kind = TerminalHostKind::WezTerm;
  recorded.wezterm_pane = "12";
  recorded.pid_chain = {100, 101, 102};
  chain(100, {"claude.exe", "pwsh.exe", "systemd"});
  table_.row(102)->parent_pid = 1;
  EXPECT_EQ(route(recorded)->close().error(), "Win32 error: wezterm cli close disabled; refusing pane close");
  // Just the two numeric closes reached the script; the refused route close added no third entry.
  EXPECT_THAT(calls(), ElementsAre("cli kill-pane --pane-id 12 | unset", "cli kill-pane --pane-id 5 | unset"));
  EXPECT_EQ(logs.count("wezterm cli kill-pane succeeded"), 1u);
  EXPECT_EQ(logs.count("wezterm cli close disabled; refusing pane close"), 1u);
}

TEST_F(WezTermTest, ProbeAndStatusMessages) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    WezTermProbe probe;
    std::string message;
  };
  // A list that exits with 0 counts as responding even when its text can't be parsed, which gives
  // "ready with 0 session(s)". A failed exit means no active window, and a hang is reported on its
  // own as timed out.
  const std::vector<Case> cases{
      {"not installed", [] {}, {0, false, false, false}, "WezTerm was not found on this computer."},
      {"installed, no GUI", [&] { install_wezterm(), answer("list", "", 1); }, {0, true, false, false},
       "WezTerm is installed, but no active WezTerm window was found."},
      {"three panes", [&] { install_wezterm(), answer("list", R"([{"pane_id":1},{"pane_id":2},{"pane_id":3}])"); },
       {3, true, true, false}, "WezTerm is ready with 3 session(s)."},
      {"bad list output", [&] { install_wezterm(), answer("list", "nope"); }, {0, true, true, false},
       "WezTerm is ready with 0 session(s)."},
      {"hung GUI", [&] { install_wezterm(), write("list.hang", ""); }, {0, true, false, true},
       "WezTerm did not respond before the safety timeout."},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty folder, since a leftover script, exit code or .hang file
    // would decide the next one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    c.arrange();
    int syncs = 0;
    // The first callback has to run exactly once per status. The second supplies `enabled`, which
    // stays false here whatever the probe finds.
    const auto status = wezterm_integration_status([&] { ++syncs; }, [] { return false; });
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(status.pane_count, c.probe.pane_count) << c.what;
    EXPECT_EQ(status.source_available, c.probe.source_available) << c.what;
    EXPECT_EQ(status.responding, c.probe.responding) << c.what;
    EXPECT_EQ(status.timed_out, c.probe.timed_out) << c.what;
    EXPECT_EQ(status.message, c.message) << c.what;
    EXPECT_FALSE(status.enabled);
  }
  nlohmann::json json = WezTermIntegrationStatus{true, true, true, 2, false, "m"};
  // The JSON library keeps object keys sorted, so the text is alphabetical and doesn't follow the
  // order of the struct's fields.
  EXPECT_EQ(json.dump(),
            R"({"enabled":true,"message":"m","paneCount":2,"responding":true,"sourceAvailable":true,"timedOut":false})");
}

// A GUI's socket file, listening for as long as the object lives.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the last zero from the initialiser
    // stays as the terminator.
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.native().size(), sizeof addr.sun_path - 1));
    // Binding creates the socket file that the script looks for with -S, so the folder has to
    // exist beforehand.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  // Closing the descriptor doesn't delete the socket file; the test removes the folders itself.
  ~ListeningSocket() { ::close(fd_); }

 private:
  int fd_;
};

// Agent claude.exe (pid 100) under pwsh.exe (101) under wezterm-gui.exe (102, the host).
class WezTermInferenceTest : public WezTermTest {
 protected:
  void SetUp() override {
    // The base SetUp comes first because it sets the PATH and home folder that the rest relies on.
    WezTermTest::SetUp();
    chain(100, {"claude.exe", "pwsh.exe", "wezterm-gui.exe"});
    install_wezterm();
  }
  std::optional<WezTermPaneGuess> infer() {
    const std::vector<Pid> pids{100, 101, 102};
    // Pid 102 is passed as the host, and the GUI socket's name is derived from it: gui-sock-102.
    return infer_wezterm_pane(pids, Pid{102});
  }
};

TEST_F(WezTermInferenceTest, Table) {
  struct Case {
    const char* what;
    std::map<Pid, std::string> env_panes;
    std::optional<std::string> list;  // nullopt: the list fails
    std::optional<std::string> pane, tab, title;
    bool confirmed = false;  // named by the chain's environment, not guessed from titles or rows
  };
  // The environment outranks titles. With "7x" on pid 100 and "9" on 101, the first isn't numeric,
  // so 9 is taken, confirmed even though the list fails. A named pane that a readable list lacks
  // gives no guess when nothing else fits. Without an environment, one matching title decides, two
  // matching titles decide nothing, and a lone pane is taken whatever its title.
  const std::vector<Case> cases{
      {"env pane in list", {{100, "7"}}, R"([{"pane_id":6,"title":"x"},{"pane_id":7,"tab_id":2,"title":"t7"}])", "7",
       "2", "t7", true},
      {"env pane missing from a readable list", {{100, "7"}}, R"([{"pane_id":1,"title":"a"},{"pane_id":2,"title":"b"}])",
       std::nullopt, std::nullopt, std::nullopt},
      {"env pane without a list", {{100, " 7 "}}, std::nullopt, "7", std::nullopt, std::nullopt, true},
      {"bad value sends the search on", {{100, "7x"}, {101, "9"}}, std::nullopt, "9", std::nullopt, std::nullopt, true},
      {"title names the agent", {}, R"([{"pane_id":1,"title":"bash"},{"pane_id":2,"tab_title":"Claude Code"}])", "2",
       std::nullopt, "Claude Code"},
      {"ambiguous titles", {}, R"([{"pane_id":1,"title":"claude"},{"pane_id":2,"title":"claude"}])", std::nullopt,
       std::nullopt, std::nullopt},
      {"single pane", {}, R"([{"pane_id":5,"tab_id":"1","title":"vim"}])", "5", "1", "vim"},
      {"no list, no env", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The process table outlives a case, so a WEZTERM_PANE set by the previous one has to go. Pids
    // without a row are skipped.
    for (Pid pid : {100u, 101u, 102u, 103u}) {
      if (auto* row = table_.row(pid)) row->environment.clear();
    }
    for (const auto& [pid, value] : c.env_panes) table_.row(pid)->environment["WEZTERM_PANE"] = value;
    if (c.list)
      answer("list", *c.list);
    else
      answer("list", "", 1);
    auto guess = infer();
    ASSERT_EQ(guess.has_value(), c.pane.has_value()) << c.what;
    if (!guess) continue;
    EXPECT_EQ(guess->pane_id, *c.pane) << c.what;
    EXPECT_EQ(guess->tab_id, c.tab) << c.what;
    EXPECT_EQ(guess->title, c.title) << c.what;
    EXPECT_EQ(guess->socket, socket_of(102)) << c.what;
    EXPECT_EQ(guess->confirmed, c.confirmed) << c.what;
  }
  // Even the last case, whose list fails, asked through the host's own socket.
  EXPECT_EQ(calls().back(), "cli list --format json | " + socket_of(102));
}

// In a desktop session WezTerm keeps its GUI's socket in $XDG_RUNTIME_DIR/wezterm; the stand-in
// answers only through a socket that exists, as WezTerm's command line does. A socket in the
// ~/.local/share fallback (a GUI started without a runtime folder) is found there.
TEST_F(WezTermInferenceTest, FindsTheGuiSocketInTheSessionRuntimeFolder) {
  // Written directly because the replacement script below reads only list.out and knows no exit
  // code file.
  write("list.out", R"([{"pane_id":1,"title":"bash"},{"pane_id":2,"tab_id":4,"title":"claude"}])");
  // Overwriting keeps the file's mode, so the script stays executable without another chmod.
  write("wezterm", std::string(R"(#!/bin/sh
d=$(dirname "$0")
echo "$* | ${WEZTERM_UNIX_SOCKET-unset}" >> "$d/calls.log"
[ -S "$WEZTERM_UNIX_SOCKET" ] || { echo "failed to connect to $WEZTERM_UNIX_SOCKET" >&2; exit 1; }
cat "$d/list.out"
)"));
  const std::filesystem::path runtime = dir_ / "run";
  const std::filesystem::path home = dir_ / "home";
  env_.set("XDG_RUNTIME_DIR", runtime.string());
  env_.set("USERPROFILE", home.string());
  for (const auto& socket_dir : {runtime / "wezterm", home / ".local" / "share" / "wezterm"}) {
    SCOPED_TRACE(socket_dir.string());
    // Both trees are cleared in each pass, so exactly one of the two folders holds a socket when
    // the pane is inferred.
    std::filesystem::remove_all(runtime);
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(socket_dir);
    // Lives until the end of the pass, so the socket is still listening while the inference runs.
    ListeningSocket gui(socket_dir / "gui-sock-102");
    auto guess = infer();
    ASSERT_TRUE(guess);
    EXPECT_EQ(guess->pane_id, "2");
    EXPECT_EQ(guess->tab_id, "4");
    EXPECT_EQ(guess->socket, (socket_dir / "gui-sock-102").string());
  }
  // With neither socket there, the folder WezTerm itself would choose.
  std::filesystem::remove_all(home);
  // The second pass removed the runtime folder and didn't recreate it, so neither candidate exists
  // and the runtime path is the default.
  EXPECT_EQ(wezterm_socket_for_pid(102), (runtime / "wezterm" / "gui-sock-102").string());
}

TEST_F(WezTermInferenceTest, FifthPidAndSwitchOff) {
  chain(200, {"claude.exe", "cmd.exe", "cmd.exe", "cmd.exe", "pwsh.exe", "wezterm-gui.exe"});
  // Pid 204 is the fifth in the chain. Its valid pane 3 is not picked up, so the environment
  // search stops before it; the failing list leaves no titles to fall back on.
  table_.row(204)->environment["WEZTERM_PANE"] = "3";
  answer("list", "", 1);
  const std::vector<Pid> pids{200, 201, 202, 203, 204, 205};
  EXPECT_FALSE(infer_wezterm_pane(pids, Pid{205}));
  // Without a host pid there is no guess, and no child is started either.
  EXPECT_FALSE(infer_wezterm_pane(pids, std::nullopt));
  // With the command line switched off, a focus infers nothing: the session's window instead.
  switches_.cli = false;
  TerminalIdentity id;
  id.pid_chain = {100, 101, 102};
  id.host_kind = TerminalHostKind::WezTerm;
  id.host_pid = 102;
  window(50, 102, "WezTerm");
  EXPECT_EQ(route(id)->focus()->pid, 102u);
  EXPECT_EQ(calls().size(), 1u);  // only the first inference ran a child
}

// Names are compared without case, outer blanks or the .exe ending. A short name must not match
// inside a longer word, so "py" fits the title "py" but not "python", while the full "py.exe" is
// found in the middle of a title.
TEST(WezTermRowMatch, NamesAgainstTitles) {
  const auto row = [](std::optional<std::string> title) {
    return WezTermPaneRow{"1", std::nullopt, std::move(title), std::nullopt};
  };
  const std::vector<std::string> claude{"claude.exe"}, py{"py.exe"};
  EXPECT_TRUE(pane_row_matches_names(claude, row("claude")));
  EXPECT_TRUE(pane_row_matches_names(claude, row("  Claude Code ")));
  EXPECT_TRUE(pane_row_matches_names(py, row("py")));
  EXPECT_FALSE(pane_row_matches_names(py, row("python")));
  EXPECT_TRUE(pane_row_matches_names(py, row("run py.exe now")));
  EXPECT_FALSE(pane_row_matches_names(claude, row(std::nullopt)));
  // The title fits, but a row without a pane id can't be activated and so never matches.
  EXPECT_FALSE(pane_row_matches_names(claude, WezTermPaneRow{std::nullopt, std::nullopt, "claude", std::nullopt}));
}

// The WezTerm route with its host window 50 owned by the GUI (pid 102).
class WezTermFocusTest : public WezTermInferenceTest {
 protected:
  void SetUp() override {
    WezTermInferenceTest::SetUp();
    window(50, 102, "WezTerm");
    identity_.pid_chain = {100, 101, 102};
    identity_.host_kind = TerminalHostKind::WezTerm;
    identity_.host_pid = 102;
    // Copied before a test changes identity_, so the stored copy differs from what the route was
    // given and shows only what was written back.
    stored_ = identity_;
    // The store's copy of the session: what a pane found during the focus may change.
    services_.update_identity = [this](std::string_view id, const std::function<bool(TerminalIdentity&)>& change) {
      // Counts an update only when the callback reports that it changed the identity.
      if (id == "s1" && change(stored_)) ++updates_;
    };
  }
  // Builds a new route on each call, so changes to identity_ between two focuses take effect.
  RouteOutcome focus() { return route(identity_)->focus(); }

  TerminalIdentity identity_;
  TerminalIdentity stored_;
  int updates_ = 0;
};

TEST_F(WezTermFocusTest, ActivatesTabThenPaneAndRaisesTheHost) {
  identity_.wezterm_pane = "12";
  identity_.wezterm_socket = "gui-sock-102";
  // Both rows are pane 12, once as a number without a tab and once as text with tab 3. The tab has
  // to come from the row that has one.
  answer("list", R"([{"pane_id":12},{"pane_id":"12","tab_id":3}])");
  auto outcome = focus();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->pid, 102u);
  // One focus reads the switches a single time.
  EXPECT_EQ(syncs_, 1);
  EXPECT_EQ(updates_, 0);
  const std::string socket = socket_of(102);
  // The order matters here: the list supplies the tab id, the tab is activated next, and the pane
  // last.
  EXPECT_THAT(calls(), ElementsAre("cli list --format json | " + socket, "cli activate-tab --tab-id 3 | " + socket,
                                   "cli activate-pane --pane-id 12 | " + socket));
  EXPECT_THAT(windows_.calls, ::testing::Contains("activate 50"));
}

TEST_F(WezTermFocusTest, FallBacks) {
  LogCapture logs;
  // With both switches off the focus is refused outright, unlike the case with only the command
  // line off, which still brings the window forward.
  switches_ = {false, false};
  auto refused = focus();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "WezTerm support is disabled");
  switches_ = {true, true};

  // A failing tab step skips the pane step and focuses the host window.
  identity_.wezterm_pane = "12";
  answer("list", R"([{"pane_id":12,"tab_id":3}])");
  answer("activatetab", "", 2);
  EXPECT_EQ(focus()->pid, 102u);
  // The tab step is the last call, so no pane step followed its exit code 2. The socket is "unset"
  // because the identity records none, although the host pid is known.
  EXPECT_EQ(calls().back(), "cli activate-tab --tab-id 3 | unset");
  EXPECT_EQ(logs.count("wezterm cli activate-tab non-zero exit"), 1u);

  // Not numeric: no child at all.
  const size_t before = calls().size();
  identity_.wezterm_pane = "1-2";
  EXPECT_EQ(focus()->pid, 102u);
  EXPECT_EQ(calls().size(), before);

  // No pane, no host: no WezTerm child; the session's window route brings WezTerm's window forward.
  identity_.wezterm_pane.reset();
  identity_.host_pid.reset();
  // Cleared so that the comparison below sees the window calls of this focus alone.
  windows_.calls.clear();
  EXPECT_EQ(focus()->pid, 102u);
  EXPECT_EQ(calls().size(), before);
  EXPECT_EQ(windows_.calls, std::vector<std::string>{"activate 50"});
}

TEST_F(WezTermFocusTest, GuessedPaneIsFocusedButOnlyAConfirmedOneIsWrittenBack) {
  // Guessed from its title, then as the only pane: focused, never stored.
  for (const char* list : {R"([{"pane_id":8,"tab_id":1,"title":"claude"},{"pane_id":9,"title":"bash"}])",
                           R"([{"pane_id":8,"tab_id":1,"title":"vim"}])"}) {
    answer("list", list);
    EXPECT_EQ(focus()->pid, 102u);
    // Pane 8 wins in both rounds: first because its title names the agent, then because it is the
    // only pane, despite the title "vim".
    EXPECT_EQ(calls().back(), "cli activate-pane --pane-id 8 | " + socket_of(102));
    EXPECT_EQ(updates_, 0) << list;
    EXPECT_EQ(stored_.wezterm_pane, std::nullopt) << list;
  }

  // Named by the agent's environment: stored.
  table_.row(100)->environment["WEZTERM_PANE"] = "9";
  answer("list", R"([{"pane_id":8,"tab_id":1,"title":"claude"},{"pane_id":9,"title":"bash"}])");
  EXPECT_EQ(focus()->pid, 102u);
  ASSERT_EQ(updates_, 1);
  EXPECT_EQ(stored_.wezterm_pane, "9");
  // The socket is stored together with the pane, since a pane id means something only to the GUI
  // that issued it.
  EXPECT_EQ(stored_.wezterm_socket, socket_of(102));
  EXPECT_EQ(calls().back(), "cli activate-pane --pane-id 9 | " + socket_of(102));

  // A session whose host changed meanwhile keeps what it has.
  stored_ = identity_;
  stored_.host_kind = TerminalHostKind::WindowsTerminal;
  // The focus still works from identity_, but the change is declined for a stored session with
  // another host kind, so the count stays at 1.
  EXPECT_EQ(focus()->pid, 102u);
  EXPECT_EQ(updates_, 1);
  EXPECT_EQ(stored_.wezterm_pane, std::nullopt);
}

TEST_F(WezTermFocusTest, ActivationWithoutHostGivesZero) {
  identity_.wezterm_pane = "4";
  identity_.host_pid.reset();
  // An empty list yields no tab, yet the recorded pane can still be activated. Zero then means
  // that WezTerm did the focus without a known host; the window route, which would give 102, isn't
  // used.
  answer("list", "[]");
  EXPECT_EQ(focus()->pid, 0u);
}

}  // namespace
}  // namespace mewlark::terminal
