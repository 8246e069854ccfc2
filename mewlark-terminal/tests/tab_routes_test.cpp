// The focus dispatch with the tab routes plugged in.

#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gmock/gmock.h>

#include "fixtures.h"
#include "mewlark/platform/ui_automation_fake.h"
#include "mewlark/terminal/tab_routes.h"
#include "scratch_dir.h"

namespace mewlark::terminal {
namespace {

using platform::FakeUiAutomation;

class TabRoutesTest : public testing::FakePlatform {
 protected:
  void SetUp() override {
    env_.set("PATH", scratch_.path().string());
    const auto wt = scratch_.path() / "wt";
    // The script appends its arguments to calls.log. The temporary stream closes at the end of
    // this statement, so the script is complete before anything runs it.
    std::ofstream(wt) << "#!/bin/sh\necho \"$*\" >> '" << (scratch_.path() / "calls.log").string() << "'\n";
    ::chmod(wt.c_str(), 0755);
    chain(10, {"claude.exe", "pwsh.exe", "WindowsTerminal.exe"});
    window(40, 12, "Windows Terminal");
    uia_.set_tree(40, {FakeUiAutomation::tab("one"), FakeUiAutomation::tab("two")});

    routes_.lookup = [this](std::string_view id) {
      StoreCopy copy;
      for (const auto& [sid, identity] : store_) copy.sessions_in_store.push_back(sid);
      // An unknown id leaves the identity unset, though the copy still lists the stored ids.
      if (auto it = store_.find(std::string(id)); it != store_.end()) copy.identity = it->second;
      return copy;
    };
    TabRouteServices services;
    services.session_tab_facts = [this] {
      std::vector<SessionTabFacts> facts;
      for (const auto& [sid, id] : store_) facts.push_back({sid, id.wt_pid, id.wt_hwnd, id.tab_name, id.tab_index});
      return facts;
    };
    services.wezterm.wezterm_enabled = [] { return false; };
    install_tab_routes(routes_, std::move(services));
  }
  TerminalIdentity wt_session(std::optional<uint64_t> tab_index) {
    TerminalIdentity id;
    id.pid_chain = {10, 11, 12};
    id.wt_pid = 12;
    id.host_kind = "windows-terminal";
    id.tab_index = tab_index;
    return id;
  }

  testing::ScratchDir scratch_{"mk-routes"};
  FakeUiAutomation uia_;
  platform::ScopedUiAutomation scoped_uia_{uia_};
  std::map<std::string, TerminalIdentity> store_;
  FocusRoutes routes_;
};

TEST_F(TabRoutesTest, WindowsTerminalSessionIsSwitchedToItsInferredTab) {
  // With two tabs and index 0 held by the other session, only index 1 is left for this one.
  store_["me"] = wt_session(std::nullopt);
  store_["other"] = wt_session(0);
  EXPECT_EQ(focus_session_terminal("me", routes_), 12u);
  std::ifstream in(scratch_.path() / "calls.log");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "-w 0 focus-tab -t 1");
}

TEST_F(TabRoutesTest, WezTermSessionIsRefusedWhileSwitchedOff) {
  TerminalIdentity id;
  id.pid_chain = {10};
  id.host_kind = "wezterm";
  id.host_pid = 12;
  store_["wez"] = id;
  EXPECT_EQ(focus_session_terminal("wez", routes_).error(), "WezTerm support is disabled");
}

}  // namespace
}  // namespace mewlark::terminal
