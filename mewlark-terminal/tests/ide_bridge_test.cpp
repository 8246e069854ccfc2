#include "mewlark/terminal/ide_bridge.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "route_timings.h"
#include "stand_in_bridge.h"
#include "temp_dir.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/json.h"
#include "mewlark/platform/child_process_fake.h"

namespace mewlark::terminal {
namespace {

namespace fs = std::filesystem;
using testing::StandInExtension;
using testing::write_text;
using mewlark::testing::TempDir;


TEST(BridgeProtocolTest, PercentEncodingAndUri) {
  // Encoding works on bytes: é is two in UTF-8 and becomes %C3%A9. Letters, digits and - . _ ~
  // stay, but the comma does not, so the pid list 1200,88 appears in the URI as 1200%2C88.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\Users\\a b\\x.json", "C%3A%5CUsers%5Ca%20b%5Cx.json"},
      {"12,34", "12%2C34"},
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"é", "%C3%A9"},
      {"/tmp/x", "%2Ftmp%2Fx"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
  const Pid pids[] = {1200, 88};
  EXPECT_EQ(bridge_focus_uri("vscode", "1-2-3", pids, "/r/focus-1-2-3.json"),
            "vscode://mewlark.vscode-bridge/focus-terminal?nonce=1-2-3&pids=1200%2C88&result=%2Fr%2Ffocus-1-2-3.json");
}

TEST(BridgeProtocolTest, RequestDocumentIsCompactWithKeysInOrder) {
  const Pid pids[] = {4242, 77};
  EXPECT_EQ(bridge_request_json(TerminalHostKind::Cursor, "n-1", pids, "/r/x.json", 1700000000123),
            R"({"createdAt":1700000000123,"hostKind":"cursor","nonce":"n-1","pidChain":[4242,77],"resultPath":"/r/x.json"})");
  // A time before 1970 is written as 0, not as a negative number. The expected prefix is 15
  // characters long, hence the cut.
  EXPECT_EQ(bridge_request_json(TerminalHostKind::VsCode, "n", {}, "/r", -5).substr(0, 15), R"({"createdAt":0,)");
}

TEST(BridgeProtocolTest, ResultDocumentRules) {
  struct Case {
    std::string_view text;
    // NoResult is a success holding nothing, for a document that does not answer this request.
    // Error is a document that cannot be parsed, or one with the right nonce and a bad field.
    enum { NoResult, Ok, Error } outcome;
  };
  // The nonce decides first: a wrong one, one that is no string, or a document that is no object
  // counts as no result. After that the other fields may be missing, matchedPid may be null and
  // unknown fields are passed over, but a field of the wrong type is an error. Pids have to fit 32
  // unsigned bits: 4294967295 passes, 4294967296 and -1 do not.
  const Case cases[] = {
      {R"({"nonce":"other","status":"focused"})", Case::NoResult},
      {R"(["n"])", Case::NoResult},
      {R"({"nonce":5})", Case::NoResult},
      {R"({"nonce":"n"})", Case::Ok},
      {R"({"nonce":"n","matchedPid":null,"extra":[1]})", Case::Ok},
      {R"({"nonce":"n","matchedPid":4294967295,"availablePids":[0,1]})", Case::Ok},
      {R"({"nonce":"n","matchedPid":-1})", Case::Error},
      {R"({"nonce":"n","matchedPid":4294967296})", Case::Error},
      {R"({"nonce":"n","matchedPid":1.5})", Case::Error},
      {R"({"nonce":"n","availablePids":7})", Case::Error},
      {R"({"nonce":"n","availablePids":[1,-2]})", Case::Error},
      {R"({"nonce":"n","status":true})", Case::Error},
      {R"({"nonce":"n","terminalName":3})", Case::Error},
      {R"({"nonce":"n","sta)", Case::Error},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bridge_result(c.text, "n");
    switch (c.outcome) {
      case Case::NoResult:
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_FALSE(parsed->has_value()) << c.text;
        break;
      case Case::Ok:
        ASSERT_TRUE(parsed.has_value() && parsed->has_value()) << c.text;
        EXPECT_FALSE((*parsed)->focused()) << c.text;
        break;
      case Case::Error:
        EXPECT_FALSE(parsed.has_value()) << c.text;
        break;
    }
  }
  auto full = parse_bridge_result(
      R"({"nonce":"n","status":"focused","matchedPid":77,"terminalName":"bash","availablePids":[77,5]})", "n");
  ASSERT_TRUE(full && *full);
  EXPECT_TRUE((*full)->focused());
  EXPECT_EQ((*full)->matched_pid, 77u);
  EXPECT_EQ((*full)->terminal_name, "bash");
  EXPECT_EQ((*full)->available_pids, (std::vector<uint32_t>{77, 5}));
  // The status is compared with its case, so "Focused" makes a readable result that does not count
  // as focused.
  auto other_case = parse_bridge_result(R"({"nonce":"n","status":"Focused"})", "n");
  EXPECT_FALSE((*other_case)->focused());
}

// The platform with temporary data and profile folders, short protocol waits, and a stand-in
// for xdg-open.
class BridgeTest : public testing::FakePlatform {
 protected:
  TempDir dir_;
  platform::FakeChildProcess children_;
  platform::ScopedChildProcess scoped_children_{children_};
  const BridgeTimings timings_ = mewlark::testing::kQuickBridge;

  void SetUp() override {
    // Both variables point into the temporary folder, so the tests depend neither on the user's
    // own data nor on the extensions installed on the machine.
    env_.set("LOCALAPPDATA", (dir_.path() / "local").string());
    env_.set("USERPROFILE", (dir_.path() / "profile").string());
    // The nonce starts with our own pid, so a fixed one lets a test check it: 4000 and host 500
    // give 4000-500- and a rest.
    table_.set_own_pid(4000);
  }

  void install_extension(std::string_view host, std::string name = "mewlark.vscode-bridge-0.2.0") {
    fs::create_directories(dir_.path() / "profile" / (host == "vscode" ? ".vscode" : ".cursor") / "extensions" / name);
  }
  fs::path requests(std::string_view host) { return dir_.path() / "local" / "Mewlark" / "ide-bridge" / std::string(host) / "requests"; }
  // Results share one folder for both editors, while requests have one for each.
  fs::path focus_results() { return dir_.path() / "local" / "Mewlark" / "vscode-bridge"; }
};

TEST_F(BridgeTest, RequestIsPublishedUnderItsFinalNameOnly) {
  const Pid pids[] = {1, 2};
  auto written = write_bridge_request(TerminalHostKind::VsCode, "9-8-7", pids, focus_results() / "focus-9-8-7.json");
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, requests("vscode") / "focus-9-8-7.json");
  EXPECT_FALSE(fs::exists(requests("vscode") / "focus-9-8-7.tmp"));
  auto doc = parse_json(*read_file(*written));
  EXPECT_EQ((*doc)["resultPath"], (focus_results() / "focus-9-8-7.json").string());
}

TEST_F(BridgeTest, BaseFolderIsPerUserWithoutLocalAppData) {
  // With both Windows variables gone the base is $HOME/.local/share/Mewlark, so HOME has to point
  // into the temporary folder too.
  env_.unset("LOCALAPPDATA");
  env_.unset("USERPROFILE");
  env_.set("HOME", (dir_.path() / "home").string());
  EXPECT_EQ(ide_bridge_dir(TerminalHostKind::Cursor), dir_.path() / "home" / ".local" / "share" / "Mewlark" / "ide-bridge" / "cursor");
  EXPECT_EQ(focus_result_dir(), dir_.path() / "home" / ".local" / "share" / "Mewlark" / "vscode-bridge");
}

TEST_F(BridgeTest, ResultReaderWaitsForALateDocumentAndGivesUp) {
  const fs::path late = dir_.path() / "late.json";
  // Written whole in one step, as the extension writes it (temporary file, rename), soon after the
  // reader's first look: a busy machine can delay the writer, and the reader waits 120 ms.
  std::jthread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_text(dir_.path() / "late.json.tmp", R"({"nonce":"n","status":"focused"})");
    fs::rename(dir_.path() / "late.json.tmp", late);
  });
  auto read = read_bridge_result(late, "n", timings_);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->focused());
  EXPECT_TRUE(fs::exists(late));  // the caller deletes it

  auto start = std::chrono::steady_clock::now();
  auto none = read_bridge_result(dir_.path() / "never.json", "n", timings_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The quick timings add up to 12 times 10 ms, so giving up takes at least 120 ms. Other values
  // in kQuickBridge need another bound here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(12 * 10));
}

// The result lies in our data folder where the editor writes it: anything but a small regular file
// in its place is refused at once, never waited on or read without end.
TEST_F(BridgeTest, AResultThatIsNoSmallRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> put;
    const char* error;
  };
  ::alarm(30);  // a FIFO held the reader until something wrote to it
  // Each case puts something at the result path that could hold up or flood a plain read. Should
  // the reader hang after all, SIGALRM ends the test program after 30 seconds. The sparse file is
  // 1 << 40 = 1099511627776 bytes long but takes up hardly any disk.
  for (const auto& [what, put, error] : std::vector<Case>{
           {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
           {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
            "Too many levels of symbolic links (os error 40)"},
           {"sparse terabyte", [](const fs::path& p) {
              std::ofstream(p).close();
              fs::resize_file(p, uintmax_t{1} << 40);
            },
            "larger than the 65536 byte limit (1099511627776 bytes)"}}) {
    SCOPED_TRACE(what);
    const fs::path result = dir_.path() / "result.json";
    put(result);
    auto read = read_bridge_result(result, "n", timings_);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), error);
    // mkfifo and create_symlink fail on a name that exists, so the path is cleared for the next
    // case. For the link this removes the link, not /dev/zero.
    fs::remove(result);
  }
  ::alarm(0);
}

TEST_F(BridgeTest, HandOffThroughTheRequestFile) {
  testing::LogCapture logs;
  install_extension("cursor");
  window(5, 500, "Cursor");
  StandInExtension extension(requests("cursor"), "focused");
  // The 0 and the repeated 1200 are dropped before the request is written, so the extension sees
  // [1200,88].
  const Pid chain[] = {0, 1200, 1200, 88};
  EXPECT_TRUE(focus_via_ide_bridge(TerminalHostKind::Cursor, 500, chain, "s1", timings_));
  EXPECT_EQ(extension.seen_chain, "[1200,88]");
  EXPECT_TRUE(fs::is_empty(focus_results()));  // the answered result is deleted
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"activate 5", "activate 5"}));
  EXPECT_TRUE(children_.calls.empty());
  EXPECT_EQ(logs.count("VS Code/Cursor bridge focused terminal through request file"), 1u);
}

TEST_F(BridgeTest, CursorTimeoutEndsWithoutUri) {
  testing::LogCapture logs;
  install_extension("cursor");
  window(5, 500, "Cursor");
  const Pid chain[] = {1200};
  // Nobody answers here, so the wait runs out. The URI is a second way for VS Code; for Cursor the
  // jump ends without a child process.
  EXPECT_FALSE(focus_via_ide_bridge(TerminalHostKind::Cursor, 500, chain, "s1", timings_));
  EXPECT_TRUE(children_.calls.empty());
  EXPECT_EQ(logs.count("VS Code/Cursor bridge unavailable or not matched; falling back to UIA/window focus"), 1u);
}

TEST_F(BridgeTest, VsCodeTimeoutOpensTheUriWithTheSameNonceAndResult) {
  install_extension("vscode", "mewlark.vscode-bridge");
  window(5, 500, "VS Code");
  std::string uri;
  // Plays the extension woken by the URI. It writes the result before the child process returns,
  // so the wait that follows finds it already there.
  children_.respond = [&](const platform::ChildSpec& spec) -> std::expected<platform::ChildResult, platform::ChildError> {
    uri = spec.args.at(0);
    // The woken extension answers at the result path carried by the URI.
    auto result_at = uri.find("&result=");
    // 6 is the length of "nonce=". The nonce is the first parameter, so it ends at the first '&'.
    // The result file is named after it, which saves decoding the percent-encoded path.
    auto nonce_at = uri.find("nonce=") + 6;
    std::string nonce = uri.substr(nonce_at, uri.find('&') - nonce_at);
    write_text(focus_results() / ("focus-" + nonce + ".json"),
               R"({"nonce":")" + nonce + R"(","status":"focused","matchedPid":88})");
    EXPECT_NE(result_at, std::string::npos);
    return platform::ChildResult{};
  };
  const Pid chain[] = {1200, 88};
  // Without a host kind the bridge goes the VS Code way, as the URI's scheme and the requests
  // folder below show.
  EXPECT_TRUE(focus_via_ide_bridge(std::nullopt, 500, chain, "s1", timings_));
  ASSERT_EQ(children_.calls.size(), 1u);
  EXPECT_EQ(children_.calls[0].program, "xdg-open");
  EXPECT_TRUE(uri.starts_with("vscode://mewlark.vscode-bridge/focus-terminal?nonce=4000-500-"));
  EXPECT_NE(uri.find("&pids=1200%2C88&result="), std::string::npos);
  // The request file of the first attempt stays for the extension.
  EXPECT_EQ(std::distance(fs::directory_iterator(requests("vscode")), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(focus_results()));
}

TEST_F(BridgeTest, UnmatchedResultIsFinalForVsCode) {
  install_extension("vscode");
  window(5, 500, "VS Code");
  StandInExtension extension(requests("vscode"), "not-found");
  const Pid chain[] = {1200};
  // "not-found" is an answer, so the URI is not tried; that is for the case where no answer came.
  EXPECT_FALSE(focus_via_ide_bridge(TerminalHostKind::VsCode, 500, chain, "s1", timings_));
  EXPECT_EQ(extension.answered, 1);
  EXPECT_TRUE(children_.calls.empty());
  EXPECT_TRUE(fs::is_empty(focus_results()));
}

TEST_F(BridgeTest, UriRefusedIsAFailure) {
  testing::LogCapture logs;
  install_extension("vscode");
  window(5, 500, "VS Code");
  children_.respond = [](const platform::ChildSpec&) -> std::expected<platform::ChildResult, platform::ChildError> {
    // No extension answers the request file, so the jump gets as far as the URI. NotFound from the
    // child process is logged as code 2.
    return std::unexpected(platform::ChildError{platform::ChildError::Kind::NotFound, "program not found"});
  };
  const Pid chain[] = {1200};
  EXPECT_FALSE(focus_via_ide_bridge(TerminalHostKind::VsCode, 500, chain, "s1", timings_));
  EXPECT_EQ(logs.count("ShellExecuteW failed with code 2"), 1u);
}

TEST_F(BridgeTest, EarlyExits) {
  testing::LogCapture logs;
  const Pid chain[] = {1200};
  const Pid zeros[] = {0, 0};
  window(5, 500, "VS Code");
  // Not installed, a host with no bridge of its own, a file with a capitalised name.
  EXPECT_FALSE(focus_via_ide_bridge(TerminalHostKind::VsCode, 500, chain, "s", timings_));
  install_extension("cursor");
  EXPECT_FALSE(focus_via_ide_bridge(TerminalHostKind::JetBrains, 500, chain, "s", timings_));
  // The name is matched with its case, so this entry does not count as the extension.
  write_text(dir_.path() / "profile" / ".vscode" / "extensions" / "Mewlark.vscode-bridge-1", "");
  EXPECT_FALSE(focus_via_ide_bridge(TerminalHostKind::VsCode, 500, chain, "s", timings_));
  EXPECT_EQ(logs.count("VS Code/Cursor bridge extension is not installed"), 3u);
  // A file with the right name counts as installed; no window of the host pid is a failure.
  write_text(dir_.path() / "profile" / ".vscode" / "extensions" / "mewlark.vscode-bridge-0.1.0", "");
  EXPECT_FALSE(focus_via_ide_bridge(TerminalHostKind::VsCode, 999, chain, "s", timings_));
  EXPECT_EQ(logs.count("no visible window found for any ancestor of pid 999"), 1u);
  EXPECT_FALSE(focus_via_ide_bridge(TerminalHostKind::VsCode, 500, zeros, "s", timings_));
  EXPECT_EQ(logs.count("empty pid chain; skipping bridge"), 1u);
  // None of these exits gets as far as publishing a request.
  EXPECT_FALSE(fs::exists(requests("vscode")));
}

}  // namespace
}  // namespace mewlark::terminal

namespace mewlark::terminal {
namespace {

TEST_F(BridgeTest, AnEditorWithTwoWindowsBringsForwardOnlyTheOneItShowedTheTerminalIn) {
  install_extension("vscode");
  // Two windows of one editor process; the user works in a third program.
  window(5, 500, "project-a - Visual Studio Code");
  window(6, 500, "project-b - Visual Studio Code");
  window(7, 700, "notes");
  // The window in front is what tells which of the editor's two windows holds the terminal, so the
  // test starts with neither of them there.
  windows_.set_foreground(7);
  StandInExtension extension(requests("vscode"), "focused");
  const Pid chain[] = {1200};
  // The editor did not bring the terminal's window forward: no window is guessed at.
  EXPECT_FALSE(focus_via_ide_bridge(TerminalHostKind::VsCode, 500, chain, "s1", timings_));
  // The extension did answer "focused", and the jump still fails, because window 7 is in front and
  // belongs to another process.
  EXPECT_EQ(extension.answered, 1);
  for (const auto& call : windows_.calls) EXPECT_FALSE(call.starts_with("activate")) << call;
  EXPECT_EQ(windows_.foreground_window(), 7);

  // The editor brought the window holding the terminal forward itself: that is the one.
  windows_.set_foreground(6);
  EXPECT_TRUE(focus_via_ide_bridge(TerminalHostKind::VsCode, 500, chain, "s1", timings_));
  for (const auto& call : windows_.calls) EXPECT_FALSE(call.starts_with("activate")) << call;
  EXPECT_EQ(windows_.foreground_window(), 6);

  // One window: it is raised before the hand-off and after.
  windows_.destroy(6);
  windows_.set_foreground(7);
  // With 6 gone the process has a single window, so there is nothing to confuse it with and the
  // bridge may raise it itself.
  EXPECT_TRUE(focus_via_ide_bridge(TerminalHostKind::VsCode, 500, chain, "s1", timings_));
  EXPECT_EQ(windows_.foreground_window(), 5);
}

}  // namespace
}  // namespace mewlark::terminal
