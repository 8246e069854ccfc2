#include "mewlark/hooks/enrich.h"

#include <cstdio>

#include "mewlark/base/env.h"
#include "mewlark/base/json.h"
#include "mewlark/base/relay_protocol.h"
#include "mewlark/base/text.h"
#include "mewlark/hooks/context.h"
#include "mewlark/hooks/mirror.h"
#include "mewlark/hooks/normalize.h"
#include "mewlark/platform/consoles.h"

namespace mewlark::hooks {
namespace {

using Json = nlohmann::json;

bool write_and_flush(std::FILE* stream, std::string_view bytes) {
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  std::fflush(stream);
  return ok;
}

// The old title without the stamps in front of it: ours from an earlier session in the same
// terminal, or an earlier product's.
std::string without_stamps(std::string title) {
  while (title.starts_with("[mk-") || title.starts_with("[tn-")) {
    auto close = title.find(']');
    if (close == std::string::npos) break;
    title = std::string(trim_start_ws(std::string_view(title).substr(close + 1)));
  }
  return title;
}


}  // namespace

TitleStamp stamp_console_title(std::string_view session_id) {
  auto before = read_console_title();
  // Payload text (the session id) and a title read back from the window end up inside an escape
  // sequence: a control byte there could end it early and run a sequence of its own.
  const std::string stamp = terminal_title_text(session_title_stamp(session_id));
  if (before && (*before == stamp || before->starts_with(stamp + " ")))
    return {Json{{"skipped", "already stamped"}, {"before", *before}}, before};

  // A stamp of an earlier session is replaced: dismissing that session's card must not find
  // this terminal, which now runs another one.
  const std::string old_title = terminal_title_text(without_stamps(before.value_or("")));
  const std::string new_title = old_title.empty() ? stamp : stamp + " " + old_title;
  std::string osc = "\x1b]0;";
  osc.append(new_title).push_back('\x07');

  // The sequence goes to the terminal device only: agents read standard error as the hook's
  // message (Claude Code hands it to the model as the reason for a block).
  bool stdout_osc = false;
  if (env_switch("HOOK_OSC_STDOUT")) stdout_osc = write_and_flush(stdout, osc);
  const bool set_ok = platform::consoles().set_console_title(new_title);
  const auto after = read_console_title();
  return {Json{{"before", before.value_or("")},
               {"attempted", new_title},
               {"stderr_osc", false},
               {"stdout_osc", stdout_osc},
               {"setconsoletitle", set_ok},
               {"after_local_get", after.value_or("")}},
          set_ok ? std::optional<std::string>(new_title) : after};
}

std::expected<std::string, std::string> enrich_payload(std::string_view stdin_text,
                                                       std::string_view request_id,
                                                       const Json* mirror_diagnostics,
                                                       AgentKind source) {
  auto parsed = parse_json(stdin_text);
  if (!parsed) return std::unexpected(std::string("invalid JSON payload"));
  Json value = std::move(*parsed);
  const bool is_object = value.is_object();

  std::optional<std::string> raw_event, raw_session;
  if (is_object) {
    if (auto* e = json_text(value, "hook_event_name")) raw_event = *e;
    if (auto* s = json_text(value, "session_id")) raw_session = *s;
  }

  ProcessLookup processes;
  const std::vector<Pid> own_chain = pid_chain(processes);
  Json chain = Json::array();
  for (Pid pid : own_chain) chain.push_back(pid);
  const auto agent = hook_runner(processes, own_chain);

  std::optional<Json> stamp_diag;
  std::optional<std::string> title;
  if (is_object && source != AgentKind::Gemini && raw_session) {
    TitleStamp stamped = stamp_console_title(*raw_session);
    stamp_diag = std::move(stamped.diagnostics);
    title = std::move(stamped.title);
  } else {
    title = read_console_title();
  }
  const auto wt = find_windows_terminal(raw_event && *raw_event == "UserPromptSubmit", processes);

  std::optional<WindowHandle> console_hwnd = platform::consoles().console_window();
  if (!console_hwnd && raw_session && is_object)
    console_hwnd = platform::find_window_by_title_marker(session_title_stamp(*raw_session), &ascii_lower);

  const auto [pane, socket] = wezterm_handles();

  // Each context key with its value, or null when it has none.
  namespace key = relay::context_key;
  const std::pair<relay::ContextKey, Json> context[] = {
      {key::pid_chain, chain},
      {key::console_title, title ? Json(*title) : Json(nullptr)},
      {key::stamp_diag, stamp_diag ? *stamp_diag : Json(nullptr)},
      {key::console_mirror_diag, mirror_diagnostics ? *mirror_diagnostics : Json(nullptr)},
      {key::wt_pid, wt ? Json(wt->pid) : Json(nullptr)},
      {key::wt_hwnd, wt && wt->window ? Json(*wt->window) : Json(nullptr)},
      {key::console_hwnd, console_hwnd ? Json(*console_hwnd) : Json(nullptr)},
      {key::wezterm_pane, pane ? Json(*pane) : Json(nullptr)},
      {key::wezterm_socket, socket ? Json(*socket) : Json(nullptr)},
  };

  Json message;
  if (is_object) {
    normalize_hook_payload(value, source);
    message = std::move(value);
    message[std::string(relay::kRequestIdKey)] = request_id;
    for (const auto& [key, v] : context)
      if (!v.is_null()) message[std::string(key.sent)] = v;
    for (auto& [key, v] : terminal_environment()) message[key] = std::move(v);
    if (agent) message[std::string(key::agent.sent)] = agent_context(*agent);
  } else {
    message = Json{{"raw", std::move(value)},
                   {"source", agent_info(source).key},
                   {"agent", agent_info(source).display},
                   {"terminal", agent_info(source).relay_terminal},
                   {std::string(relay::kRequestIdKey), request_id}};
    for (const auto& [key, v] : context) message[std::string(key.sent)] = v;
  }
  return to_json_compact(message);
}

}  // namespace mewlark::hooks
