#include "mewlark/agents/hook_command_grammar.h"

#include <string>

#include "mewlark/base/text.h"

namespace mewlark::agents {

std::string normalize_command_text(std::string_view text) {
  text = trim_ws(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return ascii_lower(out);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Ends an unquoted word in sh: a blank or an operator.
bool ends_word(char c) { return is_blank(c) || c == '\n' || std::string_view(";|&<>()").find(c) != std::string_view::npos; }

// One shell word at the start of `text` ('…', "…" with \" and \\, unquoted characters, in any
// sequence), its value without quotes; `text` is advanced past it. A backslash outside quotes
// escapes only what sh would need escaped (a quote, a blank, a backslash, an operator), so that a
// Windows path written bare keeps its backslashes. Nothing for an empty word or one that sh would
// expand ($, `).
std::optional<std::string> take_word(std::string_view& text) {
  std::string value;
  size_t i = 0;
  bool any = false;
  while (i < text.size() && !ends_word(text[i])) {
    const char c = text[i];
    if (c == '$' || c == '`') return std::nullopt;
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '$' || text[i] == '`') return std::nullopt;
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
        value += text[i];
      }
      if (i == text.size()) return std::nullopt;
      ++i;
    } else if (c == '\\' && i + 1 < text.size() &&
               (ends_word(text[i + 1]) || std::string_view("'\"\\$`").find(text[i + 1]) != std::string_view::npos)) {
      value += text[i + 1];
      i += 2;
    } else {
      value += c;
      ++i;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  text.remove_prefix(i);
  return value;
}

// A PowerShell single-quoted string ('' stands for ') at the start of `text`.
std::optional<std::string> take_powershell_literal(std::string_view& text) {
  if (!text.starts_with('\'')) return std::nullopt;
  std::string value;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '\'') {
      value += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\'') {
      value += '\'';
      ++i;
    } else {
      text.remove_prefix(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// "mewlark-hook", "tindrel-hook", with or without ".exe", in any letter case: the file name only.
std::optional<bool> relay_name_is_earlier_product(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  const std::string name = ascii_lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name == "mewlark-hook" || name == "mewlark-hook.exe") return false;
  if (name == "tindrel-hook" || name == "tindrel-hook.exe") return true;
  return std::nullopt;
}

}  // namespace

std::optional<OwnCommand> parse_own_command(std::string_view command) {
  std::string_view rest = trim_ws(command);
  OwnCommand own;
  std::optional<std::string> relay;
  if (rest.starts_with("[ -x ")) {
    own.shape = OwnCommand::Shape::Guarded;
    rest.remove_prefix(5);
    std::optional<std::string> tested = take_word(rest);
    constexpr std::string_view kGuard = " ] || exit 0; ";
    if (!tested || !rest.starts_with(kGuard)) return std::nullopt;
    rest.remove_prefix(kGuard.size());
    if (rest.starts_with("exec ")) rest.remove_prefix(5);
    relay = take_word(rest);
    if (relay != tested) return std::nullopt;
  } else if (starts_with_ci(rest, "powershell")) {
    own.shape = OwnCommand::Shape::PowerShellCommand;
    const size_t call = rest.find("-Command \"& ");
    if (call == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(call + 12);
    relay = take_powershell_literal(rest);
    // The closing quote of -Command "…" is ours; what stands before it is the user's.
    if (rest.ends_with('"')) rest.remove_suffix(1);
  } else if (rest.starts_with("& ")) {
    own.shape = OwnCommand::Shape::PowerShellCall;
    rest.remove_prefix(2);
    relay = take_powershell_literal(rest);
  } else {
    relay = take_word(rest);
  }
  if (!relay) return std::nullopt;
  std::optional<bool> earlier = relay_name_is_earlier_product(*relay);
  if (!earlier) return std::nullopt;
  // Whatever follows must start a new word: 'R'x would run another program.
  if (!rest.empty() && !ends_word(rest.front())) return std::nullopt;
  own.relay = std::move(*relay);
  own.earlier_product = *earlier;
  std::string_view arguments = trim_start_ws(rest);
  if (starts_with_ci(arguments, "--source") && arguments.size() > 8 && is_blank(arguments[8])) {
    std::string_view after = trim_start_ws(arguments.substr(8));
    size_t end = 0;
    while (end < after.size() && !ends_word(after[end])) ++end;
    if (end > 0) {
      own.marker = ascii_lower(after.substr(0, end));
      rest = after.substr(end);
    }
  }
  own.extra = std::string(rest);
  return own;
}

std::optional<OwnCommand> own_command_for(std::string_view command, AgentKind agent) {
  std::optional<OwnCommand> own = parse_own_command(command);
  if (!own) return std::nullopt;
  const std::string_view marker = agent == kDefaultAgent ? std::string_view() : agent_info(agent).key;
  const bool fits = own->marker == marker || (agent == AgentKind::Cursor && own->marker.empty());
  if (!fits) return std::nullopt;
  return own;
}

bool command_runs_relay(std::string_view command, std::string_view relay_path, AgentKind agent) {
  const std::string plain = normalize_command_text(relay_path);
  if (plain.empty()) return false;
  std::optional<OwnCommand> own = own_command_for(command, agent);
  return own && normalize_command_text(own->relay) == plain;
}

std::string quote_double(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string quote_doubling(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  return out + quote;
}

std::string quote_single_doubled(std::string_view path) { return quote_doubling(path, '\''); }

std::string quote_posix(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string guarded_relay_command(std::string_view relay_path, std::string_view arguments) {
  return guarded_relay_command(relay_path, arguments, "");
}

std::string guarded_relay_command(std::string_view relay_path, std::string_view arguments, std::string_view extra) {
  // exec leaves no shell to run anything after the relay: a list, a pipe or a background job the
  // user added needs the shell, redirections do not (a & right after < or > is one of them).
  bool needs_shell = false;
  for (size_t i = 0; i < extra.size(); ++i) {
    const char c = extra[i];
    if (std::string_view(";|\n()`$").find(c) != std::string_view::npos) needs_shell = true;
    if (c == '&' && (i == 0 || (extra[i - 1] != '>' && extra[i - 1] != '<'))) needs_shell = true;
  }
  const std::string quoted = quote_posix(relay_path);
  std::string command = "[ -x " + quoted + " ] || exit 0; " + (needs_shell ? "" : "exec ") + quoted;
  if (!arguments.empty()) command += " " + std::string(arguments);
  return command + std::string(extra);
}

}  // namespace mewlark::agents
