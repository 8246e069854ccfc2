#pragma once
// The one editor of the agents' JSON documents (Claude Code and Gemini CLI settings, the Cursor
// and Codex hooks files). Every registration, removal and refresh reads, edits and writes through
// it, so every agent gets the same guarantees:
// - the user's text stays as it was except where our entries change (rewrite_json_text);
// - the file is replaced only while it still holds what was read (a save made meanwhile is read
//   and edited again), a blank or half-written read is not taken for a document, links are
//   followed, and read-only or other users' files are left alone (hook_documents.h);
// - what switching on added beyond our entries (an event list, the "hooks" object, Cursor's
//   "version", the file itself) is remembered in our data folder, with a stamp of the file as our
//   write left it (its device, inode and a digest of its bytes, sealed with the record itself).
//   That record is a hint: switching off believes it only while the stamp still fits (the file
//   was neither replaced nor edited since, and the record was not changed), and even then takes
//   out only what it could ever have added (Cursor's "version" = 1, an emptied "hooks" or event
//   list) and only while it still holds what we wrote. Our hook entries are ours by their command
//   and always go; anything else we added is left in place when in doubt: harmless, where
//   removing it might take the user's.
// - what an empty object or array held inside (`{ }`, `[\n  ]`) and a blank file's text are
//   remembered the same way, so that switching off gives such a file back byte for byte;
// - so is what a caller added on its own account (own_record): believed on the same terms.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mewlark/agents/hook_documents.h"

namespace mewlark::agents {

// <app data>/data/added-members.json: per document, the members our edits added.
std::filesystem::path added_members_record_path(const std::filesystem::path& app_data_dir);

// One document's entry in that record (keyed by the document's path as given), or none; and its
// replacement (none: the entry goes; the record file goes with its last entry). Without a data
// folder nothing is remembered and nothing is read back.
std::optional<Json> read_added_note(const std::filesystem::path& app_data_dir, const std::filesystem::path& document);
HookResult<void> write_added_note(const std::filesystem::path& app_data_dir, const std::filesystem::path& document,
                                  const std::optional<Json>& note);

// Whether that entry holds a caller's own record of this name (HookDocumentEdit::own_record),
// believed or not: a quick test before a document is read for it.
bool names_own_record(const std::filesystem::path& app_data_dir, const std::filesystem::path& document,
                      std::string_view name);

// The file a path names: a link's target (edits replace the target and keep the link).
std::filesystem::path followed_path(const std::filesystem::path& path);

// The stamp that ties a note to the file as our write left it: the file's device and inode now,
// a digest of `bytes` (what it holds) and of the note itself (its "stamp" member left out). Empty
// when the file cannot be examined.
std::string note_stamp(const Json& note, const std::filesystem::path& document, std::string_view bytes);
// The note with its stamp for the file holding `bytes`.
Json stamped_note(Json note, const std::filesystem::path& document, std::string_view bytes);
// True when the note carries the stamp of the file as it is: it holds `bytes` and is the file our
// write left (not replaced since), and the note is as we wrote it.
bool note_fits_file(const Json& note, const std::filesystem::path& document, std::string_view bytes);

class HookDocumentEdit {
 public:
  // Reads the document for an edit. `own_records`: top-level members that keep a record of their
  // own (Claude Code's "env") and are left out of this one.
  static HookResult<HookDocumentEdit> open(const std::filesystem::path& path, DocumentReader read,
                                           const HookContext& context,
                                           std::span<const std::string_view> own_records = {},
                                           JsonGrammar grammar = JsonGrammar::Strict);
  static HookResult<HookDocumentEdit> open(const std::filesystem::path& path, DocumentReader read,
                                           const std::filesystem::path& app_data_dir,
                                           std::span<const std::string_view> own_records, JsonGrammar grammar);

  Json& document() { return document_; }
  const Json& document() const { return document_; }
  // The bytes the document was read from (none: there was no file).
  const FileContent& as_read() const { return as_read_; }
  bool existed() const { return as_read_.has_value(); }

  // Takes out what earlier edits added and left as they added them; the file itself goes when we
  // made it and nothing else is left in it. The record of this document is dropped on save.
  void remove_added();

  // Whether the file is still exactly as our last write left it (by the stamp in the record), so
  // that what the record says we added can be believed.
  bool still_ours() const { return believed_; }

  // A record a caller keeps of what it added itself, beside the document's own (Claude Code's
  // title variable, under the name "env"). It shares the document's stamp: it says something only
  // while the file is exactly as our last write left it, and what it is set to here is kept with
  // the next write (none: it goes). Records of other callers are carried over as they were.
  std::optional<Json> own_record(std::string_view name) const;
  void set_own_record(std::string_view name, std::optional<Json> record);

  // The text that save() writes: the document in the layout it was read in.
  std::string text() const { return render(nullptr); }
  // Whether saving would change the file.
  bool changes_file() const;

  // Writes the document when it changes the file (`always`: also when it does not), updating
  // the record first and putting it back when the document cannot be written. True when written.
  HookResult<bool> save(bool create_parent, bool always = false);

  // For a caller that writes the document together with another file: the record as it must be
  // before that write, the write itself (no record), and the ways back when the other file
  // cannot be written (the document as it was, while it still holds what we wrote).
  HookResult<void> store_record();
  void restore_record();
  HookResult<void> write_document(bool create_parent);
  HookResult<void> undo_write();
  // The document as read (an empty object for a missing or blank file).
  const Json& original() const { return before_; }

 private:
  struct Added {
    std::vector<std::string> path;
    std::optional<Json> value;  // a scalar's value; none for an object or array
  };
  HookDocumentEdit() = default;
  std::string render(JsonLayoutNotes* filled) const;
  std::vector<Added> record_after() const;
  HookResult<void> put_record(const std::optional<std::vector<Added>>& members, bool file,
                              const std::optional<std::string>& written, const Json& own);

  std::filesystem::path path_;
  std::filesystem::path app_data_dir_;  // empty: nothing is remembered
  std::vector<std::string> own_records_;
  Json document_;
  Json before_;  // the document as read, or an empty object when there was none
  FileContent as_read_;
  JsonGrammar grammar_ = JsonGrammar::Strict;
  bool believed_ = false;
  std::vector<Added> recorded_;
  bool recorded_file_ = false;
  JsonLayoutNotes inner_;             // insides of empty containers we filled (believed record)
  std::optional<std::string> blank_;  // the blank text the file held before we wrote into it
  Json own_believed_ = Json::object();  // the callers' own records, as the believed record has them
  Json own_after_ = Json::object();     // and as this edit leaves them
  bool removing_ = false;
  bool delete_file_ = false;
  bool deleted_ = false;
};

// The steps every registration shares, with the agent's names for its error texts.
struct HookDocumentShape {
  std::string_view document;      // "settings.json" or "hooks.json"
  std::string_view root;          // "settings" or "hooks": "settings root is not a JSON object"
  std::string_view event_prefix;  // "settings.hooks." or "hooks.": "hooks.Stop is not an array"
};
// The event map that receives our entries: the root must be an object, and its "hooks" (made
// when absent) an object; otherwise the Schema error.
HookResult<Json*> entries_event_map(Json& document, const HookDocumentShape& shape);
// One event's list (made when absent), which must be an array.
HookResult<Json*> entries_event_list(Json& hooks, std::string_view event, const HookDocumentShape& shape);

// The shared removal: our hook objects out of every event list (remove_own_hooks), then what we
// added with them (HookDocumentEdit::remove_added). A missing file, one without an event map or
// without entries of ours gives 0 and is not written. `store`, when given, writes the edited
// document in place of HookDocumentEdit::save (Codex writes config.toml with it).
using StoreRemoval = std::function<HookResult<void>(HookDocumentEdit&)>;
HookResult<uint64_t> unregister_hook_document(const std::filesystem::path& path, AgentKind agent,
                                              const HookContext& context, const StoreRemoval& store = {});

}  // namespace mewlark::agents
