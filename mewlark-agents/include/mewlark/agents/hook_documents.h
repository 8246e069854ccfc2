#pragma once
// Reading and writing the agents' own JSON configuration documents (Claude Code and Gemini
// CLI settings, Cursor and Codex hooks files). Documents stay generic JSON values so that
// members we do not know survive a rewrite; only our own entries are touched.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mewlark/base/json.h"

namespace mewlark::agents {

// Which shell the agents run our command texts with: PowerShell/cmd texts on Windows,
// POSIX sh texts elsewhere. Both are pure functions; the build picks the native one.
enum class CommandStyle { Windows, Posix };
CommandStyle native_command_style();

struct HookConfigError {
  enum class Kind {
    Io,        // "io error: {0}"
    Json,      // "invalid JSON: {0}"
    Schema,    // "{document} schema unexpected: {0}"
    Refused,   // refused before any file was touched; the detail is the whole text
  };
  Kind kind;
  std::string detail;
  // "settings.json" (Claude Code, Gemini CLI) or "hooks.json" (Cursor, Codex).
  std::string_view document = "settings.json";
};

std::string display_hook_config_error(const HookConfigError& error);

template <class T>
using HookResult = std::expected<T, HookConfigError>;

HookConfigError schema_error(std::string_view document, std::string detail);

// True when the path's metadata can be read (it exists and is reachable).
bool document_exists(const std::filesystem::path& path);

// The largest configuration file we read (agents' settings, hooks files, config.toml).
inline constexpr size_t kMaxConfigBytes = 4 * 1024 * 1024;
// A configuration file's text: only a regular file of at most kMaxConfigBytes (a FIFO or a
// device in its place is refused without waiting). Io errors name the path.
HookResult<std::string> read_config_file(const std::filesystem::path& path);

// The readers for a rewrite: a missing file, or one holding only white space, gives the
// default; anything else must be exactly one JSON value (no comments, trailing commas,
// byte-order mark or NUL byte, nesting at most 128 levels) that a rewrite keeps whole: no member
// name repeated within an object, every number written back as the same value (Refused
// otherwise).
HookResult<Json> read_hooks_document(const std::filesystem::path& path);  // {"hooks":{}}
HookResult<Json> read_cursor_hooks(const std::filesystem::path& path);    // {"hooks":{},"version":1}
HookResult<Json> read_claude_settings(const std::filesystem::path& path); // {}
// The strict parse shared by the readers (no default for blank text).
HookResult<Json> parse_hooks_text(std::string_view text);
// The file's text parsed strictly; a missing or blank file is an error too.
HookResult<Json> read_document_strict(const std::filesystem::path& path);
// read_document_strict for a document about to be rewritten (numbers checked as above).
HookResult<Json> read_rewritable_strict(const std::filesystem::path& path);

// Two-space indented JSON with sorted keys and no final line break, written through a
// temporary file renamed over the target (a symbolic link is followed, not replaced).
HookResult<void> write_hooks_document(const std::filesystem::path& path, const Json& document,
                                      bool create_parent);
// The same write for any text (a symbolic link is followed; the parent folder is created only
// when asked).
HookResult<void> write_document_text(const std::filesystem::path& path, std::string_view text, bool create_parent);
// The Io error of a file operation.
HookConfigError io_error(std::string detail);

// The "hooks" member of an object, or nullptr.
const Json* hooks_value(const Json& value);
Json* hooks_value(Json& value);

// Comparison form of a command line or path: trimmed, outer " then ' stripped, \ as /,
// ASCII lower-case.
std::string normalize_command_text(std::string_view text);
// True when the command (any of our quoting forms) runs the relay at `relay_path` and carries
// the marker (such as "--source cursor"). A path with an apostrophe is written differently by
// each quoting form ('' in PowerShell, '\'' in sh), so every form is looked for.
bool command_runs_relay(std::string_view command, std::string_view relay_path, std::string_view marker);

// The relay program's file name for the style ("mewlark-hook.exe" / "mewlark-hook").
std::string_view helper_file_name(CommandStyle style);
// The relay beside the given executable; the bare file name when the path is unknown or has
// no folder.
std::string helper_path_for(const std::optional<std::string>& own_executable, CommandStyle style);
// The relay beside the running program.
std::string helper_path();
// True when `relay_path` names a folder (not the bare-name fallback of helper_path).
bool helper_path_known(std::string_view relay_path);

// Where the agents' documents live and which relay and command style to write.
struct HookContext {
  std::filesystem::path profile_dir;  // the user profile holding .claude, .cursor, .gemini
  std::string relay_path;             // helper_path()
  CommandStyle style = CommandStyle::Posix;
  // Claude Code only: whether its settings also carry CLAUDE_CODE_DISABLE_TERMINAL_TITLE beside
  // our hooks (the integrations.disable_claude_title switch, which the application reads).
  bool disable_claude_title = false;
  // <LocalAppData>/Mewlark: where we remember what we added to an agent's document beyond our
  // hook entries. Empty: such an addition or removal is refused, as it could not be remembered.
  std::filesystem::path app_data_dir;

  // The running program's values: user_profile_dir(), helper_path(), the native style,
  // app_data_dir(); the title switch stays off.
  static HookContext native();
};

// Quoting of one path inside the agents' command texts.
std::string quote_double(std::string_view path);  // "…" with " written as \"
std::string quote_single_doubled(std::string_view path);  // '…' with ' written as ''
std::string quote_posix(std::string_view path);   // '…' with ' written as '\''

// The POSIX command of our hook entries: runs the relay with `arguments` ("--source codex", or
// none), and when the relay is not there (the package was removed) ends at once with success and
// says nothing, so the agent goes on as it would without the entry:
//   [ -x '<relay>' ] || exit 0; exec '<relay>' <arguments>
// The agents run it with sh -c (Claude Code) or bash -c (Codex, Gemini CLI); `exec` keeps the
// relay's standard input, output and exit code the agent's own, with no shell left in between.
std::string guarded_relay_command(std::string_view relay_path, std::string_view arguments);
// True when a command has the shape of guarded_relay_command (for any relay and arguments).
bool is_guarded_relay_command(std::string_view command);

// The object member `key`, added as `initial` when absent (a present value is returned as it
// is, whatever its type).
Json* member_or_create(Json& object, std::string_view key, Json initial);

// The refusal to write a command without the program's own path.
HookConfigError no_helper_error(std::string_view agent);

// Removes the entries of one event array that `is_own` accepts (the rest keep their order);
// how many. A value that is not an array is left alone.
size_t remove_entries_if(Json& entries, bool (*is_own)(const Json& entry));
// Deletes the members of `hooks` named in `names` whose value is an empty array.
void erase_empty_lists(Json& hooks, std::span<const std::string_view> names);

// The unregistration every agent shares: a missing file gives 0; otherwise `remove` runs on
// each event array under "hooks" and the document is written back only when it removed
// something.
using DocumentReader = HookResult<Json> (*)(const std::filesystem::path&);
HookResult<uint64_t> remove_own_entries_from_document(const std::filesystem::path& path, DocumentReader read,
                                                      size_t (*remove)(Json& entries));

bool contains_text(std::string_view text, std::string_view part);

// Lower-cased `text` contains "mewlark-hook" or "tindrel-hook".
bool names_own_relay(std::string_view lowered);

// Bringing our entries up to date. `current` is the command registration writes now; a command
// is brought to it when it is one of ours (`is_own_command`, which sees it lower-cased) and either
// runs this relay in another form (an earlier version's text) or names the earlier product's
// relay. Commands of ours for a relay in another folder belong to another installation and stay.
struct CommandRefresh {
  std::string current;
  std::string_view relay_path;
  bool (*is_own_command)(std::string_view lowered);

  bool needs_refresh(std::string_view command) const;
};
// Gives `current` to the "command" of every entry of every event array of the document's "hooks"
// object, and of the hook objects in an entry's own "hooks" array (groups), that needs it; how
// many changed.
size_t refresh_entry_commands(Json& document, const CommandRefresh& refresh);
// refresh_entry_commands over an existing document, written back only when it changed something;
// a missing document gives 0. Only the POSIX style has commands to bring up to date: the Windows
// forms are written as the agents' documents give them, and are left alone.
HookResult<uint64_t> refresh_document(const std::filesystem::path& path, const HookContext& context,
                                      const CommandRefresh& refresh);
// The document to bring up to date, read for a rewrite: nothing when there is nothing to do (the
// Windows style, no relay path, no document, or a document that names no relay of ours).
HookResult<std::optional<Json>> read_for_refresh(const std::filesystem::path& path, const HookContext& context);

}  // namespace mewlark::agents
