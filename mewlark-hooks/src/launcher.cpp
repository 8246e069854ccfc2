/*
 * Runs a command-line agent as a child process and reports the run to the application with two
 * events, one before the start and one after the end. The entry point starts a coroutine that
 * parses the options, settles the agent name, session id, folder and prompt once, and puts the
 * same values in both events. Sending is best effort: a failed send never keeps the agent from
 * starting, nor changes the exit code. Program lookup and launch work as a pair, since a result
 * without a slash tells the launch step that nothing was found.
 */
#include "mewlark/hooks/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <asio/use_awaitable.hpp>
#include <unicode/unistr.h>

#include "mewlark/base/agent_kind.h"
#include "mewlark/base/env.h"
#include "mewlark/base/lines.h"
#include "mewlark/base/relay_protocol.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/json.h"
#include "mewlark/base/pipe_name.h"
#include "mewlark/base/text.h"
#include "mewlark/hooks/context.h"
#include "mewlark/ipc/client.h"
#include "mewlark/platform/child_process.h"
#include "mewlark/platform/consoles.h"
#include "mewlark/platform/windows.h"

namespace mewlark::hooks {
namespace {

using Json = nlohmann::json;
constexpr size_t kPromptArgs = 8;
constexpr size_t kPromptChars = 100;

// The first code point upper-cased by the full Unicode mapping (it may become several).
std::string upper_first(std::string_view text) {
  // The rest is cut by the byte length of the original character, not of its upper-case form:
  // "élan" drops two bytes, and "ß" may grow to "SS" without losing any of what follows.
  std::string_view first = first_chars(text, 1);
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(first.data(), static_cast<int32_t>(first.size())))
      .toUpper()
      .toUTF8String(upper);
  return upper + std::string(text.substr(first.size()));
}

// Trailing separators go first, so "/usr/bin/claude/" gives "claude"; a path of separators alone
// gives an empty view. The result points into the caller's text and must not outlive it.
std::string_view last_component(std::string_view command) {
  std::string_view trimmed = command;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
  auto sep = trimmed.find_last_of("/\\");
  return sep == std::string_view::npos ? trimmed : trimmed.substr(sep + 1);
}

void print_err(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A directory can carry the execute permission too, hence the test for a regular file. stat
// follows symbolic links, so a link to a program counts.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

asio::awaitable<std::expected<void, std::string>> send_event(Json event) {
  // Looked up for each event, so the closing event can still arrive when the application came up
  // while the agent was running.
  auto nonce = ipc::find_session_nonce();
  if (!nonce) co_return std::unexpected(std::string("Mewlark nonce not found"));
  auto sent = co_await ipc::send_hook_line(pipe_name_for(*nonce), to_json_compact(event),
                                           "mewlark pipe timeout");
  if (!sent) co_return std::unexpected(sent.error().text);
  std::error_code ignored;
  // No reply is awaited for these events, so the connection is closed at once and an error in
  // closing changes nothing.
  sent->close(ignored);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<int> cli_main(std::vector<std::string> args) {
  auto parsed = parse_launch_options(args);
  if (!parsed) {
    print_err(parsed.error());
    print_err(kCliUsage);
    co_return 64;
  }
  const LaunchOptions& options = *parsed;
  const std::string agent = options.agent ? *options.agent : infer_agent_name(options.command);
  const std::string session_id = options.session_id ? *options.session_id : new_uuid_v4_hyphenated();
  std::error_code ec;
  auto cwd_path = std::filesystem::current_path(ec);
  // When the folder cannot be read this stays empty, and the prompt then falls back to the agent
  // name.
  const std::string cwd = ec ? std::string() : to_valid_utf8(cwd_path.string());
  const std::string prompt = derive_prompt(options, cwd);

  // Builds the event at the moment of the call, so each one gets its own request id and a fresh
  // look at the terminal and process chain.
  auto event = [&](std::string_view name, std::optional<int32_t> code) {
    return build_cli_event(name, session_id, agent, prompt, cwd, options.command, options.args, code);
  };
  if (auto sent = co_await send_event(event("UserPromptSubmit", std::nullopt)); !sent)
    print_err("mewlark-cli: Mewlark unavailable (" + sent.error() + "); launching CLI anyway");

  const std::string program = resolve_program(options.command, env_var("PATH"));
  // A plain call, not awaited: the coroutine stays here until the child has ended. A failed launch
  // comes back as code 127 with an error text, and the closing event is still sent with that code.
  ChildResult child = run_child(program, options.command, options.args, session_id, agent);
  if (child.error)
    print_err("mewlark-cli: failed to launch '" + options.command + "': " + *child.error);

  (void)co_await send_event(event("SessionEnd", child.exit_code));
  co_return clamp_exit_code(child.exit_code);
}

}  // namespace

// Options count only before the command; from the command on, everything belongs to the agent.
// "--agent X claude --title Y" sets the agent to X, runs claude and passes it "--title Y".
std::expected<LaunchOptions, std::string> parse_launch_options(std::span<const std::string> args) {
  LaunchOptions options;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    std::optional<std::string>* slot = arg == "--agent"        ? &options.agent
                                       : arg == "--title"      ? &options.title
                                       : arg == "--session-id" ? &options.session_id
                                                               : nullptr;
    if (slot) {
      // The next argument is taken as the value whatever it looks like, even with leading dashes.
      // A repeated option overwrites the earlier value.
      if (i + 1 >= args.size()) return std::unexpected(arg + " requires a value");
      *slot = args[i + 1];
      i += 2;
      continue;
    }
    // Ends the options, so that a command whose own name starts with "--" can be given.
    if (arg == "--") {
      ++i;
      break;
    }
    // Help travels as an error with an empty text; the caller prints the usage after it.
    if (arg == "-h" || arg == "--help") return std::unexpected(std::string());
    if (arg.starts_with("--")) return std::unexpected("unknown option: " + arg);
    break;
  }
  if (i >= args.size()) return std::unexpected(std::string("missing command"));
  options.command = args[i];
  options.args.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
  return options;
}

std::string infer_agent_name(std::string_view command) {
  std::string_view name = last_component(command);
  std::string_view stem = command;
  if (!name.empty() && name != "." && name != "..") {
    // Only the last extension is dropped, and a leading dot is part of the name: "my.tool.sh"
    // gives "my.tool", ".tool" stays whole.
    auto dot = name.rfind('.');
    stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  }
  const std::string lowered = ascii_lower(stem);
  if (lowered.empty()) return "AI CLI";
  // An agent we know by its key is named as its cards are; other command-line agents as they call
  // themselves.
  if (std::optional<AgentKind> known = agent_by_key(lowered)) return std::string(agent_info(*known).display);
  static const std::map<std::string, std::string, std::less<>> table = {
      {"claude-code", std::string(agent_info(AgentKind::Claude).display)},
      {"gemini-cli", std::string(agent_info(AgentKind::Gemini).display)},
      {"droid", "Droid"},         {"qoder", "Qoder"},          {"opencode", "OpenCode"},
      {"open-code", "OpenCode"},  {"kimi", "Kimi Code"},       {"kimicode", "Kimi Code"},
      {"kimi-code", "Kimi Code"}, {"copilot", "Copilot"},      {"github-copilot", "Copilot"},
      {"codebuddy", "CodeBuddy"}, {"code-buddy", "CodeBuddy"}, {"kiro", "Kiro"},
      {"qwen", "Qwen"},           {"qwen-code", "Qwen"}};
  if (auto it = table.find(lowered); it != table.end()) return it->second;
  // The name is already lower-cased here, so "MyTool" ends up as "Mytool".
  return upper_first(lowered);
}

// The first source that yields something wins: the given title as it stands, the agent's
// arguments, the folder name, the agent name.
std::string derive_prompt(const LaunchOptions& options, std::string_view working_directory) {
  if (options.title) return *options.title;
  std::string joined;
  size_t taken = 0;
  for (const auto& arg : options.args) {
    if (taken == kPromptArgs) break;
    // Blank arguments are skipped without using up one of the counted places.
    if (trim_ws(arg).empty()) continue;
    // The count is tested before it grows, so the first argument gets no space in front.
    if (taken++) joined.push_back(' ');
    joined += arg;
  }
  if (!joined.empty()) {
    return truncate_chars(trim_ws(first_line(joined, LineEnds::CrLf)), kPromptChars, "...");
  }
  std::string_view folder = last_component(working_directory);
  // At the root folder "/" the last component is empty, which leads on to the agent name.
  if (!working_directory.empty() && !folder.empty() && is_valid_utf8(folder)) return std::string(folder);
  return infer_agent_name(options.command);
}

std::string resolve_program(const std::string& command, const std::optional<std::string>& path_var) {
  // A command with a slash is a path already and is not searched for.
  if (command.find('/') != std::string::npos || !path_var) return command;
  std::string_view rest = *path_var;
  while (true) {
    auto colon = rest.find(':');
    // Without a further colon the count is npos, which takes the whole rest as the last entry.
    std::string_view dir = rest.substr(0, colon);
    // An empty entry would mean the current folder: a stray "::" must not run a local file.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + (dir.ends_with('/') ? "" : "/") + command;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // The bare name, still without a slash, is what run_child recognises as not found.
  return command;
}

ChildResult run_child(const std::string& program, const std::string& command,
                      const std::vector<std::string>& args, const std::string& session_id,
                      const std::string& agent) {
  if (program.find('/') == std::string::npos) return {127, std::string("program not found")};
  // Ctrl+C and Ctrl+\ are meant for the agent: we outlive them so SessionEnd still goes out.
  platform::ChildSpec spec{.program = program,
                           .args = args,
                           .set_env = {{"MEWLARK_SESSION_ID", session_id}, {"MEWLARK_AGENT", agent}},
                           .foreground = true,
                           .arg0 = command};
  auto ran = platform::child_process().run(spec, {});
  if (!ran) {
    const int error = ran.error().os_error;
    // An error number of zero means there is no system error to describe, so the runner's own
    // message is used.
    return {127, error != 0 ? os_error_text(error) : ran.error().message};
  }
  return {static_cast<int>(ran->exit_code), std::nullopt};
}

Json build_cli_event(std::string_view event_name, std::string_view session_id, std::string_view agent,
                     std::string_view prompt, std::string_view cwd, std::string_view command,
                     const std::vector<std::string>& args, std::optional<int32_t> exit_code) {
  Json cli_args = Json::array();
  // Command-line arguments may hold arbitrary bytes, while JSON text must be valid Unicode.
  for (const auto& a : args) cli_args.push_back(to_valid_utf8(a));
  Json event{{"source", "mewlark-cli"},
             {"hook_event_name", event_name},
             {"request_id", new_request_id()},
             {"session_id", to_valid_utf8(session_id)},
             {"agent", to_valid_utf8(agent)},
             {"terminal", to_valid_utf8(agent) + " CLI"},
             {"prompt", to_valid_utf8(prompt)},
             {"cwd", cwd},
             {"cli_command", to_valid_utf8(command)},
             {"cli_args", std::move(cli_args)}};
  // The key is present only when a code is given, so the opening event goes out without it.
  if (exit_code) event["exit_code"] = *exit_code;
  add_process_context(event);
  return event;
}

// Adds only what could be found out: an unknown title, window or pane leaves its key out instead
// of setting null.
void add_process_context(Json& event) {
  // Shared by both walks up the process tree, so ancestors already looked up are not read again.
  ProcessLookup processes;
  Json chain = Json::array();
  for (Pid pid : pid_chain(processes)) chain.push_back(pid);
  event["mewlark_pid_chain"] = std::move(chain);
  if (auto title = read_console_title()) event["mewlark_console_title"] = *title;
  // With true, a Windows Terminal in the foreground is accepted when the walk over the ancestors
  // finds none.
  if (auto wt = find_windows_terminal(true, processes)) {
    event["mewlark_wt_pid"] = wt->pid;
    if (wt->window) event["mewlark_wt_hwnd"] = *wt->window;
  }
  if (auto hwnd = platform::consoles().console_window()) event["mewlark_console_hwnd"] = *hwnd;
  auto [pane, socket] = wezterm_handles();
  if (pane) event["mewlark_wezterm_pane"] = std::move(*pane);
  if (socket) event["mewlark_wezterm_socket"] = std::move(*socket);
  for (auto& [key, value] : terminal_environment()) event[key] = std::move(value);
  // The launcher runs its agent in its own terminal and stays in front with it: it stands for it.
  if (auto own = own_process_identity()) event[std::string(relay::context_key::agent.sent)] = agent_context(*own);
}

// Brings the code into the range a process can return: -1 becomes 0, 300 becomes 255, 127 stays.
// The closing event carries the code as it was before this.
int clamp_exit_code(int64_t code) { return code < 0 ? 0 : code > 255 ? 255 : static_cast<int>(code); }

int cli_entry(int argc, char** argv) {
  // The launcher asks the display only as it starts its agent: one budget for those questions.
  platform::limit_display_to_one_budget();
  // With no arguments, or an argc of zero, both ends are equal and the list is empty.
  std::vector<std::string> args(argc > 1 ? argv + 1 : argv + argc, argv + argc);
  // The coroutine takes the list by value, so its frame owns the arguments across every
  // suspension.
  return ipc::run_helper_runtime([&args] { return cli_main(std::move(args)); });
}

}  // namespace mewlark::hooks
