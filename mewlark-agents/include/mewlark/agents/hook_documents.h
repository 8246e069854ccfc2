#pragma once
// Reading and writing the agents' own JSON configuration documents (Claude Code and Gemini
// CLI settings, Cursor and Codex hooks files). Documents stay generic JSON values so that
// members we do not know survive a rewrite; only our own entries are touched.

#include <chrono>
#include <cstddef>
#include <functional>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/agents/hook_command_grammar.h"
#include "mewlark/agents/json_layout.h"
#include "mewlark/base/fs.h"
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
    Changed,   // the file changed between our read and our write; the detail is the whole text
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

// The rules every file we edit follows (agents' documents, config.toml, shell start-up files):
// a link is followed and the file it points at is edited, the link stays; a link to a missing
// file, a read-only file (no write bit for its owner) and another user's file are left as they
// are, with these Refused errors naming the path as given.
HookResult<void> refuse_dangling_link(const std::filesystem::path& path);
// `shown` names the file in the text (the link that led to it); empty: `path`.
HookResult<void> refuse_locked_file(const std::filesystem::path& path, const std::filesystem::path& shown = {});
// Both rules at once: the file an edit of `path` replaces (a link's target), or the refusal.
HookResult<std::filesystem::path> editable_target(const std::filesystem::path& path);
// A file that is being saved in place (emptied, then written) can be read blank or cut short.
// Such a text (blank, or not `complete`) counts only once the file has not been written to for
// kSettleTime; until then it is read again, for at most kSettleWait, after which the edit is
// refused without a retry ("… is being written by another program …"), so that a file that
// never settles holds the caller up once, not once per attempt.
inline constexpr std::chrono::milliseconds kSettleTime{1000};
inline constexpr std::chrono::milliseconds kSettleWait{2000};
HookResult<std::string> read_settled_file(const std::filesystem::path& path,
                                          const std::function<bool(std::string_view)>& complete);

// The readers for a rewrite: a missing file, or one holding only white space, gives the
// default; anything else must be exactly one JSON value (no trailing commas, byte-order mark or
// NUL byte, nesting at most 128 levels; comments only where the agent reads them: Gemini CLI's
// settings) that a rewrite keeps whole: no member name repeated within an object, every number
// written back as the same value (Refused otherwise).
// `as_read`, when given, receives the bytes the document was read from (none: no file), which a
// rewrite hands to write_hooks_document so that a save made meanwhile is not overwritten.
HookResult<Json> read_hooks_document(const std::filesystem::path& path,
                                     FileContent* as_read = nullptr);  // {"hooks":{}}
HookResult<Json> read_cursor_hooks(const std::filesystem::path& path,
                                   FileContent* as_read = nullptr);  // {"hooks":{},"version":1}
HookResult<Json> read_claude_settings(const std::filesystem::path& path, FileContent* as_read = nullptr);  // {}
HookResult<Json> read_gemini_settings(const std::filesystem::path& path,
                                      FileContent* as_read = nullptr);  // {"hooks":{}}, comments allowed
// The strict parse shared by the readers (no default for blank text).
HookResult<Json> parse_hooks_text(std::string_view text, JsonGrammar grammar = JsonGrammar::Strict);
// The file's text parsed strictly; a missing or blank file is an error too.
HookResult<Json> read_document_strict(const std::filesystem::path& path, JsonGrammar grammar = JsonGrammar::Strict);
// read_document_strict for a document about to be rewritten (numbers checked as above).
HookResult<Json> read_rewritable_strict(const std::filesystem::path& path, FileContent* as_read = nullptr);

// What a write has to prove before it may replace a file: the exact text about to be written,
// read with the grammar the agent itself reads the file with, is the document we mean to write.
// Every write of an agent's file goes through write_document_text, which checks it; a text that
// fails is not written and the edit fails with a Refused error that says so.
struct WriteProof {
  enum class Grammar { Json, JsonComments, Toml };
  Grammar grammar = Grammar::Json;
  // JSON: the document we mean to write. A blank text proves only an empty object (a blank file
  // given back as it was).
  const Json* document = nullptr;
  // TOML: why the text is not the document we mean (nothing when it is).
  std::function<std::optional<std::string>(std::string_view)> toml_mismatch;

  static WriteProof json(const Json& document, JsonGrammar grammar = JsonGrammar::Strict);
};
// Nothing, or the Refused error naming the file and what is wrong with the text.
HookResult<void> prove_text(const std::filesystem::path& path, std::string_view text, const WriteProof& proof);

// The text a rewrite writes: `document` laid out as the text it was read from (as_read), so that
// only what changed changes (rewrite_json_text); a document read from no file or a blank one is
// written in two-space form with sorted keys and no final line break.
std::string document_text(const Json& document, const FileContent* as_read, JsonGrammar grammar = JsonGrammar::Strict,
                          const JsonLayoutNotes* restore = nullptr, JsonLayoutNotes* filled = nullptr);
// The document as document_text gives it, written through a
// temporary file renamed over the target (a symbolic link is followed, not replaced). With
// `as_read` (the bytes the document was read from), the rename happens only while the file still
// holds them, checked just before it; otherwise nothing is written and the error is Changed.
HookResult<void> write_hooks_document(const std::filesystem::path& path, const Json& document,
                                      bool create_parent, const FileContent* as_read = nullptr,
                                      JsonGrammar grammar = JsonGrammar::Strict);
// The same write for any text, once `proof` holds for it (a symbolic link is followed; the parent
// folder is created only when asked).
HookResult<void> write_document_text(const std::filesystem::path& path, std::string_view text, const WriteProof& proof,
                                     bool create_parent, const FileContent* as_read = nullptr);
// How often an edit is redone when the file keeps changing under it before it gives up.
inline constexpr int kEditAttempts = 5;
// Runs `attempt` (a whole read-edit-write) again while it fails with Changed, at most
// kEditAttempts times; the last Changed error says the file was left as the other program saved it.
template <class Attempt>
auto with_edit_retries(Attempt&& attempt) -> decltype(attempt()) {
  for (int tried = 1;; ++tried) {
    auto result = attempt();
    if (result || result.error().kind != HookConfigError::Kind::Changed || tried == kEditAttempts) return result;
  }
}
// The Io error of a file operation.
HookConfigError io_error(std::string detail);
// The Changed error: the file kept changing while we edited it.
HookConfigError changed_error(const std::filesystem::path& path);

// The "hooks" member of an object, or nullptr.
const Json* hooks_value(const Json& value);
Json* hooks_value(Json& value);

// Per hooked agent (the relay arguments its commands pass are the agent table's relay_arguments).
// The grammar the agent reads its document with (comments: Gemini CLI).
JsonGrammar hook_agent_grammar(AgentKind agent);
// A hook object of ours: an object whose "command" is ours for the agent (for Claude Code also an
// earlier version's object marked by a "mewlark" or "tindrel" member, without a "hooks" list).
bool is_own_hook_object(const Json& hook, AgentKind agent);
// The one remover: takes our hook objects out of one event array, whether they stand in it
// themselves or in an entry's "hooks" list, and drops an entry only once its list held something
// and nothing is left in it. The user's hooks, in our groups or their own, stay in their order.
// How many hook objects were removed; a value that is not an array is left alone.
size_t remove_own_hooks(Json& entries, AgentKind agent);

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

// The object member `key`, added as `initial` when absent (a present value is returned as it
// is, whatever its type).
Json* member_or_create(Json& object, std::string_view key, Json initial);

// The refusal to write a command without the program's own path.
HookConfigError no_helper_error(std::string_view agent);

// The names of `names` that are also in `emptied`.
std::vector<std::string_view> lists_among(std::span<const std::string_view> names,
                                          std::span<const std::string_view> emptied);
// Deletes the members of `hooks` named in `names` whose value is an empty array.
void erase_empty_lists(Json& hooks, std::span<const std::string_view> names);

// Whether our registration for the hooked agent stands in its document at `path`: the document,
// read strictly with the agent's grammar, has a "hooks" object in which every event we register for
// the agent lists an entry that `ours` accepts. False on any miss, and when the document cannot be
// read.
bool every_hook_event_holds(AgentKind agent, const std::filesystem::path& path,
                            const std::function<bool(std::string_view event, const Json& entry)>& ours);

// The reader of one kind of document (with its default for a missing or blank file).
using DocumentReader = HookResult<Json> (*)(const std::filesystem::path&, FileContent*);
// The agent's reader: Claude Code and Gemini CLI settings, the Cursor or Codex hooks file.
DocumentReader hook_agent_reader(AgentKind agent);

bool contains_text(std::string_view text, std::string_view part);

// Lower-cased `text` contains "mewlark-hook" or "tindrel-hook": a quick test of a whole document's
// text, before it is parsed, that it may hold a command of ours (never a test of a command).
bool names_own_relay(std::string_view lowered);

// The command a registration writes anew into an event whose hooks are `entries` (may be null):
// `current`, or, in the POSIX style, the guarded command with the text the user added after our
// command in one of the event's hooks of ours (the first found) kept.
std::string command_keeping_user_text(std::string current, const Json* entries, const HookContext& context,
                                      AgentKind agent);

// Bringing our entries up to date (POSIX only). A command is brought to the guarded form
// registration writes now when it is one of the agent's and either runs this relay in another
// form (an earlier version's text) or names the earlier product's relay; what the user added
// after our arguments stays, guarded with the rest. Commands of ours for a relay in another
// folder belong to another installation and stay.
struct CommandRefresh {
  AgentKind agent;
  std::string_view relay_path;

  // The command's new text, or nothing when it stays as it is.
  std::optional<std::string> refreshed(std::string_view command) const;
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
HookResult<std::optional<Json>> read_for_refresh(const std::filesystem::path& path, const HookContext& context,
                                                 FileContent* as_read = nullptr,
                                                 JsonGrammar grammar = JsonGrammar::Strict);

}  // namespace mewlark::agents
