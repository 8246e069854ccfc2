#include "mewlark/agents/hook_document_edit.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "mewlark/base/fs.h"
#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

constexpr size_t kMaxRecordBytes = 1024 * 1024;

Json read_record_file(const fs::path& path) {
  auto text = read_regular_file(path, kMaxRecordBytes);
  if (!text) return Json::object();
  std::optional<Json> parsed = parse_json(*text);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// The member at `path` and the object holding it, or nulls.
std::pair<Json*, Json*> locate(Json& document, const std::vector<std::string>& path) {
  Json* parent = nullptr;
  Json* at = &document;
  for (const std::string& key : path) {
    if (!at->is_object()) return {nullptr, nullptr};
    auto it = at->find(key);
    if (it == at->end()) return {nullptr, nullptr};
    parent = at;
    at = &*it;
  }
  return {parent, at};
}

// An object or array with nothing in it but empty objects and arrays: what our entries leave
// behind in an event map we made, once they are taken out.
bool holds_nothing(const Json& value) {
  if (!value.is_structured()) return false;
  return std::all_of(value.begin(), value.end(), [](const Json& inner) { return holds_nothing(inner); });
}

}  // namespace

fs::path added_members_record_path(const fs::path& app_data_dir) {
  return app_data_dir / "data" / "added-members.json";
}

std::optional<Json> read_added_note(const fs::path& app_data_dir, const fs::path& document) {
  if (app_data_dir.empty()) return std::nullopt;
  const Json record = read_record_file(added_members_record_path(app_data_dir));
  const Json* note = json_member(record, document.string());
  return note ? std::optional<Json>(*note) : std::nullopt;
}

HookResult<void> write_added_note(const fs::path& app_data_dir, const fs::path& document,
                                  const std::optional<Json>& note) {
  if (app_data_dir.empty()) return {};
  const fs::path path = added_members_record_path(app_data_dir);
  Json record = read_record_file(path);
  const Json before = record;
  if (note) record[document.string()] = *note;
  else record.erase(document.string());
  if (record == before) return {};
  if (record.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected(io_error(fmt::format("{}: {}", path.string(), ec.message())));
    return {};
  }
  if (auto made = create_private_directories(path.parent_path(), app_data_dir); !made)
    return std::unexpected(io_error(fmt::format("{}: {}", path.parent_path().string(), made.error())));
  if (auto written = write_file_atomic(path, to_json_pretty(record)); !written)
    return std::unexpected(io_error(fmt::format("{}: {}", path.string(), written.error())));
  return {};
}

HookResult<HookDocumentEdit> HookDocumentEdit::open(const fs::path& path, DocumentReader read,
                                                    const HookContext& context,
                                                    std::span<const std::string_view> own_records) {
  HookDocumentEdit edit;
  edit.path_ = path;
  auto document = read(path, &edit.as_read_);
  if (!document) return std::unexpected(document.error());
  edit.document_ = std::move(*document);
  const bool blank = !edit.as_read_ || trim_ws(*edit.as_read_).empty();
  edit.before_ = blank || !edit.document_.is_object() ? Json::object() : edit.document_;
  for (std::string_view name : own_records) edit.own_records_.emplace_back(name);
  edit.app_data_dir_ = context.app_data_dir;
  if (std::optional<Json> mine = read_added_note(context.app_data_dir, path)) {
    edit.recorded_file_ = json_bool(*mine, "file").value_or(false);
    if (const Json* members = json_array_member(*mine, "members")) {
      for (const Json& member : *members) {
        const Json* keys = json_array_member(member, "path");
        if (!keys || keys->empty()) continue;
        Added added;
        for (const Json& key : *keys) {
          if (key.is_string()) added.path.push_back(key.get<std::string>());
        }
        if (added.path.size() != keys->size()) continue;
        if (const Json* value = json_member(member, "value")) added.value = *value;
        edit.recorded_.push_back(std::move(added));
      }
    }
  }
  return edit;
}

void HookDocumentEdit::remove_added() {
  removing_ = true;
  std::vector<Added> members = recorded_;
  // Deepest first, so that a list we added goes before the object we added around it is judged.
  std::stable_sort(members.begin(), members.end(),
                   [](const Added& a, const Added& b) { return a.path.size() > b.path.size(); });
  for (const Added& member : members) {
    auto [parent, value] = locate(document_, member.path);
    if (!value) continue;
    const bool as_left = member.value ? *value == *member.value : holds_nothing(*value);
    if (as_left) parent->erase(member.path.back());
  }
  delete_file_ = recorded_file_ && existed() && document_.is_object() && document_.empty();
}

bool HookDocumentEdit::changes_file() const {
  if (delete_file_) return true;
  return !as_read_ || text() != *as_read_;
}

std::vector<HookDocumentEdit::Added> HookDocumentEdit::record_after() const {
  std::vector<Added> after;
  if (removing_) return after;
  // What the record held and is still as we added it.
  Json current = document_;
  for (const Added& member : recorded_) {
    auto [parent, value] = locate(current, member.path);
    if (value && (!member.value || *value == *member.value)) after.push_back(member);
  }
  // What this edit adds: members absent from the document as read.
  std::vector<std::string> path;
  auto walk = [&](auto&& self, const Json& before, const Json& now) -> void {
    for (const auto& [key, value] : now.items()) {
      if (path.empty() &&
          std::find(own_records_.begin(), own_records_.end(), key) != own_records_.end())
        continue;
      path.push_back(key);
      auto old = before.find(key);
      if (old == before.end()) {
        const bool known = std::any_of(after.begin(), after.end(), [&](const Added& a) { return a.path == path; });
        if (!known) after.push_back({path, value.is_structured() ? std::nullopt : std::optional<Json>(value)});
      } else if (old->is_object() && value.is_object()) {
        self(self, *old, value);
      }
      path.pop_back();
    }
  };
  if (document_.is_object()) walk(walk, before_, document_);
  return after;
}

HookResult<void> HookDocumentEdit::put_record(const std::optional<std::vector<Added>>& members, bool file) {
  if (app_data_dir_.empty()) return {};
  if (!members || (members->empty() && !file)) return write_added_note(app_data_dir_, path_, std::nullopt);
  Json list = Json::array();
  for (const Added& member : *members) {
    Json entry{{"path", member.path}};
    if (member.value) entry["value"] = *member.value;
    list.push_back(std::move(entry));
  }
  return write_added_note(app_data_dir_, path_, Json{{"file", file}, {"members", std::move(list)}});
}

HookResult<void> HookDocumentEdit::store_record() {
  if (removing_) return put_record(std::nullopt, false);
  const bool file = delete_file_ ? false : recorded_file_ || !existed();
  return put_record(record_after(), file);
}

void HookDocumentEdit::restore_record() { (void)put_record(recorded_, recorded_file_); }

HookResult<void> HookDocumentEdit::write_document(bool create_parent) {
  std::error_code ec;
  if (delete_file_ && !fs::is_symlink(path_, ec)) {
    auto removed = remove_file_if_unchanged(path_, as_read_);
    if (!removed) return std::unexpected(io_error(removed.error()));
    if (*removed == Replaced::TargetChanged) return std::unexpected(changed_error(path_));
    deleted_ = true;
    return {};
  }
  if (as_read_ && text() == *as_read_) return {};
  return write_document_text(path_, text(), create_parent, &as_read_);
}

HookResult<void> HookDocumentEdit::undo_write() {
  const FileContent written = deleted_ ? FileContent() : FileContent(text());
  auto restored = as_read_ ? replace_file_if_unchanged(path_, written, *as_read_) : remove_file_if_unchanged(path_, written);
  if (!restored) return std::unexpected(io_error(restored.error()));
  return {};
}

HookResult<bool> HookDocumentEdit::save(bool create_parent, bool always) {
  if (!always && !changes_file()) {
    // Nothing to write; a record that no longer fits the file is still brought up to date.
    (void)store_record();
    return false;
  }
  if (auto stored = store_record(); !stored) return std::unexpected(stored.error());
  if (auto written = write_document(create_parent); !written) {
    restore_record();
    return std::unexpected(written.error());
  }
  return true;
}

HookResult<Json*> entries_event_map(Json& document, const HookDocumentShape& shape) {
  if (!document.is_object())
    return std::unexpected(schema_error(shape.document, fmt::format("{} root is not a JSON object", shape.root)));
  Json* hooks = member_or_create(document, "hooks", Json::object());
  if (!hooks->is_object())
    return std::unexpected(schema_error(shape.document, fmt::format("{}.hooks is not a JSON object", shape.root)));
  return hooks;
}

HookResult<Json*> entries_event_list(Json& hooks, std::string_view event, const HookDocumentShape& shape) {
  Json* list = member_or_create(hooks, event, Json::array());
  if (!list->is_array())
    return std::unexpected(schema_error(shape.document, fmt::format("{}{} is not an array", shape.event_prefix, event)));
  return list;
}

HookResult<uint64_t> unregister_hook_document(const fs::path& path, DocumentReader read, HookAgent agent,
                                              const HookContext& context, const StoreRemoval& store) {
  return with_edit_retries([&]() -> HookResult<uint64_t> {
    if (!document_exists(path)) return 0;
    auto edit = HookDocumentEdit::open(path, read, context);
    if (!edit) return std::unexpected(edit.error());
    Json* hooks = hooks_value(edit->document());
    if (!hooks || !hooks->is_object()) return 0;
    uint64_t removed = 0;
    for (auto& [event, entries] : hooks->items()) removed += remove_own_hooks(entries, agent);
    if (removed == 0) return 0;
    edit->remove_added();
    if (store) {
      if (auto stored = store(*edit); !stored) return std::unexpected(stored.error());
    } else if (auto saved = edit->save(false); !saved) {
      return std::unexpected(saved.error());
    }
    return removed;
  });
}

}  // namespace mewlark::agents
