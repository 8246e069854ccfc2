#pragma once
// The grammar of the hook commands we write into the agents' documents: the commands written
// (quoting, the guarded POSIX form) and the reading that decides which commands are ours. Pure
// functions on text; the documents that hold the commands are hook_documents.h's concern.

#include <optional>
#include <string>
#include <string_view>

#include "mewlark/base/agent_kind.h"

namespace mewlark::agents {

// Comparison form of a command line or path: trimmed, outer " then ' stripped, \ as /,
// ASCII lower-case.
std::string normalize_command_text(std::string_view text);

// ---- Which hook commands are ours ----
//
// A command is ours when it has the shape of a command we write (or wrote: an earlier version's
// unguarded form, the Windows forms, the earlier product's) and the program it runs is a relay:
// a path whose file name is exactly mewlark-hook or tindrel-hook (".exe" allowed, any letter
// case), in any folder (an earlier installation's entries are ours too). A name that merely
// contains those words (~/bin/mewlark-hook-logger.sh) is not. What follows our arguments is text
// the user added; it is ours to keep, not to drop.
struct OwnCommand {
  enum class Shape {
    Guarded,            // [ -x 'R' ] || exit 0; exec 'R' …   (POSIX, current)
    Word,               // 'R' …, "R" …, R …                  (earlier POSIX; Windows plain, Cursor)
    PowerShellCall,     // & 'R' …                            (Windows Gemini CLI)
    PowerShellCommand,  // powershell.exe … -Command "& 'R' …" (Windows Claude Code, Codex)
  };
  Shape shape = Shape::Word;
  std::string relay;             // the relay's path, quotes and escapes removed
  bool earlier_product = false;  // tindrel-hook
  std::string marker;            // the agent named by "--source <agent>", lower-cased; empty without
  std::string extra;             // what follows our arguments: the user's own text, as written
};
std::optional<OwnCommand> parse_own_command(std::string_view command);

// One of our commands for this hooked agent: its marker is the agent's key ("codex", ...), none for
// the default agent (Claude Code); Cursor's may carry none too (the relay knows Cursor's payloads).
std::optional<OwnCommand> own_command_for(std::string_view command, AgentKind agent);
// True when the command is ours for the agent and runs the relay at `relay_path` (compared as
// normalize_command_text does).
bool command_runs_relay(std::string_view command, std::string_view relay_path, AgentKind agent);

// Quoting of one path inside the agents' command texts.
std::string quote_double(std::string_view path);  // "…" with " written as \"
std::string quote_doubling(std::string_view text, char quote);  // quote…quote with each quote written twice
std::string quote_single_doubled(std::string_view path);  // '…' with ' written as ''
std::string quote_posix(std::string_view path);   // '…' with ' written as '\''

// The POSIX command of our hook entries: runs the relay with `arguments` ("--source codex", or
// none), and when the relay is not there (the package was removed) ends at once with success and
// says nothing, so the agent goes on as it would without the entry:
//   [ -x '<relay>' ] || exit 0; exec '<relay>' <arguments>
// The agents run it with sh -c (Claude Code) or bash -c (Codex, Gemini CLI); `exec` keeps the
// relay's standard input, output and exit code the agent's own, with no shell left in between.
std::string guarded_relay_command(std::string_view relay_path, std::string_view arguments);
// The same with the text a user added after our arguments (`extra`, as written), kept: `exec` only
// when that text is redirections alone, since after exec nothing else in the line would run.
std::string guarded_relay_command(std::string_view relay_path, std::string_view arguments, std::string_view extra);

}  // namespace mewlark::agents
