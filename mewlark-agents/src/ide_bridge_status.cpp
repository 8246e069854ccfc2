// The IDE bridge extension's status: where its sources are, whether it is installed in an editor,
// and whether it answers a probe through the bridge's request and result documents.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "mewlark/agents/hook_documents.h"
#include "mewlark/agents/ide_bridge.h"
#include "mewlark/base/clock.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/json.h"
#include "mewlark/base/log.h"
#include "mewlark/base/own_file.h"
#include "mewlark/base/record_keys.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/terminal/ide_bridge.h"

namespace mewlark::agents {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "mewlark_app_lib";
using terminal::Pid;

// Uses the non-throwing overload, so a missing or unreachable path is simply false. Symbolic links
// are followed: a link to a regular file passes.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A folder counts as the extension's sources only when both files are there. The result is the
// canonical path, or the candidate as given when it cannot be resolved.
std::optional<fs::path> qualify(const fs::path& candidate) {
  if (!is_regular(candidate / "package.json") || !is_regular(candidate / "extension.js")) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(candidate, ec);
  return ec ? candidate : canonical;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The status probe: its own request, a wait for the answer with the probe's nonce.
std::expected<bool, std::string> run_status_probe(TerminalHostKind host, const IdeBridgeTimings& timings) {
  // The nonce names the request and result files and is compared with the answer at the end.
  // Process 4120 at clock value 1500 gives "status-4120-1500", so probes from different processes
  // do not share files.
  const std::string nonce = "status-" + std::to_string(platform::process_table().own_pid()) + "-" +
                            std::to_string(now_unix_ms());
  const auto base = terminal::ide_bridge_dir(host);
  const auto requests = base / "requests";
  const auto results = base / "results";
  // An existing directory is no error for create_directories, so repeated probes pass through here
  // unchanged.
  for (const auto& dir : {requests, results}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("failed to create " + dir.string() + ": " + os_error_text(ec.value()));
  }
  const auto result = results / (nonce + ".json");
  // The body is written under a .tmp name in the same directory as the request, so the rename
  // below stays on one file system and the .json name appears only with its whole content.
  const auto tmp = requests / (nonce + ".tmp");
  const auto request = requests / (nonce + ".json");
  const Pid probe_pid = 999999999;
  auto body = terminal::bridge_request_json(host, nonce, std::span<const Pid>(&probe_pid, 1), result, now_unix_ms());
  {
    FILE* file = std::fopen(tmp.c_str(), "wb");
    bool ok = file && std::fwrite(body.data(), 1, body.size(), file) == body.size();
    // errno is saved before fclose, which may overwrite it. fclose is checked as well because
    // buffered bytes may reach the disk only then, and its error is taken only if the write itself
    // had succeeded.
    int err = errno;
    if (file && std::fclose(file) != 0 && ok) ok = false, err = errno;
    if (!ok) return std::unexpected("failed to write " + tmp.string() + ": " + os_error_text(err));
  }
  if (std::rename(tmp.c_str(), request.c_str()) != 0) {
    int err = errno;
    remove_quietly(tmp);
    return std::unexpected("failed to publish IDE bridge probe " + request.string() + ": " + os_error_text(err));
  }
  // The steady clock keeps the wait the same length when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.probe_deadline_ms);
  while (true) {
    // Silence is an answer, not an error: the function returns false after removing its files,
    // while the unexpected results are kept for file and JSON failures.
    if (std::chrono::steady_clock::now() > deadline) {
      remove_quietly(request);
      remove_quietly(tmp);
      remove_quietly(result);
      return false;
    }
    // Two levels to check: the outer one holds a read error, the inner one is empty while there is
    // no result yet.
    auto bytes = read_own_file(result, terminal::kMaxBridgeResultBytes, kTarget);
    if (!bytes) {
      remove_quietly(request);
      return std::unexpected("failed to read IDE bridge probe result " + result.string() + ": " + bytes.error());
    }
    if (!*bytes) {  // not written yet
      pause_ms(timings.probe_poll_ms);
      continue;
    }
    auto parsed = parse_json(**bytes);
    if (!parsed)
      return std::unexpected("failed to parse IDE bridge probe result " + result.string() + ": invalid JSON");
    remove_quietly(result);
    // The text points into the parsed document, which must outlive the comparison. A non-object, a
    // missing nonce or another probe's nonce gives false.
    const std::string* answered = parsed->is_object() ? json_text(*parsed, "nonce") : nullptr;
    return answered && *answered == nonce;
  }
}

// Whole-file equality of package.json and extension.js in both folders (regular files only, so
// that nothing put in the editor's extension folder can hold the status check).
bool same_sources(const fs::path& installed, const fs::path& source) {
  for (const char* name : {"package.json", "extension.js"}) {
    // A file that cannot be read on either side counts as different, so a damaged install is
    // reported as out of date rather than as an error.
    auto a = read_regular_file(installed / name, kMaxConfigBytes);
    if (!a) return false;
    auto b = read_regular_file(source / name, kMaxConfigBytes);
    if (!b || *a != *b) return false;
  }
  return true;
}

}  // namespace

std::string ide_bridge_status_json(const IdeBridgeStatus& s) {
  namespace key = record_keys::ide_bridge_status;
  nlohmann::ordered_json doc;
  doc[key::installed] = s.installed;
  doc[key::registered] = s.registered;
  doc[key::responding] = s.responding;
  doc[key::upToDate] = s.up_to_date;
  doc[key::needsRepair] = s.needs_repair;
  doc[key::needsReload] = s.needs_reload;
  doc[key::sourceAvailable] = s.source_available;
  // An absent path is written as null, so the key is present in every status document.
  doc[key::installPath] = s.install_path ? nlohmann::ordered_json(*s.install_path) : nlohmann::ordered_json(nullptr);
  doc[key::sourcePath] = s.source_path ? nlohmann::ordered_json(*s.source_path) : nlohmann::ordered_json(nullptr);
  // Paths may hold bytes that are not valid UTF-8. The default handler would throw on them; this
  // one puts replacement characters in their place.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<fs::path> bridge_source_dir() {
  // Only beside the program and in its install tree, not in every parent folder.
  auto exe = platform::process_table().own_executable_path();
  if (!exe) return std::nullopt;
  const fs::path dir = fs::path(*exe).parent_path();
  for (const auto& candidate :
       {dir / "mewlark-vscode-bridge", dir.parent_path() / "share" / "mewlark" / "mewlark-vscode-bridge"}) {
    // The first match wins: for /opt/x/bin/app, the folder in /opt/x/bin is tried before the one
    // under /opt/x/share/mewlark.
    if (auto found = qualify(candidate)) return found;
  }
  return std::nullopt;
}

bool is_bridge_extension_name(std::string_view name) {
  constexpr std::string_view kId = terminal::kBridgeExtensionId;
  if (name == kId) return true;
  // The dash must follow the id directly: with an id "a.b", "a.b-1.0" matches and "a.bc" does not.
  // The size test comes first because it guards the index.
  return name.size() > kId.size() && name.starts_with(kId) && name[kId.size()] == '-';
}

std::vector<fs::path> find_bridge_extension_dirs(const std::vector<fs::path>& folders) {
  std::vector<fs::path> found;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that is missing or cannot be opened is skipped, and the others are still searched.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // The link itself is examined, not its target, so a symbolic link to a directory is not
      // counted as an installation.
      auto status = it->symlink_status(type_ec);
      if (type_ec || !fs::is_directory(status)) continue;
      if (is_bridge_extension_name(it->path().filename().string())) found.push_back(it->path());
    }
  }
  // The order matters to probe_ide_bridge, which takes the last entry as the installation to
  // compare and report.
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return found;
}

// An entry matches by its exact identifier or, failing that, by its folder name, where a suffix
// after a dash is accepted.
bool is_bridge_manifest_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  if (const Json* identifier = json_object_member(entry, "identifier")) {
    const std::string* id = json_text(*identifier, "id");
    if (id && *id == terminal::kBridgeExtensionId) return true;
  }
  const std::string* relative = json_text(entry, "relativeLocation");
  return relative && is_bridge_extension_name(*relative);
}

std::expected<std::vector<nlohmann::json>, std::string> read_extensions_manifest(const fs::path& path,
                                                                                 FileContent* as_read) {
  if (as_read) as_read->reset();
  std::error_code ec;
  // No manifest means no entries, not a failure. A dangling link does exist by this test and goes
  // on to the read.
  if (!fs::exists(fs::symlink_status(path, ec)) || ec) return std::vector<nlohmann::json>{};
  auto bytes = read_regular_file(path, kMaxConfigBytes);
  if (!bytes) return std::unexpected("failed to read " + path.string() + ": " + bytes.error());
  // Stored before parsing, so the caller has the exact bytes even when the content turns out not
  // to be a JSON array.
  if (as_read) *as_read = *bytes;
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::unexpected("failed to parse " + path.string() + ": invalid JSON");
  if (!parsed->is_array()) return std::unexpected("failed to parse " + path.string() + ": expected a JSON array");
  return std::vector<nlohmann::json>(parsed->begin(), parsed->end());
}

IdeBridgeStatus probe_ide_bridge(TerminalHostKind host, const IdeBridgeServices& services) {
  IdeBridgeStatus status;
  const auto extensions = terminal::ide_extensions_dir(host);
  std::vector<fs::path> folders;
  if (extensions) folders.push_back(*extensions);
  const auto installed = find_bridge_extension_dirs(folders);
  status.installed = !installed.empty();
  const auto source = services.source_dir();
  status.source_available = source.has_value();
  if (extensions) {
    // An unreadable or malformed manifest is not reported here; registered just keeps its initial
    // value.
    if (auto entries = read_extensions_manifest(*extensions / "extensions.json"))
      status.registered = std::any_of(entries->begin(), entries->end(), is_bridge_manifest_entry);
  }
  // Without sources there is nothing to compare with, so the installation passes as up to date.
  if (status.installed) status.up_to_date = source ? same_sources(installed.back(), *source) : true;
  bool probed = false;
  // The probe can block until its deadline, so it runs only when the files and the registration
  // are already in order.
  if (status.installed && status.registered && status.up_to_date) {
    probed = true;
    auto answer = run_status_probe(host, services.timings);
    if (!answer) {
      MK_DEBUG(kTarget, "IDE bridge status probe failed", log::text("host_kind", host_kind_key(host)),
               log::display("error", answer.error()));
    }
    status.responding = answer.value_or(false);
  }
  // Repair and reload exclude each other: an installed but unregistered extension needs repair and
  // is not probed, while one that is in order but silent needs a reload.
  status.needs_repair = status.installed && !(status.registered && status.up_to_date);
  status.needs_reload = probed && !status.responding;
  if (status.installed) status.install_path = installed.back().string();
  if (source) status.source_path = source->string();
  return status;
}

// Repeats the whole probe only while silence is the sole problem; a missing or broken installation
// ends the loop at once. With probe_retries at 3 there are at most four probes and three pauses,
// each probe possibly waiting out its own deadline.
IdeBridgeStatus probe_after_install(TerminalHostKind host, const IdeBridgeServices& services) {
  auto status = probe_ide_bridge(host, services);
  for (int i = 0; i < services.timings.probe_retries; ++i) {
    if (!(status.installed && !status.responding && !status.needs_repair)) break;
    pause_ms(services.timings.probe_retry_sleep_ms);
    status = probe_ide_bridge(host, services);
  }
  return status;
}

}  // namespace mewlark::agents
