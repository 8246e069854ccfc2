#pragma once
// Who is in front of a terminal: the foreground process group of a process's controlling
// terminal, read now (on Linux the terminal's own value at the moment of the read, field tpgid of
// /proc/<pid>/stat), and every process that group holds now, whatever account it runs for. A key
// typed into the terminal is read by that group, and by nothing else.

#include <expected>
#include <string>
#include <vector>

#include "mewlark/platform/process_table.h"

namespace mewlark::platform {

struct FrontMember {
  Pid pid = 0;
  Pid parent_pid = 0;
  std::string name;      // as the process table gives it
  bool stopped = false;  // reads nothing until it is continued
  bool own = false;      // runs for this program's account
};

struct TerminalFront {
  std::string terminal;  // the terminal's device ("/dev/pts/3"), or words for it
  Pid group = 0;         // its foreground process group
  std::vector<FrontMember> members;  // every process of that group now, in pid order

  const FrontMember* member(Pid pid) const;
};

// The front of the controlling terminal of `on_terminal`, read from `table` now. Fails with the
// reason when the process has gone, has no terminal, or no process of the terminal's foreground
// group runs.
std::expected<TerminalFront, std::string> terminal_front(const ProcessTable& table, Pid on_terminal);

}  // namespace mewlark::platform
