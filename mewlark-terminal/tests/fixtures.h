#pragma once
// Shared scripted platform for the terminal tests: a fake process table and window list
// installed for the test's scope.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/env.h"
#include "mewlark/base/log.h"
#include "log_capture.h"
#include "mewlark/platform/process_signals_fake.h"
#include "mewlark/platform/process_table_fake.h"
#include "mewlark/platform/windows_fake.h"
#include "mewlark/base/env_fake.h"

namespace mewlark::terminal::testing {

using mewlark::testing::LogCapture;

class FakePlatform : public ::testing::Test {
 protected:
  platform::FakeProcessTable table_;
  platform::FakeWindows windows_;
  FakeEnv env_;
  platform::FakeProcessSignals signals_;
  platform::ScopedProcessTable scoped_table_{table_};
  platform::ScopedWindows scoped_windows_{windows_};
  platform::ScopedProcessSignals scoped_signals_{signals_};
  ScopedEnv scoped_env_{env_};

  // Signals end what they reach: a group its members (by their rows' groups), a process itself.
  void signals_end_processes() {
    signals_.on_signal = [this](platform::Pid target, bool group, platform::Signal) {
      for (const auto& entry : table_.snapshot()) {
        const auto groups = table_.groups(entry.pid);
        const bool hit = group ? groups && groups->process_group == target : entry.pid == target;
        if (hit) table_.remove(entry.pid);
      }
    };
  }
  // A process that leads its own group on a terminal whose foreground group is `foreground`.
  void tab_leader(platform::Pid pid, platform::Pid parent, std::string name, platform::Pid foreground) {
    process(pid, parent, std::move(name)).groups = platform::ProcessGroups{pid, foreground};
  }

  // Adds a process whose parent is `parent`, started at `start_ms` with some CPU time.
  platform::FakeProcessTable::Row& process(platform::Pid pid, platform::Pid parent, std::string name,
                                           std::vector<std::string> args = {}) {
    platform::FakeProcessTable::Row row;
    row.pid = pid;
    row.parent_pid = parent;
    row.name = std::move(name);
    row.start_time_ms = 1'700'000'000'000;
    row.cpu_time_ms = 250;
    if (!args.empty()) row.command_line = std::move(args);
    table_.add(std::move(row));
    return *table_.row(pid);
  }
  // A linear chain: names[0] is the innermost process (pid first_pid), each the child of the next.
  void chain(platform::Pid first_pid, const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
      platform::Pid pid = first_pid + static_cast<platform::Pid>(i);
      process(pid, i + 1 < names.size() ? pid + 1 : 0, names[i]);
    }
  }
  void window(platform::WindowHandle handle, platform::Pid pid, std::string title, bool visible = true) {
    windows_.add({.handle = handle, .pid = pid, .title = std::move(title), .visible = visible});
  }
};

}  // namespace mewlark::terminal::testing
