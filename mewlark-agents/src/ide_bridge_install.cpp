// Installing the VS Code / Cursor bridge extension: the shipped source checked, copied into the
// editor's extension folder (or installed through the editor's command-line launcher), its
// manifest entry written, and the editor woken to load it.

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "mewlark/agents/path_search.h"
#include "mewlark/agents/hook_documents.h"
#include "mewlark/agents/ide_bridge.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/json.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/child_process.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/terminal/ide_bridge.h"

namespace mewlark::agents {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "mewlark_app_lib";

std::string sys(const std::error_code& ec) { return os_error_text(ec.value()); }

// Standard error, else standard output, as UTF-8 (invalid bytes replaced) and trimmed.
std::string child_detail(const platform::ChildResult& result) {
  auto text = [](const std::string& bytes) { return std::string(trim_ws(to_valid_utf8(bytes))); };
  std::string err = text(result.stderr_bytes);
  // The choice is made after trimming, so a standard error holding just a newline gives way to
  // standard output.
  return err.empty() ? text(result.stdout_bytes) : err;
}

// An error here means the run itself failed. A program that ran and exited with a non-zero code
// comes back as a normal result, so callers must check exit_code themselves.
std::expected<platform::ChildResult, std::string> run_captured(const std::string& program,
                                                              std::vector<std::string> args,
                                                              std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::ChildSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.set_env = std::move(env);
  spec.capture_stdout = true;
  spec.capture_stderr = true;
  auto ran = platform::child_process().run(spec, {});
  if (!ran) return std::unexpected(ran.error().message);
  return *ran;
}

// Process id and current time in milliseconds: process 412 at 1700000000000 gives
// "412-1700000000000". This keeps file names of several running processes apart.
std::string nonce_tag() {
  return std::to_string(platform::process_table().own_pid()) + "-" + std::to_string(now_unix_ms());
}

// Builds the extensions.json record that points the editor at the copied folder. location holds
// the full path in URI form, while relativeLocation holds the folder's own name and so has to
// match the folder that install_ide_bridge created.
nlohmann::json manifest_entry(const fs::path& install_dir, std::string_view version) {
  nlohmann::json entry;
  entry["identifier"] = {{"id", std::string(terminal::kBridgeExtensionId)}};
  entry["version"] = std::string(version);
  entry["location"] = {{"$mid", 1}, {"path", manifest_uri_path(install_dir.string())}, {"scheme", "file"}};
  std::string name = install_dir.filename().string();
  // A path ending in a separator has an empty file name; the extension id then stands in.
  entry["relativeLocation"] = name.empty() ? std::string(terminal::kBridgeExtensionId) : name;
  entry["metadata"] = {{"installedTimestamp", now_unix_ms()},
                       {"source", "vsix"},
                       {"id", std::string(terminal::kBridgeExtensionId)},
                       {"publisherDisplayName", "Mewlark"},
                       {"targetPlatform", "undefined"},
                       {"updated", false},
                       {"private", true},
                       {"isPreReleaseVersion", false},
                       {"hasPreReleaseVersion", false}};
  return entry;
}

// Builds the VSIX from the source and hands it to the IDE's launcher. Error: the text of the
// WARN record.
std::expected<void, std::string> cli_install(TerminalHostKind host, const fs::path& source, const fs::path& launcher) {
  // Checks the source again instead of relying on the caller, and gets the version used in the
  // stage and package names.
  auto version = validate_bridge_source(source);
  if (!version) return std::unexpected(version.error());
  const auto vsix_dir = terminal::ide_bridge_dir(host) / "vsix";
  std::error_code ec;
  fs::create_directories(vsix_dir, ec);
  if (ec) return std::unexpected("failed to create " + vsix_dir.string() + ": " + sys(ec));
  const std::string tag = nonce_tag();
  const auto stage = vsix_dir / ("mewlark-vscode-bridge-" + *version + "-" + tag);
  const auto package = vsix_dir / ("mewlark-vscode-bridge-" + *version + "-" + tag + ".vsix");
  // A leftover archive has to go because zip adds to an existing file, which would carry its old
  // entries into the new package.
  for (const auto& path : {stage, package}) {
    if (fs::exists(path, ec)) {
      fs::remove_all(path, ec);
      if (ec) return std::unexpected("failed to clear " + path.string() + ": " + sys(ec));
    }
  }
  fs::create_directories(stage / "extension", ec);
  if (ec) return std::unexpected("failed to create " + (stage / "extension").string() + ": " + sys(ec));
  // The VSIX layout wants the extension's own files under "extension/", while the package manifest
  // and the content types file, copied next, sit at the root.
  for (const char* name : {"package.json", "extension.js", "icon.png"}) {
    fs::copy_file(source / name, stage / "extension" / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("failed to stage VSIX file " + (source / name).string() + ": " + sys(ec));
  }
  for (const char* name : {"extension.vsixmanifest", "[Content_Types].xml"}) {
    fs::copy_file(source / name, stage / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("failed to stage VSIX manifest " + (source / name).string() + ": " + sys(ec));
  }
  // The package holds the stage folder's contents at its root.
  static constexpr const char* kZipScript =
      "[ -n \"$MEWLARK_VSIX_STAGE\" ] || { echo 'MEWLARK_VSIX_STAGE missing' >&2; exit 1; }; "
      "[ -n \"$MEWLARK_VSIX_PATH\" ] || { echo 'MEWLARK_VSIX_PATH missing' >&2; exit 1; }; "
      "cd \"$MEWLARK_VSIX_STAGE\" && exec zip -q -r -X \"$MEWLARK_VSIX_PATH\" .";
  // The paths travel as environment variables instead of being spliced into the script, so spaces
  // and quotes in them need no escaping. The script changes into the stage folder before zip opens
  // the package, so the package path must be absolute.
  auto zipped = run_captured("/bin/sh", {"-c", kZipScript},
                             {{"MEWLARK_VSIX_STAGE", stage.string()}, {"MEWLARK_VSIX_PATH", package.string()}});
  if (!zipped) return std::unexpected("failed to create VSIX archive: " + zipped.error());
  // A zero exit code is not enough: the package must also be there as a regular file before the
  // launcher is given its path.
  if (zipped->exit_code != 0 || !fs::is_regular_file(package, ec)) {
    std::string detail(trim_ws(to_valid_utf8(zipped->stderr_bytes)));
    return std::unexpected(detail.empty() ? "failed to create VSIX archive" : "failed to create VSIX archive: " + detail);
  }
  // The archive now holds everything, so a failure to delete the stage is ignored.
  fs::remove_all(stage, ec);

  auto installed = run_captured(launcher.string(), {"--install-extension", package.string(), "--force"});
  if (!installed) return std::unexpected("failed to run " + launcher.string() + " --install-extension: " + installed.error());
  // Comes before the exit code test so that the package is removed whether or not the launcher
  // accepted it.
  fs::remove(package, ec);
  if (installed->exit_code != 0)
    return std::unexpected(launcher.string() + " --install-extension failed: " + child_detail(*installed));
  return {};
}

// Opens the wake URI for VS Code and waits for its result document; true when it appeared.
bool wake_vscode(TerminalHostKind host, const IdeBridgeTimings& timings) {
  const auto results = terminal::ide_bridge_dir(host) / "results";
  std::error_code ec;
  // The folder must exist before the URI is opened, since the answer is expected as a file inside
  // it.
  fs::create_directories(results, ec);
  if (ec) {
    MK_DEBUG(kTarget, "failed to create IDE bridge wake result dir", log::text("host_kind", host_kind_key(host)),
             log::display("error", sys(ec)));
    return false;
  }
  // A fresh name for each wake keeps the result file of an earlier one from being taken for this
  // answer.
  const std::string nonce = "wake-" + nonce_tag();
  const auto result = results / (nonce + ".json");
  // The nonce and the result path are percent-encoded because characters such as "&" or a space in
  // the path would otherwise break up the query.
  const std::string uri = "vscode://mewlark.vscode-bridge/focus-terminal?nonce=" + terminal::percent_encode(nonce) +
                          "&pids=999999999&result=" + terminal::percent_encode(result.string());
  if (auto opened = terminal::open_uri(uri); !opened) {
    MK_DEBUG(kTarget, "failed to wake IDE bridge through URI", log::text("host_kind", host_kind_key(host)),
             log::display("error", opened.error()));
    return false;
  }
  // The steady clock keeps the wait at its intended length even if the system time is changed
  // meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.wake_wait_ms);
  while (true) {
    // The file is looked for before the deadline is tested, so a wait of 0 still gets one look.
    // With a wait of 1000 ms and a poll of 300 ms, the looks fall at about 0, 300, 600, 900 and
    // 1200 ms, so the wait can overrun by about one poll.
    if (fs::exists(result, ec)) {
      fs::remove(result, ec);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(timings.wake_poll_ms));
  }
  // Clears away a result that arrived after the last look; the wake still counts as unanswered.
  fs::remove(result, ec);
  return false;
}

}  // namespace

// Drops characters outside letters, digits, "-", "." and "_" instead of replacing them:
// "1.2.0+build 5" becomes "1.2.0build5". The version ends up in folder and file names, so no path
// separator may survive here.
std::string sanitize_version(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      out += c;
  }
  return out;
}

// Confirms that the folder holds the expected extension with the files needed to install and
// package it, and returns the cleaned version. It changes nothing on disk, so it can run before
// any step that does.
std::expected<std::string, std::string> validate_bridge_source(const fs::path& source) {
  const auto manifest = source / "package.json";
  auto bytes = read_file(manifest);
  if (!bytes) return std::unexpected("failed to read " + manifest.string() + ": " + bytes.error());
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::unexpected("failed to parse " + manifest.string() + ": invalid JSON");
  std::string publisher, name, version;
  // For JSON that is not an object the three strings stay empty, and the identity test below
  // rejects it.
  if (parsed->is_object()) {
    if (const std::string* p = json_text(*parsed, "publisher")) publisher = *p;
    if (const std::string* n = json_text(*parsed, "name")) name = *n;
    if (const std::string* v = json_text(*parsed, "version")) version = sanitize_version(*v);
  }
  if (publisher != "mewlark" || name != "vscode-bridge")
    return std::unexpected("unexpected VS Code bridge package identity: " + publisher + "." + name);
  for (const char* file : {"extension.js", "extension.vsixmanifest", "[Content_Types].xml", "icon.png"}) {
    std::error_code ec;
    if (!fs::is_regular_file(source / file, ec))
      return std::unexpected(std::string(file) + " missing in " + source.string());
  }
  // A version that is missing, or that has no permitted character left after cleaning, becomes
  // "0.1.0", so the folder name built from it never ends in a bare "-".
  return version.empty() ? std::string("0.1.0") : version;
}

// Merges source into target: files of the same name are overwritten and other files in target
// stay. A clean copy therefore needs the old folder removed first, as install_ide_bridge does.
// When it returns an error, what was copied up to then remains.
std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(sys(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(sys(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(sys(ec));
    // Looks at the entry itself without following a link; with a following status the link test
    // below would never match.
    auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(sys(ec));
    const auto dest = target / it->path().filename();
    // Skipping links keeps the copy to what really lies in the source folder and keeps a link to a
    // parent folder from causing endless recursion.
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto copied = copy_dir_recursive(it->path(), dest); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      fs::create_directories(dest.parent_path(), ec);
      if (!ec) fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(sys(ec));
    }
  }
  return {};
}

// Gives a path the form it has inside a file URI: "C:\Users\me" becomes "/c:/Users/me", with the
// drive letter in lower case, and "/home/me" stays as it is.
std::string manifest_uri_path(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  // The casts to unsigned char are needed because isalpha and tolower are undefined for negative
  // char values, which bytes outside ASCII can be.
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])))
    return "/" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])))) + ":" +
           text.substr(2);
  return text;
}

// Leaves its input untouched and keeps the order of the rest, which lets uninstall_ide_bridge
// count the removed entries by comparing sizes.
std::vector<nlohmann::json> remove_bridge_manifest_entries(const std::vector<nlohmann::json>& entries) {
  std::vector<nlohmann::json> kept;
  for (const auto& entry : entries)
    if (!is_bridge_manifest_entry(entry)) kept.push_back(entry);
  return kept;
}

namespace {

// Writes the array by hand, entry by entry: no entries give "[]", and two give "[a,b]" with no
// spaces added.
std::string manifest_text(const std::vector<nlohmann::json>& entries) {
  std::string text = "[";
  for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + to_json_compact(entries[i]);
  return text + "]";
}

std::string changed_meanwhile(const fs::path& path) {
  return fmt::format("{} was changed by another program while Mewlark was editing it, {} times in a row; it was left "
                     "as that program saved it: try again",
                     path.string(), kEditAttempts);
}

}  // namespace

// Reads, edits and replaces the file, but only if it still has the content that was read. When
// another program saved it in between, the round starts again from the new content. The edit can
// therefore run several times and must work from the entries it is given, without adding up
// results across calls.
std::expected<void, std::string> update_extensions_manifest(
    const fs::path& path, const std::function<bool(std::vector<nlohmann::json>&)>& edit) {
  for (int tried = 1;; ++tried) {
    FileContent as_read;
    auto entries = read_extensions_manifest(path, &as_read);
    if (!entries) return std::unexpected(entries.error());
    // An edit that returns false ends the call as a success with the file untouched.
    if (!edit(*entries)) return {};
    const auto folder = path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("failed to create " + folder.string() + ": " + sys(ec));
    // The rule of every file we edit: a link's file is edited, the link stays; a link to nothing,
    // a read-only or another user's file is left alone.
    auto target = editable_target(path);
    if (!target) return std::unexpected(display_hook_config_error(target.error()));
    auto written = replace_file_if_unchanged(*target, as_read, manifest_text(*entries));
    if (!written) return std::unexpected("failed to write " + path.string() + ": " + written.error());
    if (*written == Replaced::Done) return {};
    // Tested after a refused replacement, so kEditAttempts full rounds are made before giving up,
    // and the other program's content stays in place.
    if (tried == kEditAttempts) return std::unexpected(changed_meanwhile(path));
  }
}

// Removes the bridge's keys from the editor's .obsolete file and returns how many went; a marker
// left there could make the editor discard a newly copied folder. It retries like
// update_extensions_manifest. A missing file or JSON that is not an object counts as nothing to
// remove, while unreadable content or invalid JSON is an error.
std::expected<size_t, std::string> clear_obsolete_bridge_markers(const fs::path& folder) {
  const auto doc_path = folder / ".obsolete";
  for (int tried = 1;; ++tried) {
    std::error_code ec;
    if (!fs::exists(fs::status(doc_path, ec)) || ec) return size_t{0};
    auto bytes = read_for_edit(doc_path, kMaxConfigBytes);
    if (!bytes) return std::unexpected("failed to read " + doc_path.string() + ": " + bytes.error());
    // The file can vanish between the existence check and the read, which is also a case of
    // nothing to remove.
    if (!*bytes) return size_t{0};
    auto parsed = parse_json(**bytes);
    if (!parsed) return std::unexpected("failed to parse " + doc_path.string() + ": invalid JSON");
    if (!parsed->is_object()) return size_t{0};
    // Starts at zero in each round, so a repeated round does not count the same keys twice.
    size_t removed = 0;
    for (auto it = parsed->begin(); it != parsed->end();) {
      if (is_bridge_extension_name(it.key())) {
        // erase returns the iterator to the next key, so the loop moves on by itself only when a
        // key is kept.
        it = parsed->erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    // With no bridge key in it, the file is not rewritten and keeps its exact formatting.
    if (removed == 0) return size_t{0};
    auto target = editable_target(doc_path);
    if (!target) return std::unexpected(display_hook_config_error(target.error()));
    // Emptied, the file goes; a link's file is emptied instead, so that the link names a file.
    const bool remove = parsed->empty() && *target == doc_path;
    auto done = remove ? remove_file_if_unchanged(*target, *bytes)
                       : replace_file_if_unchanged(*target, *bytes, to_json_compact(*parsed));
    if (!done)
      return std::unexpected((remove ? "failed to remove " : "failed to write ") + doc_path.string() + ": " +
                             done.error());
    if (*done == Replaced::Done) return removed;
    if (tried == kEditAttempts) return std::unexpected(changed_meanwhile(doc_path));
  }
}

// Looks for the editor's command on the search path first and then in its usual per-user Windows
// folder under LOCALAPPDATA. An empty result is an ordinary outcome: both callers then do without
// the launcher.
std::optional<fs::path> find_ide_cli(TerminalHostKind host) {
  if (!terminal::is_bridge_editor(host)) return std::nullopt;
  const bool vscode = host == TerminalHostKind::VsCode;
  if (auto hit = find_on_path(vscode ? "code" : "cursor", native_command_style())) return hit;
  if (auto local = env_nonempty("LOCALAPPDATA")) {
    fs::path candidate = vscode
                             ? fs::path(*local) / "Programs" / "Microsoft VS Code" / "bin" / "code.cmd"
                             : fs::path(*local) / "Programs" / "cursor" / "resources" / "app" / "bin" / "cursor.cmd";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Installs in two layers: a local copy with its manifest entry, which must succeed, and then an
// optional install through the editor's launcher. The source, the extensions folder and the
// version are settled before the first deletion, so a bad source leaves an existing installation
// as it was.
std::expected<IdeBridgeStatus, std::string> install_ide_bridge(TerminalHostKind host, std::string_view label,
                                                               const IdeBridgeServices& services) {
  const std::string product(label);
  auto source = services.source_dir();
  if (!source) return std::unexpected("bundled " + product + " bridge extension source was not found");
  auto extensions = terminal::ide_extensions_dir(host);
  if (!extensions) return std::unexpected("USERPROFILE is not set; cannot locate IDE extensions directory");
  auto version = validate_bridge_source(*source);
  if (!version) return std::unexpected(version.error());
  const auto install_dir = *extensions / (std::string(terminal::kBridgeExtensionId) + "-" + *version);

  size_t replaced = 0;
  // Folder names carry the version, so an upgrade from 0.1.0 to 0.2.0 would otherwise leave both
  // side by side. Removing the same version too lets the copy below start from an empty folder.
  for (const auto& old : find_bridge_extension_dirs({*extensions})) {
    std::error_code ec;
    fs::remove_all(old, ec);
    if (ec)
      return std::unexpected("failed to replace existing " + product + " bridge extension at " + old.string() + ": " +
                             sys(ec));
    ++replaced;
  }
  auto obsolete = clear_obsolete_bridge_markers(*extensions);
  if (!obsolete) return std::unexpected("failed to clear stale " + product + " bridge obsolete marker: " + obsolete.error());
  if (auto copied = copy_dir_recursive(*source, install_dir); !copied)
    return std::unexpected("failed to install " + product + " bridge extension to " + install_dir.string() + ": " +
                           copied.error());
  const auto manifest = *extensions / "extensions.json";
  // Old bridge entries are dropped before the new one is added, so one remains however often the
  // edit is repeated. The record is written after the copy so that it does not name a folder that
  // is still missing.
  auto registered = update_extensions_manifest(manifest, [&](std::vector<nlohmann::json>& entries) {
    entries = remove_bridge_manifest_entries(entries);
    entries.push_back(manifest_entry(install_dir, *version));
    return true;
  });
  if (!registered)
    return std::unexpected("failed to register " + product + " bridge extension with IDE manifest: " +
                           registered.error());

  bool cli_installed = false;
  if (auto launcher = find_ide_cli(host)) {
    // A failure here is just logged, because the local copy and its manifest entry are already in
    // place.
    if (auto done = cli_install(host, *source, *launcher); done) {
      cli_installed = true;
    } else {
      MK_WARN(kTarget, "IDE bridge CLI install failed; deterministic local copy remains installed",
              log::text("host_kind", host_kind_key(host)), log::text("product_label", label),
              log::display("error", done.error()));
    }
  }

  auto status = probe_after_install(host, services);
  bool woken = false;
  // The wake uses a vscode: URI, hence the test for VS Code. It stands last in the condition so
  // that the URI is opened only for a bridge that is installed, needs no repair and does not
  // respond. A successful wake makes the earlier status outdated, so it is probed again.
  if (host == TerminalHostKind::VsCode && status.installed && !status.responding && !status.needs_repair &&
      wake_vscode(host, services.timings)) {
    status = probe_after_install(host, services);
    woken = true;
  }
  MK_INFO(kTarget, "installed IDE bridge extension by deterministic local copy",
          log::text("host_kind", host_kind_key(host)),
          log::text("product_label", label), log::display("source", *source), log::display("dest", install_dir),
          log::number("replaced", replaced), log::number("obsolete_removed", *obsolete),
          log::boolean("cli_installed", cli_installed), log::boolean("activation_woken", woken));
  // The probe has the last word: even when all the steps went through, a status of not installed
  // is returned as an error.
  if (!status.installed)
    return std::unexpected("installed " + product + " bridge files but status still reports missing");
  return status;
}

// Removes the bridge through the launcher if there is one, then cleans up by hand: folders,
// obsolete markers and manifest entries, in that order. A launcher failure is logged and the
// cleanup goes on, but an error in the cleanup itself ends the call with the later steps not done.
std::expected<IdeBridgeStatus, std::string> uninstall_ide_bridge(TerminalHostKind host, std::string_view label,
                                                                 const IdeBridgeServices& services) {
  const std::string product(label);
  bool cli_uninstalled = false;
  if (auto launcher = find_ide_cli(host)) {
    std::string error;
    auto ran = run_captured(launcher->string(), {"--uninstall-extension", std::string(terminal::kBridgeExtensionId)});
    if (!ran)
      error = "failed to run " + launcher->string() + " --uninstall-extension: " + ran.error();
    else if (ran->exit_code != 0)
      error = launcher->string() + " --uninstall-extension failed: " + child_detail(*ran);
    else
      cli_uninstalled = true;
    if (!error.empty())
      MK_WARN(kTarget, "IDE bridge CLI uninstall failed; deterministic local cleanup will continue",
              log::text("host_kind", host_kind_key(host)), log::text("product_label", label),
              log::display("error", error));
  }
  std::vector<fs::path> folders;
  // Without an extensions folder the list stays empty, the loops below do nothing and the call can
  // still succeed.
  if (auto extensions = terminal::ide_extensions_dir(host)) folders.push_back(*extensions);
  size_t removed = 0;
  for (const auto& dir : find_bridge_extension_dirs(folders)) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec)
      return std::unexpected("failed to uninstall " + product + " bridge extension at " + dir.string() + ": " + sys(ec));
    ++removed;
  }
  for (const auto& folder : folders) {
    if (auto cleared = clear_obsolete_bridge_markers(folder); !cleared)
      return std::unexpected("failed to clear stale " + product + " bridge obsolete marker: " + cleared.error());
  }
  size_t manifest_removed = 0;
  for (const auto& folder : folders) {
    const auto manifest = folder / "extensions.json";
    std::error_code ec;
    // symlink_status looks at the link itself, so a manifest that is a link to nothing is not
    // passed over as missing.
    if (!fs::exists(fs::symlink_status(manifest, ec)) || ec) continue;
    size_t removed_here = 0;
    auto unregistered = update_extensions_manifest(manifest, [&](std::vector<nlohmann::json>& entries) {
      auto kept = remove_bridge_manifest_entries(entries);
      // Assigned rather than added, because the edit may be repeated: if it drops two entries, is
      // refused and drops two again, the count is 2 and not 4.
      removed_here = entries.size() - kept.size();
      entries = std::move(kept);
      // Returning false when no bridge entry was found leaves the manifest unwritten.
      return removed_here > 0;
    });
    if (!unregistered)
      return std::unexpected("failed to unregister " + product + " bridge extension from IDE manifest: " +
                             unregistered.error());
    manifest_removed += removed_here;
  }
  MK_INFO(kTarget, "uninstalled IDE bridge extension", log::text("host_kind", host_kind_key(host)),
          log::text("product_label", label),
          log::number("removed", removed), log::number("manifest_removed", manifest_removed),
          log::boolean("cli_uninstalled", cli_uninstalled));
  // Returns what a new probe finds instead of assuming that the bridge is gone.
  return probe_ide_bridge(host, services);
}

// Any host other than Cursor gets the VS Code key, so callers must pass one of the two bridge
// editors.
std::string_view ide_bridge_setting_key(TerminalHostKind host) {
  return host == TerminalHostKind::Cursor ? "integrations.cursor_bridge_enabled" : "integrations.vscode_bridge_enabled";
}

std::expected<void, std::string> set_ide_bridge_enabled(TerminalHostKind host, bool on,
                                                        const BridgeSettingsAccess& settings) {
  // Both callbacks are checked before either is used, so a value is not stored when there is no
  // way to reload it.
  if (!settings.persist || !settings.load_and_emit) return std::unexpected("settings store unavailable");
  // Storing comes first so that the reload picks up the new value; if it fails, its error is
  // returned and nothing is reloaded or announced.
  if (auto stored = settings.persist(ide_bridge_setting_key(host), on ? "true" : "false"); !stored) return stored;
  return settings.load_and_emit();
}

}  // namespace mewlark::agents
