// The resolver: the session's place proven from its recorded chain and the live process table.

#include <gtest/gtest.h>

#include "fixtures.h"
#include "mewlark/terminal/place.h"

namespace mewlark::terminal {
namespace {

using SessionPlaceTest = testing::FakePlatform;

TEST_F(SessionPlaceTest, TheSessionsProcessesAreTheLiveChainBelowItsNearestHost) {
  // VS Code runs its terminals in a process of its own under the window's process.
  process(600, 1, "code");
  process(610, 600, "code");
  process(620, 610, "bash");
  process(630, 620, "claude");
  TerminalIdentity id;
  id.host_kind = TerminalHostKind::VsCode;
  id.host_pid = 600;
  id.pid_chain = {629, 630, 620, 610, 600};
  auto place = resolve_session_place("s", id);
  EXPECT_EQ(place.host, 610u);
  EXPECT_EQ(place.host_program, HostProgram::Editor);
  EXPECT_EQ(place.tab_leader, 620u);
  EXPECT_EQ(place.agents, std::vector<Pid>{630});
  EXPECT_TRUE(place.runs());

  // The agent's pid now names a process under another parent: not the session's any more.
  table_.remove(630);
  process(630, 1, "claude");
  EXPECT_FALSE(resolve_session_place("s", id).runs());
  EXPECT_EQ(resolve_session_place("s", id).tab_leader, 620u);
}

TEST_F(SessionPlaceTest, ATerminalWhoseLauncherHasExitedIsStillTheSessionsHost) {
  // The terminal (400) was started by a shell (300) that has exited since: its parent is now 1.
  process(1, 0, "systemd");
  process(400, 1, "gnome-terminal-server");
  process(420, 400, "bash");
  process(410, 420, "claude");
  TerminalIdentity id;
  id.pid_chain = {409, 410, 420, 400, 300, 1};
  auto place = resolve_session_place("s", id);
  EXPECT_EQ(place.host, 400u);
  EXPECT_EQ(place.host_program, HostProgram::Emulator);
  EXPECT_EQ(place.tab_leader, 420u);
  EXPECT_EQ(place.agents, std::vector<Pid>{410});
}

TEST_F(SessionPlaceTest, NothingAtOrAboveTheSystemLevelIsEverTheSessions) {
  // A stand-in for `systemd --user` (50, a child of pid 1) started the agent through a shell.
  process(1, 0, "systemd");
  process(50, 1, "systemd");
  process(60, 50, "bash");
  process(70, 60, "claude");
  TerminalIdentity id;
  id.pid_chain = {71, 70, 60, 50, 1};
  auto place = resolve_session_place("s", id);
  EXPECT_FALSE(place.host);
  EXPECT_FALSE(place.tab_leader);
  EXPECT_EQ(place.members, (std::vector<Pid>{70, 60}));
  EXPECT_EQ(place.agents, std::vector<Pid>{70});
  // The agent has ended: the service manager does not keep the session running.
  table_.remove(70);
  EXPECT_FALSE(resolve_session_place("s", id).runs());
}

TEST_F(SessionPlaceTest, InsideTmuxTheServerBoundsTheSessionsProcesses) {
  // The relay's chain: the agent, the tmux server, init; no terminal, no shell.
  process(1, 0, "systemd");
  process(700, 1, "tmux");
  process(710, 700, "claude");
  TerminalIdentity id;
  id.host_kind = TerminalHostKind::Unknown;
  id.pid_chain = {709, 710, 700, 1};
  auto place = resolve_session_place("s", id);
  EXPECT_EQ(place.host_program, HostProgram::Tmux);
  EXPECT_EQ(place.agents, std::vector<Pid>{710});
  EXPECT_EQ(place.tab_leader, 710u);
  // The agent has ended (its pane with it): neither the server nor init keeps the session running.
  table_.remove(710);
  EXPECT_FALSE(resolve_session_place("s", id).runs());
}

}  // namespace
}  // namespace mewlark::terminal
