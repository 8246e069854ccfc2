/*
 * Reads texts out of agents' JSON records and hook events, and settles the small questions the
 * event code asks about them: which agent sent an event, whether a tool starts a subagent, what
 * the card should say. The readers return nothing for a missing, wrongly typed or blank value, so
 * callers need only one test. The hash at the end serves subagent_fallback_id, which names
 * subagent calls that carry no id.
 */
#include "mewlark/app/sessions/hook_payload.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mewlark/base/text.h"

namespace mewlark {

// The second name is tried only if the first is absent. The result points into the object and is
// valid only while that object lives unchanged.
const Json* member_or_alternate(const Json& object, std::string_view first, std::string_view second) {
  if (const Json* m = json_member(object, first)) return m;
  return json_member(object, second);
}

const std::string* text_or_alternate(const Json& object, std::string_view first,
                                     std::string_view second) {
  // A first member of another type hides the second: with "text" a number and "content" a string,
  // the result is null.
  const Json* m = member_or_alternate(object, first, second);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

namespace {

std::optional<std::string> trimmed_nonempty(const std::string* text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_ws(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Items the picker declines leave no blank line: "a", nothing, "b" gives "a" and "b" with one line
// break between. No array, or no text at all, gives nullopt.
template <class Pick>
std::optional<std::string> join_items(const Json& items, Pick pick) {
  if (!items.is_array()) return std::nullopt;
  std::string out;
  for (const Json& item : items) {
    std::optional<std::string> text = pick(item);
    if (!text) continue;
    if (!out.empty()) out += '\n';
    out += *text;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Items of other types, such as tool calls, are skipped.
std::optional<std::string> content_items_text(const Json& items) {
  return join_items(items, [](const Json& item) -> std::optional<std::string> {
    const std::string* type = json_text(item, "type");
    if (!type || *type != "text") return std::nullopt;
    return trimmed_nonempty(json_text(item, "text"));
  });
}

// Unlike content_items_text this ignores an item's type and accepts its text under either name.
std::optional<std::string> codex_content_items_text(const Json& items) {
  return join_items(items, [](const Json& item) -> std::optional<std::string> {
    if (!item.is_object()) return std::nullopt;
    return trimmed_nonempty(text_or_alternate(item, "text", "content"));
  });
}

std::optional<std::string> message_content_text(const Json& record) {
  const Json* message = json_object_member(record, "message");
  if (!message) return std::nullopt;
  const Json* content = json_member(*message, "content");
  if (!content) return std::nullopt;
  // The content may be a plain string or a list of typed items; both come out as one trimmed text.
  if (content->is_string()) return trimmed_nonempty(content->get_ptr<const std::string*>());
  return content_items_text(*content);
}

bool is_agent_event(AgentKind kind, std::string_view agent, std::string_view session_id, const std::string* source) {
  const AgentKindInfo& info = agent_info(kind);
  // skip
  return (source && *source == info.key) || iequals_ascii(agent, info.display) ||
         (!info.id_prefix.empty() && session_id.starts_with(info.id_prefix));
}

bool is_subagent_tool_event(const std::string* tool, const std::string* event) {
  return tool && event && (*tool == "Task" || *tool == "Agent") &&
         (*event == "PreToolUse" || *event == "PostToolUse");
}

// The second spelling counts only when the first is absent; a first one that is present but blank
// yields no mode.
std::optional<std::string> permission_mode_of(const agents::HookEvent& event) {
  return trimmed_nonempty(event.permission_mode.present() ? event.permission_mode.text()
                                                          : event.permission_mode_camel.text());
}

// A missing trigger reads as a compaction the user asked for.
std::string compact_prompt_text(const std::string* trigger) {
  return trigger && *trigger == "auto" ? "Auto compact" : "/compact";
}

std::string permission_prompt_text(const std::optional<std::string>& subject) {
  if (!subject) return "Permission requested";
  return "Permission: " + first_line_truncated(*subject, 160);
}

// SipHash-1-3: one mixing round for each 8-byte word, three to finish. Start and end events are
// paired through its result, so both must be hashed the same way.
uint64_t siphash13(std::string_view bytes) {
  // Keys k0 = k1 = 0, so the initial state is the bare constants.
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // Assembled byte by byte, so the result does not depend on the machine's byte order and the data
  // needs no alignment.
  auto load_le = [](const unsigned char* p, size_t n) {
    uint64_t m = 0;
    for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
    return m;
  };
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  // For 19 bytes this is 16: two whole words go through the loop and 3 bytes are left over.
  const size_t full = size - size % 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = load_le(data + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The top byte holds the length modulo 256 (0x13 for 19 bytes) and the at most 7 leftover bytes
  // fill the lower ones, so they never overlap. This word is mixed in even when nothing is left
  // over.
  uint64_t last = (static_cast<uint64_t>(size & 0xff) << 56) | load_le(data + full, size - full);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The order of the parts matters, and an empty part still counts.
std::string subagent_fallback_id(std::initializer_list<std::string_view> parts) {
  std::string fed;
  for (std::string_view part : parts) {
    fed += part;
    // Ends each part with a byte that valid UTF-8 never contains, so "ab", "c" and "a", "bc" are
    // fed differently.
    fed += '\xFF';
  }
  return fmt::format("subagent:{:016x}", siphash13(fed));
}

}  // namespace mewlark
