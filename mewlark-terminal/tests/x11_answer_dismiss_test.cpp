#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mewlark/terminal/answer.h"
#include "mewlark/terminal/dismiss.h"
#include "mewlark/terminal/session_target.h"
#include "x11_support.h"

namespace mewlark::terminal {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(X11Answer, RealXtermReceivesTheBareDigitAfterItWasMadeActive) {
  MK_REQUIRE_X11();
  std::string tmpl = (std::filesystem::temp_directory_path() / "mk-answer-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(tmpl.data());
  const auto out = dir / "byte";
  // The shell inside reads one raw byte and writes it in hex once it is there.
  testing::Child xterm({"xterm", "-geometry", "60x10", "-e", "sh", "-c",
                        "stty raw -echo; dd bs=1 count=1 2>/dev/null | od -An -tx1 > '" + out.string() +
                            ".part'; mv '" + out.string() + ".part' '" + out.string() + "'"});
  ASSERT_GT(xterm.pid(), 0);
  const Pid pid = static_cast<Pid>(xterm.pid());
  ASSERT_TRUE(testing::eventually([&] { return find_window_of_pid(pid).has_value(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the shell sets raw mode

  TerminalIdentity identity;
  identity.host_kind = "conhost-direct";
  identity.host_pid = pid;
  AnswerServices services;
  services.routes.lookup = [&](std::string_view) { return StoreCopy{{"s1"}, identity}; };
  services.wait = [](int64_t ms, std::function<void()> resume) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    resume();
  };
  std::optional<AnswerOutcome> answered;
  answer_question_in_terminal({"s1", 1, 3, std::nullopt}, services,
                              [&answered](AnswerOutcome outcome) { answered = std::move(outcome); });
  ASSERT_TRUE(answered);
  ASSERT_TRUE(answered->has_value()) << answered->error();
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(out); }));
  // Option 2 arrives as "2"; Ctrl+2 would be NUL, which a terminal menu ignores.
  EXPECT_EQ(slurp(out), " 32\n");
  std::filesystem::remove_all(dir);
}

TEST(X11Dismiss, TheSessionsTabEndsItsXtermAndABystanderWithTheStampStays) {
  MK_REQUIRE_X11();
  // The bystander shows the stamp too and is mapped first, so a title-only search meets it first.
  testing::Child bystander(testing::xterm_with_title("notes: session [mk-abcdef12] in docs"));
  ASSERT_GT(bystander.pid(), 0);
  ASSERT_TRUE(testing::eventually([] { return platform::find_window_by_title_marker("notes: session").has_value(); }));
  // The agent (a sleep) is what the xterm runs.
  testing::Child xterm({"xterm", "-geometry", "60x10", "-e", "sh", "-c", "printf '\\033]0;agent [mk-abcdef12]\\007'; exec sleep 60"});
  ASSERT_GT(xterm.pid(), 0);
  ASSERT_TRUE(testing::eventually([] { return platform::find_window_by_title_marker("agent [mk-").has_value(); }));
  const Pid xterm_pid = static_cast<Pid>(xterm.pid());
  std::vector<Pid> agent;
  ASSERT_TRUE(testing::eventually([&] {
    agent = platform::process_table().children(xterm_pid);
    return agent.size() == 1 && platform::process_table().entry(agent[0])->name == "sleep";
  }));
  TerminalIdentity identity;
  identity.host_kind = "conhost-direct";
  identity.host_pid = xterm_pid;
  identity.pid_chain = {agent[0], xterm_pid};
  bool removed = false;
  DismissServices services{[&](std::string_view id) -> std::optional<DismissedSession> {
                             return DismissedSession{std::string(id), "claude", identity, 0};
                           },
                           [](std::string_view) {}, [&](std::string_view) { removed = true; }, [] {}};
  ASSERT_TRUE(dismiss_session("abcdef123456", services).has_value());
  EXPECT_TRUE(removed);
  EXPECT_TRUE(xterm.exits_within(std::chrono::seconds(5)));
  EXPECT_TRUE(platform::find_window_by_title_marker("notes: session").has_value());
  EXPECT_FALSE(bystander.exits_within(std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace mewlark::terminal
