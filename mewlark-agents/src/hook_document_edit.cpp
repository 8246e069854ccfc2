/*
 * Edits an agent's JSON hook document in memory and keeps a note of what the edit added, so that a
 * later removal can give the file back much as it was. An edit starts with open, which reads the
 * document and believes the stored note just when its stamp matches the file. Callers change the
 * document, then save stores an unstamped note, writes the text and stamps the note with the bytes
 * written. For removal, our entries are taken out first and remove_added then drops the members
 * and containers the note lists. The two functions at the end run this cycle to unregister hooks
 * and to refresh their commands.
 */
#include "mewlark/agents/hook_document_edit.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "mewlark/base/fs.h"
#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

namespace {

// Limit handed to read_regular_file for the record; when that read gives nothing, the caller goes
// on with an empty record.
constexpr size_t kMaxRecordBytes = 1024 * 1024;

// Missing, unparsable and non-object records all come back as an empty object, so callers can look
// up members without a check of their own. A note written after that starts a fresh record.
Json read_record_file(const fs::path& path) {
  auto text = read_regular_file(path, kMaxRecordBytes);
  if (!text) return Json::object();
  std::optional<Json> parsed = parse_json(*text);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// The member at `path` and the object holding it, or nulls.
std::pair<Json*, Json*> locate(Json& document, const std::vector<std::string>& path) {
  // An empty path leaves this null while `at` is the document itself. Code that erases through the
  // parent therefore needs a path of at least one key, which keys_of ensures for recorded members.
  Json* parent = nullptr;
  Json* at = &document;
  // With {"hooks":{"Stop":[]}} and the path hooks, Stop, the result is the hooks object and the
  // list in it. Both pointers lead into the document passed in, so they are good only while those
  // values stay in place.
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
  // Scalars count as content, even null. An empty container passes because all_of is true for no
  // elements, so {"Stop":[]} holds nothing while {"Stop":[1]} does not.
  if (!value.is_structured()) return false;
  return std::all_of(value.begin(), value.end(), [](const Json& inner) { return holds_nothing(inner); });
}

// The members an edit of ours can ever add besides our hook entries: Cursor's "version" = 1, the
// "hooks" object and an event list in it. Whatever else a record names is not believed.
bool could_be_ours(const std::vector<std::string>& path, const std::optional<Json>& value) {
  // A "version" the user has set to 2 fails this test, and so does one recorded without a value.
  if (path.size() == 1 && path[0] == "version") return value && *value == 1;
  // Containers are recorded without a value, so past "version" a value means the entry is not one
  // of ours.
  if (value) return false;
  // Accepts the path "hooks" and a path such as hooks, Stop. One level deeper would be inside a
  // user's or our own entry and is refused.
  return (path.size() == 1 || path.size() == 2) && path[0] == "hooks";
}

// Text with nothing in it but JSON's white space (and, in the commented grammar, comments the
// agent can read past).
bool only_layout(std::string_view text, JsonGrammar grammar) {
  if (grammar == JsonGrammar::Comments && first_kept_comment_character(text)) return false;
  // In the strict grammar comments stay in the text, so their slashes fail the white space test
  // below.
  const std::string bare = grammar == JsonGrammar::Comments ? strip_json_comments(text) : std::string(text);
  return bare.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Gives 64 lower-case hex digits, two for each of the 32 digest bytes.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

// An empty path becomes an empty array, which keys_of takes back when `root` is set.
Json keys_json(const std::vector<std::string>& path) { return Json(path); }

// What stood inside a container may be any bytes (a comment need not be UTF-8): kept as hex.
std::string to_hex(std::string_view bytes) {
  std::string out;
  for (unsigned char byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

// Reverses to_hex and accepts just what that writes: an even number of lower-case digits. For "0a"
// the value goes from 0 to 10, which is a line feed. Anything else gives null, and open then skips
// that entry.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (char c : hex.substr(i, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else return std::nullopt;
    }
    out += static_cast<char>(value);
  }
  return out;
}

// The keys of a path in a record (`root`: the empty path, the document itself, is one too).
std::optional<std::vector<std::string>> keys_of(const Json* keys, bool root = false) {
  // The empty path is refused by default because remove_added takes the last key of a member's
  // path and erases it from the parent.
  if (!keys || !keys->is_array() || (keys->empty() && !root)) return std::nullopt;
  std::vector<std::string> path;
  for (const Json& key : *keys) {
    if (!key.is_string()) return std::nullopt;
    path.push_back(key.get<std::string>());
  }
  return path;
}

}  // namespace

// Both the stamping and the check of a stamp go through here, so a linked document is stamped by
// the file behind the link. If the link can't be resolved, the path is used as it is.
fs::path followed_path(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::canonical(path, ec);
  return ec ? path : target;
}

// Ties a note to one file in one state: a different device or inode, other bytes, or a change to
// the note itself gives another stamp. The result is empty when the document is missing or not a
// regular file.
std::string note_stamp(const Json& note, const fs::path& document, std::string_view bytes) {
  struct stat st{};
  if (::stat(document.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  Json sealed = note.is_object() ? note : Json::object();
  // The stamp can't cover itself. Taking it out first gives the same result for a note that has no
  // stamp yet and for one read back with it.
  sealed.erase("stamp");
  return sha256_hex(fmt::format("{}:{}:{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                sha256_hex(bytes), to_json_compact(sealed)));
}

// The document must already be in place when this runs, since the stamp takes the inode of the
// file that is there now.
Json stamped_note(Json note, const fs::path& document, std::string_view bytes) {
  note["stamp"] = note_stamp(note, document, bytes);
  return note;
}

// An empty stamp must not match: note_stamp returns one for a file it can't stat, and two such
// results would otherwise compare equal.
bool note_fits_file(const Json& note, const fs::path& document, std::string_view bytes) {
  const std::string* stamp = json_text(note, "stamp");
  return stamp && !stamp->empty() && *stamp == note_stamp(note, document, bytes);
}

fs::path added_members_record_path(const fs::path& app_data_dir) {
  return app_data_dir / "data" / "added-members.json";
}

// Returns the note as stored, without checking its stamp; a caller that acts on the contents has
// to call note_fits_file first. No data directory means no record.
std::optional<Json> read_added_note(const fs::path& app_data_dir, const fs::path& document) {
  if (app_data_dir.empty()) return std::nullopt;
  const Json record = read_record_file(added_members_record_path(app_data_dir));
  // Notes are keyed by the document's path as the caller spells it, with links not followed, so
  // reading and writing must use the same spelling.
  const Json* note = json_member(record, document.string());
  return note ? std::optional<Json>(*note) : std::nullopt;
}

// Looks at the stored note alone, so a true result does not say that the note still fits the file.
bool names_own_record(const fs::path& app_data_dir, const fs::path& document, std::string_view name) {
  std::optional<Json> note = read_added_note(app_data_dir, document);
  const Json* own = note ? json_object_member(*note, "own") : nullptr;
  return own && own->contains(name);
}

// One record file serves many documents, so it is read, changed for this document's key and
// written back whole. A null note takes the key out.
HookResult<void> write_added_note(const fs::path& app_data_dir, const fs::path& document,
                                  const std::optional<Json>& note) {
  if (app_data_dir.empty()) return {};
  const fs::path path = added_members_record_path(app_data_dir);
  Json record = read_record_file(path);
  const Json before = record;
  if (note) record[document.string()] = *note;
  else record.erase(document.string());
  // Skips the disk when nothing changed, which includes erasing a note that was never there.
  if (record == before) return {};
  if (record.empty()) {
    std::error_code ec;
    // The last note has gone, so the file goes too instead of staying behind as an empty object.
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
                                                    std::span<const std::string_view> own_records,
                                                    JsonGrammar grammar) {
  return open(path, read, context.app_data_dir, own_records, grammar);
}

// Fails only when the reader fails. A note that is absent or does not fit the file still gives a
// usable edit, just one that knows of no earlier additions.
HookResult<HookDocumentEdit> HookDocumentEdit::open(const fs::path& path, DocumentReader read,
                                                    const fs::path& app_data_dir,
                                                    std::span<const std::string_view> own_records,
                                                    JsonGrammar grammar) {
  HookDocumentEdit edit;
  edit.path_ = path;
  edit.grammar_ = grammar;
  // The reader also hands back the exact text it read, or leaves as_read_ empty when there is no
  // file. Later comparisons, stamps and guarded writes all rest on that text.
  auto document = read(path, &edit.as_read_);
  if (!document) return std::unexpected(document.error());
  edit.document_ = std::move(*document);
  // For a missing or blank file the reader returns defaults such as "hooks" or "version".
  // Comparing against an empty object instead makes record_after see those defaults as added by
  // us.
  const bool blank = !edit.as_read_ || trim_ws(*edit.as_read_).empty();
  edit.before_ = blank || !edit.document_.is_object() ? Json::object() : edit.document_;
  for (std::string_view name : own_records) edit.own_records_.emplace_back(name);
  edit.app_data_dir_ = app_data_dir;
  std::optional<Json> mine = read_added_note(app_data_dir, path);
  // The record is believed only for the very file our last write left, as it left it.
  edit.believed_ = mine && edit.as_read_ && note_fits_file(*mine, followed_path(path), *edit.as_read_);
  // From here on the recorded members, inner text, blank text and own records are filled in.
  // Returning early leaves them unfilled, so remove_added finds no members to take out.
  if (!edit.believed_) return edit;
  edit.recorded_file_ = json_bool(*mine, "file").value_or(false);
  if (const Json* members = json_array_member(*mine, "members")) {
    for (const Json& member : *members) {
      std::optional<std::vector<std::string>> keys = keys_of(json_member(member, "path"));
      if (!keys) continue;
      Added added{std::move(*keys), std::nullopt};
      if (const Json* value = json_member(member, "value")) added.value = *value;
      // A stamp that fits is not enough: each entry must also be something an edit could have
      // added, and one that isn't is dropped while the rest are kept.
      if (could_be_ours(added.path, added.value)) edit.recorded_.push_back(std::move(added));
    }
  }
  if (const Json* insides = json_array_member(*mine, "inner")) {
    for (const Json& inside : *insides) {
      std::optional<std::vector<std::string>> keys = keys_of(json_member(inside, "path"), true);
      const std::string* hex = json_text(inside, "bytes");
      std::optional<std::string> text = hex ? from_hex(*hex) : std::nullopt;
      // This text is put back into the document on removal, so only white space and comments the
      // grammar allows are taken.
      if (keys && text && only_layout(*text, grammar)) edit.inner_.inner.emplace_back(std::move(*keys), *text);
    }
  }
  if (const std::string* text = json_text(*mine, "blank"); text && trim_ws(*text).empty()) edit.blank_ = *text;
  // Two copies are kept: own_after_ follows the changes of this edit, while own_believed_ stays as
  // read for restore_record.
  if (const Json* own = json_object_member(*mine, "own")) edit.own_believed_ = edit.own_after_ = *own;
  return edit;
}

// Reads the working copy, so a record set earlier in the same edit is seen here.
std::optional<Json> HookDocumentEdit::own_record(std::string_view name) const {
  const Json* record = json_member(own_after_, name);
  return record ? std::optional<Json>(*record) : std::nullopt;
}

// Changes memory only; the record reaches the disk when the note is next stored. Null drops the
// name.
void HookDocumentEdit::set_own_record(std::string_view name, std::optional<Json> record) {
  if (record) own_after_[std::string(name)] = std::move(*record);
  else own_after_.erase(std::string(name));
}

// Call this once our hook entries are out of the document, because a container we added is
// recognised by holding nothing. It also switches rendering and record keeping to removal for the
// rest of the edit.
void HookDocumentEdit::remove_added() {
  removing_ = true;
  std::vector<Added> members = recorded_;
  // Deepest first, so that a list we added goes before the object we added around it is judged.
  std::stable_sort(members.begin(), members.end(),
                   [](const Added& a, const Added& b) { return a.path.size() > b.path.size(); });
  for (const Added& member : members) {
    auto [parent, value] = locate(document_, member.path);
    if (!value) continue;
    // A scalar must still have the value we gave it, so "version" 1 goes but a 2 set since then
    // stays. A container goes only if nobody has put anything in it.
    const bool as_left = member.value ? *value == *member.value : holds_nothing(*value);
    if (as_left) parent->erase(member.path.back());
  }
  // The file itself is deleted only if we created it and no member is left in it.
  delete_file_ = recorded_file_ && existed() && document_.is_object() && document_.empty();
}

std::string HookDocumentEdit::render(JsonLayoutNotes* filled) const {
  // A file that was blank before we wrote into it is given back blank once nothing is left.
  if (removing_ && blank_ && document_.is_object() && document_.empty()) return *blank_;
  // The inner text is handed over only on removal, to refill containers that are empty again.
  // `filled` collects such text on the way, which put_record stores as "inner".
  return document_text(document_, &as_read_, grammar_, removing_ ? &inner_ : nullptr, filled);
}

// Compares bytes, not JSON values. A file that does not exist counts as changed even if the
// document holds nothing but defaults.
bool HookDocumentEdit::changes_file() const {
  if (delete_file_) return true;
  return !as_read_ || text() != *as_read_;
}

// Lists what the note should say after this edit: earlier additions that still stand, followed by
// new ones.
std::vector<HookDocumentEdit::Added> HookDocumentEdit::record_after() const {
  std::vector<Added> after;
  if (removing_) return after;
  // What the record held and is still as we added it.
  Json current = document_;
  for (const Added& member : recorded_) {
    auto [parent, value] = locate(current, member.path);
    // A container needs only to exist, whatever it holds now; a scalar must also keep its recorded
    // value.
    if (value && (!member.value || *value == *member.value)) after.push_back(member);
  }
  // What this edit adds: members absent from the document as read.
  std::vector<std::string> path;
  // A lambda can't name itself, so it is passed to itself in order to recurse.
  auto walk = [&](auto&& self, const Json& before, const Json& now) -> void {
    for (const auto& [key, value] : now.items()) {
      // Top-level members named in own_records_ are left out here; callers describe those through
      // set_own_record.
      if (path.empty() &&
          std::find(own_records_.begin(), own_records_.end(), key) != own_records_.end())
        continue;
      path.push_back(key);
      auto old = before.find(key);
      // A new member is noted whole and not walked into. If "hooks" is new, only "hooks" is noted,
      // even with a Stop list inside; if "hooks" was there before, the new list is noted as hooks,
      // Stop.
      if (old == before.end()) {
        const bool known = std::any_of(after.begin(), after.end(), [&](const Added& a) { return a.path == path; });
        const std::optional<Json> scalar = value.is_structured() ? std::nullopt : std::optional<Json>(value);
        if (!known && could_be_ours(path, scalar)) after.push_back({path, scalar});
      } else if (old->is_object() && value.is_object()) {
        self(self, *old, value);
      }
      path.pop_back();
    }
  };
  if (document_.is_object()) walk(walk, before_, document_);
  return after;
}

// Null members erase the note. Null `written` stores one without a stamp, for use before the file
// is in place.
HookResult<void> HookDocumentEdit::put_record(const std::optional<std::vector<Added>>& members, bool file,
                                              const std::optional<std::string>& written, const Json& own) {
  if (app_data_dir_.empty()) return {};
  JsonLayoutNotes filled = inner_;
  // Run for its side effect: rendering gathers the text that stood in containers this edit fills.
  if (members && written) (void)render(&filled);
  std::optional<std::string> blank = blank_;
  // An earlier blank text wins, since it is what the file held before our first write.
  if (!blank && as_read_ && trim_ws(*as_read_).empty()) blank = *as_read_;
  // A note that would say nothing is removed rather than stored empty.
  if (!members || (members->empty() && !file && filled.inner.empty() && !blank && own.empty()))
    return write_added_note(app_data_dir_, path_, std::nullopt);
  Json list = Json::array();
  for (const Added& member : *members) {
    Json entry{{"path", keys_json(member.path)}};
    // Leaving "value" out is what marks a container when open reads the entry back.
    if (member.value) entry["value"] = *member.value;
    list.push_back(std::move(entry));
  }
  Json insides = Json::array();
  for (const auto& [at, text] : filled.inner) insides.push_back(Json{{"path", keys_json(at)}, {"bytes", to_hex(text)}});
  Json note{{"file", file}, {"members", std::move(list)}, {"inner", std::move(insides)}};
  if (blank) note["blank"] = *blank;
  if (!own.empty()) note["own"] = own;
  // Without the bytes of the file as written the note carries no stamp, and is not believed.
  if (written) note = stamped_note(std::move(note), followed_path(path_), *written);
  return write_added_note(app_data_dir_, path_, note);
}

HookResult<void> HookDocumentEdit::store_record() {
  if (removing_) return put_record(std::nullopt, false, std::nullopt, own_after_);
  // Before the write: what the write will add, without a stamp, so that a write that lands while
  // the stamp cannot follow leaves a record that is not believed, never one that claims too much.
  const bool file = delete_file_ ? false : recorded_file_ || !existed();
  // The file flag carries over: the first edit sets it because no file existed, and later ones
  // keep it through recorded_file_.
  return put_record(record_after(), file, std::nullopt, own_after_);
}

// Used after a failed write, when the document should still be as read: the note that was believed
// is stored again and stamped for those bytes. Without one, the note stored ahead of the write is
// dropped.
void HookDocumentEdit::restore_record() {
  if (!believed_ || !as_read_) {
    (void)write_added_note(app_data_dir_, path_, std::nullopt);
    return;
  }
  // Lowered for the call because put_record renders, and rendering in removal mode takes another
  // path; it is set back afterwards.
  const bool removing = removing_;
  removing_ = false;
  (void)put_record(recorded_, recorded_file_, *as_read_, own_believed_);
  removing_ = removing;
}

HookResult<void> HookDocumentEdit::write_document(bool create_parent) {
  std::error_code ec;
  // A symbolic link is not deleted. Its document goes on to be written as text instead, which
  // leaves the link standing.
  if (delete_file_ && !fs::is_symlink(path_, ec)) {
    auto removed = remove_file_if_unchanged(path_, as_read_);
    if (!removed) return std::unexpected(io_error(removed.error()));
    if (*removed == Replaced::TargetChanged) return std::unexpected(changed_error(path_));
    // undo_write needs to know that our result was no file, not a file with text.
    deleted_ = true;
    return {};
  }
  const std::string written = text();
  if (as_read_ && written == *as_read_) return {};
  auto stored = write_document_text(path_, written, WriteProof::json(document_, grammar_), create_parent, &as_read_);
  if (!stored) return stored;
  // The record now describes this file as we left it.
  if (!removing_) (void)put_record(record_after(), delete_file_ ? false : recorded_file_ || !existed(), written, own_after_);
  // A failure to stamp is not reported, as the document is already written; an unstamped note is
  // merely not believed later.
  return {};
}

// Puts back the text that was read, or removes the file if there was none, passing along what we
// left there as the expected state. The note is not touched here.
HookResult<void> HookDocumentEdit::undo_write() {
  const FileContent written = deleted_ ? FileContent() : FileContent(text());
  auto restored = as_read_ ? replace_file_if_unchanged(path_, written, *as_read_) : remove_file_if_unchanged(path_, written);
  if (!restored) return std::unexpected(io_error(restored.error()));
  return {};
}

// Returns true after a write and false when there was nothing to write. `always` goes through the
// write steps even without a change.
HookResult<bool> HookDocumentEdit::save(bool create_parent, bool always) {
  if (!always && !changes_file()) {
    // Nothing to write; the record is brought up to date with the file as it is.
    if (removing_ || !as_read_) (void)store_record();
    else (void)put_record(record_after(), recorded_file_, *as_read_, own_after_);
    // The rendered text equals the text read, so the note could be stamped with as_read_ without a
    // write.
    return false;
  }
  // The note goes first, so if it can't be stored the document is not touched.
  if (auto stored = store_record(); !stored) return std::unexpected(stored.error());
  if (auto written = write_document(create_parent); !written) {
    restore_record();
    return std::unexpected(written.error());
  }
  return true;
}

// Returns a pointer into the document, creating "hooks" if absent. A value of the wrong type is
// reported, not replaced, so the user's data stays.
HookResult<Json*> entries_event_map(Json& document, const HookDocumentShape& shape) {
  if (!document.is_object())
    return std::unexpected(schema_error(shape.document, fmt::format("{} root is not a JSON object", shape.root)));
  Json* hooks = member_or_create(document, "hooks", Json::object());
  if (!hooks->is_object())
    return std::unexpected(schema_error(shape.document, fmt::format("{}.hooks is not a JSON object", shape.root)));
  return hooks;
}

// Takes the object entries_event_map returned and works the same way for one event's list.
HookResult<Json*> entries_event_list(Json& hooks, std::string_view event, const HookDocumentShape& shape) {
  Json* list = member_or_create(hooks, event, Json::array());
  if (!list->is_array())
    return std::unexpected(schema_error(shape.document, fmt::format("{}{} is not an array", shape.event_prefix, event)));
  return list;
}

// Returns how many hooks were taken out; 0 covers a missing file, no "hooks" object and no hook of
// ours, and in those cases nothing is saved.
HookResult<uint64_t> unregister_hook_document(const fs::path& path, AgentKind agent, const HookContext& context,
                                              const StoreRemoval& store) {
  // The whole sequence from opening to saving is inside the lambda, so a repeated run starts from
  // the file as it is then.
  return with_edit_retries([&]() -> HookResult<uint64_t> {
    if (!document_exists(path)) return 0;
    auto edit = HookDocumentEdit::open(path, hook_agent_reader(agent), context, {}, hook_agent_grammar(agent));
    if (!edit) return std::unexpected(edit.error());
    Json* hooks = hooks_value(edit->document());
    if (!hooks || !hooks->is_object()) return 0;
    uint64_t removed = 0;
    for (auto& [event, entries] : hooks->items()) removed += remove_own_hooks(entries, agent);
    if (removed == 0) return 0;
    edit->remove_added();
    // With a `store` callback the edit is handed over unsaved, and writing it is the callback's
    // part.
    if (store) {
      if (auto stored = store(*edit); !stored) return std::unexpected(stored.error());
    } else if (auto saved = edit->save(false); !saved) {
      return std::unexpected(saved.error());
    }
    return removed;
  });
}

HookResult<uint64_t> refresh_document(const fs::path& path, const HookContext& context,
                                      const CommandRefresh& refresh) {
  return with_edit_retries([&]() -> HookResult<uint64_t> {
    // A document that names no relay of ours is not even parsed.
    auto quick = read_for_refresh(path, context, nullptr, hook_agent_grammar(refresh.agent));
    if (!quick) return std::unexpected(quick.error());
    // Null means there is nothing to refresh, which is not an error.
    if (!*quick) return 0;
    // Reads the file a second time, because the first read gives only a parsed copy while saving
    // needs the text and the note.
    auto edit = HookDocumentEdit::open(path, hook_agent_reader(refresh.agent), context, {},
                                       hook_agent_grammar(refresh.agent));
    if (!edit) return std::unexpected(edit.error());
    const uint64_t changed = refresh_entry_commands(edit->document(), refresh);
    if (changed > 0) {
      if (auto saved = edit->save(false); !saved) return std::unexpected(saved.error());
    }
    return changed;
  });
}

}  // namespace mewlark::agents
