#include "mewlark/app/updates/updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mewlark/base/fs.h"
#include "mewlark/platform/child_process.h"
#include "mewlark/platform/process_table.h"
#include "mewlark/base/json.h"
#include "mewlark/base/lines.h"
#include "mewlark/base/text.h"
#include "net/https_client.h"

namespace mewlark::updates {
namespace {

constexpr auto kTarLimit = std::chrono::minutes(10);

bool is_https(std::string_view url) { return starts_with_ci_ascii(url, "https://"); }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> read_number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0') || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One GET with its pieces handed to `sink`; the response status is checked before the first
// piece is handed on.
struct Request {
  std::string url;
  std::string accept;
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{};
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> stall_timeout;
  uint64_t max_bytes = 0;
  // Returns an error text to abandon the transfer.
  std::function<std::optional<std::string>(std::string_view piece, std::optional<uint64_t> total)> sink;
};

std::expected<void, std::string> perform(const Request& request) {
  uint64_t received = 0;
  net::HttpsGet get;
  get.url = request.url;
  get.user_agent = "mewlark-updater";
  get.headers = {fmt::format("Accept: {}", request.accept)};
  if (request.ca_file) get.ca_file = request.ca_file->string();
  // The update site is reached over HTTPS only, redirects included.
  get.follow_redirects = true;
  get.connect_timeout = request.connect_timeout;
  get.total_timeout = request.total_timeout;
  get.stall_timeout = request.stall_timeout;
  get.on_piece = [&](long status, std::string_view piece, std::optional<uint64_t> total) -> std::optional<std::string> {
    if (status < 200 || status > 299) return fmt::format("the server answered with status code {}", status);
    if ((total && *total > request.max_bytes) || received + piece.size() > request.max_bytes)
      return fmt::format("the response is larger than {} bytes", request.max_bytes);
    received += piece.size();
    return request.sink(piece, total);
  };
  auto answer = net::https_get(get);
  if (!answer) {
    if (answer.error().kind == net::HttpsStartError::Kind::Library) return std::unexpected(answer.error().text);
    return std::unexpected(std::string("the HTTP client could not start"));
  }
  if (answer->failure) return std::unexpected(*answer->failure);
  // A response without a body never reaches the piece handler.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(fmt::format("the server answered with status code {}", answer->status));
  return {};
}

bool unsafe_member(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/') return true;
  while (!name.empty()) {
    size_t end = name.find('/');
    if (name.substr(0, end) == "..") return true;
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return false;
}

// Runs tar; its standard output when asked. Error: why it failed, for the user.
std::expected<std::string, std::string> run_tar(std::vector<std::string> args, bool capture) {
  platform::ChildSpec spec{.program = "tar", .args = std::move(args), .set_env = {}, .capture_stdout = capture};
  auto run = platform::child_process().run(spec, {.time_limit = kTarLimit});
  if (!run) {
    if (run.error().kind == platform::ChildError::Kind::TimedOut)
      return std::unexpected(std::string("unpacking the update package took too long"));
    return std::unexpected(fmt::format("unpacking the update package failed: {}", run.error().message));
  }
  if (run->exit_code != 0)
    return std::unexpected(fmt::format("unpacking the update package failed (tar exit code {})", run->exit_code));
  return std::move(run->stdout_bytes);
}

// The path a manifest line or an archive member names inside the tree, without "./" steps or a
// final "/"; nothing for the tree itself or a name that would leave it.
std::optional<std::string> tree_relative(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name == "." || unsafe_member(name)) return std::nullopt;
  return std::string(name);
}

bool is_tree_bookkeeping(std::string_view relative) {
  return relative == kInstallMarker || relative == kInstallManifest;
}

// What the list of installed files of a tree names: the files, and the folders: those it lists
// itself and every folder that leads to a listed file or folder.
struct InstalledFiles {
  std::set<std::string> files;
  std::set<std::string> folders;
};

void add_folder_and_parents(std::set<std::string>& folders, std::filesystem::path folder) {
  for (; !folder.empty(); folder = folder.parent_path()) folders.insert(folder.generic_string());
}

std::expected<InstalledFiles, std::string> read_install_manifest(const std::filesystem::path& tree) {
  auto text = read_regular_file(tree / kInstallManifest, kMaxManifestBytes);
  if (!text) return std::unexpected(text.error());
  InstalledFiles listed;
  size_t number = 0;
  for (std::string_view line : lines_of(*text, LineEnds::TrailingCr)) {
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    // A line ending in "/" names a folder (lists written before folders were listed have none).
    const bool folder = line.ends_with('/');
    auto relative = tree_relative(line);
    if (!relative) return std::unexpected(fmt::format("line {} names no file inside the tree", number));
    add_folder_and_parents(listed.folders, std::filesystem::path(*relative).parent_path());
    if (folder) listed.folders.insert(std::move(*relative));
    else listed.files.insert(std::move(*relative));
  }
  return listed;
}

// What an unpacked tree holds, as its list of installed files names it: the files (anything but a
// folder; links are not followed) and the folders, the tree's own bookkeeping left out. A name the
// list cannot carry on one line is refused.
struct UnpackedTree {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

std::expected<UnpackedTree, std::string> unpacked_tree(const std::filesystem::path& tree) {
  UnpackedTree unpacked;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_error;
    const bool folder = it->is_directory(status_error) && !it->is_symlink(status_error);
    std::string relative = it->path().lexically_relative(tree).generic_string();
    if (is_tree_bookkeeping(relative)) continue;
    if (relative.find_first_of("\n\r") != std::string::npos)
      return std::unexpected(fmt::format("the update package holds a name that cannot be listed: {}",
                                         to_valid_utf8(relative)));
    (folder ? unpacked.folders : unpacked.files).push_back(std::move(relative));
  }
  if (ec) return std::unexpected(fmt::format("reading the unpacked update failed: {}", os_error_text(ec.value())));
  return unpacked;
}

// Removes from `old_tree` (a tree just swapped out) the files its list names and then the folders
// that are left empty; anything else stays where it is.
void remove_listed_files(const std::filesystem::path& old_tree) {
  auto listed = read_install_manifest(old_tree);
  if (!listed) return;
  for (const std::string& file : listed->files) ::unlink((old_tree / file).c_str());
  for (std::string_view bookkeeping : {kInstallMarker, kInstallManifest})
    ::unlink((old_tree / bookkeeping).c_str());
  // Deepest first: a folder's path sorts before the paths inside it.
  for (auto folder = listed->folders.rbegin(); folder != listed->folders.rend(); ++folder)
    ::rmdir((old_tree / *folder).c_str());
  ::rmdir(old_tree.c_str());
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  if (pre.empty() || other.pre.empty()) return pre.empty() <=> other.pre.empty();
  for (size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
    const bool a_num = all_digits(pre[i]), b_num = all_digits(other.pre[i]);
    if (a_num && b_num) {
      if (auto c = pre[i].size() <=> other.pre[i].size(); c != 0) return c;
      if (auto c = pre[i].compare(other.pre[i]) <=> 0; c != 0) return c;
    } else if (a_num != b_num) {
      return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pre[i].compare(other.pre[i]) <=> 0; c != 0) {
      return c;
    }
  }
  return pre.size() <=> other.pre.size();
}

std::optional<Version> parse_version(std::string_view text) {
  text = trim_ws(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version version;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view rest = text.substr(dash + 1);
    while (true) {
      size_t dot = rest.find('.');
      std::string_view part = rest.substr(0, dot);
      if (part.empty()) return std::nullopt;
      for (char c : part)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return std::nullopt;
      version.pre.emplace_back(part);
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = read_number(core.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return version;
}

std::expected<UpdateRelease, std::string> parse_manifest(std::string_view text, std::string_view target) {
  auto document = parse_json(text);
  if (!document || !document->is_object()) return std::unexpected(std::string("the release manifest is not a JSON object"));
  const std::string* version = json_text(*document, "version");
  if (!version || !parse_version(*version))
    return std::unexpected(std::string("the release manifest has no valid version"));
  const Json* platforms = json_object_member(*document, "platforms");
  const Json* entry = platforms ? json_object_member(*platforms, target) : nullptr;
  const std::string* url = entry ? json_text(*entry, "url") : nullptr;
  const std::string* signature = entry ? json_text(*entry, "signature") : nullptr;
  if (!url || !signature) return std::unexpected(fmt::format("the release manifest has no package for {}", target));
  UpdateRelease release{*version, *url, *signature, std::nullopt};
  if (const std::string* notes = json_text(*document, "notes")) release.notes = *notes;
  return release;
}

std::expected<void, std::string> install_package(const std::filesystem::path& archive,
                                                 const std::filesystem::path& install_dir) {
  auto listing = run_tar({"-tzf", archive.string()}, true);
  if (!listing) return std::unexpected(listing.error());
  // The listing only screens the package before anything is unpacked: tar quotes the names it
  // prints (backslashes doubled, and outside a UTF-8 locale other bytes as octal escapes), which
  // leaves ".." and "/" as they are but is not the name on disk. What the tree holds is read from
  // the unpacked tree itself.
  size_t members = 0;
  for (std::string_view name : lines_of(*listing)) {
    if (unsafe_member(name))
      return std::unexpected(fmt::format("the update package holds a path outside its tree: {}", to_valid_utf8(name)));
    if (tree_relative(name)) ++members;
  }
  if (members == 0) return std::unexpected(std::string("the update package is empty"));

  const std::filesystem::path parent = install_dir.parent_path();
  std::string staging_template = (parent / ("." + install_dir.filename().string() + ".incoming-XXXXXX")).string();
  if (!::mkdtemp(staging_template.data())) return std::unexpected(os_error_text(errno));
  const std::filesystem::path staging = staging_template;
  auto discard = [&staging] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  };
  auto unpacked = run_tar({"-xzf", archive.string(), "-C", staging.string(), "--no-same-owner"}, false);
  if (!unpacked) {
    discard();
    return std::unexpected(unpacked.error());
  }
  std::error_code marker_error;
  if (!std::filesystem::is_regular_file(staging / kInstallMarker, marker_error)) {
    discard();
    return std::unexpected(std::string("the update package is not an install tree of this application"));
  }
  // The new tree lists exactly what was unpacked into it, its empty folders included, so that the
  // next update can prove everything in it is ours.
  auto contents = unpacked_tree(staging);
  if (!contents) {
    discard();
    return std::unexpected(contents.error());
  }
  if (auto listed = write_install_manifest(staging, contents->files, contents->folders); !listed) {
    discard();
    return std::unexpected(fmt::format("writing the list of installed files failed: {}", listed.error()));
  }
  struct stat current {};
  const bool replacing = ::stat(install_dir.c_str(), &current) == 0;
  ::chmod(staging.c_str(), replacing ? (current.st_mode & 07777) : 0755);
  if (replacing) {
    // Checked again just before the swap: nothing but our listed files may have come in since.
    if (auto refusal = install_tree_refusal(install_dir)) {
      discard();
      return std::unexpected(*refusal);
    }
    // One atomic exchange: the install folder holds either the old tree or the new one.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
      int err = errno;
      discard();
      return std::unexpected(fmt::format("replacing the installed files failed: {}", os_error_text(err)));
    }
    // The staging name now holds the previous tree: only its listed files go.
    remove_listed_files(staging);
    return {};
  }
  if (::rename(staging.c_str(), install_dir.c_str()) != 0) {
    int err = errno;
    discard();
    return std::unexpected(fmt::format("replacing the installed files failed: {}", os_error_text(err)));
  }
  return {};
}

std::filesystem::path install_tree_of(const std::filesystem::path& program) {
  const std::filesystem::path folder = program.parent_path();
  return folder.filename() == "bin" ? folder.parent_path() : folder;
}

std::optional<std::string> install_tree_refusal(const std::filesystem::path& tree) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(tree / kInstallMarker, ec))
    return fmt::format("{} is not an install tree the updater manages", tree.string());
  auto listed = read_install_manifest(tree);
  if (!listed) {
    return fmt::format("{} has no readable list of the files Mewlark installed into it ({}: {}); the updater does "
                       "not replace it",
                       tree.string(), kInstallManifest, listed.error());
  }
  // Everything in the tree is replaced, so everything in it must be ours: a listed file or folder,
  // or a folder on the way to one. Links are looked at, not followed.
  for (std::filesystem::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(tree).generic_string();
    std::error_code status_error;
    const bool folder = it->is_directory(status_error) && !it->is_symlink(status_error);
    const bool ours = folder ? listed->folders.contains(relative)
                             : listed->files.contains(relative) || is_tree_bookkeeping(relative);
    if (!ours) {
      return fmt::format("{} holds files of other software ({}); the updater does not replace it", tree.string(),
                         to_valid_utf8(it->path().string()));
    }
  }
  if (ec) {
    return fmt::format("{} cannot be read whole ({}); the updater does not replace it", tree.string(),
                       os_error_text(ec.value()));
  }
  return std::nullopt;
}

std::expected<void, std::string> write_install_manifest(const std::filesystem::path& tree,
                                                        const std::vector<std::string>& files,
                                                        const std::vector<std::string>& folders) {
  std::vector<std::string> sorted = files;
  // A folder on the way to anything listed is known from that; only the others get a line.
  std::set<std::string> implied;
  for (const std::string& file : files) add_folder_and_parents(implied, std::filesystem::path(file).parent_path());
  for (const std::string& folder : folders) add_folder_and_parents(implied, std::filesystem::path(folder).parent_path());
  for (const std::string& folder : folders)
    if (!implied.contains(folder)) sorted.push_back(folder + "/");
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string text =
      "# Every file Mewlark installed into this tree, one a line. Mewlark's updater replaces the tree only\n"
      "# while it holds nothing else.\n";
  // A name that begins like a comment line is written with "./" before it (read back the same).
  for (const std::string& file : sorted) text += (file.starts_with('#') ? "./" + file : file) + "\n";
  return write_file_atomic(tree / kInstallManifest, text);
}

UpdaterConfig installed_updater_config(std::vector<std::string> endpoints, std::string public_key,
                                       std::string_view current_version) {
  UpdaterConfig config;
  config.endpoints = std::move(endpoints);
  config.public_key = std::move(public_key);
  config.current_version = std::string(current_version);
  if (auto program = platform::process_table().own_executable_path()) config.install_dir = install_tree_of(*program);
  return config;
}

std::expected<Updater, std::string> Updater::build(UpdaterConfig config) {
  if (config.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  for (const auto& endpoint : config.endpoints)
    if (!is_https(endpoint)) return std::unexpected(fmt::format("update endpoint is not https: {}", endpoint));
  if (!parse_version(config.current_version))
    return std::unexpected(fmt::format("invalid running version: {}", config.current_version));
  if (config.install_dir.empty() || !config.install_dir.has_parent_path())
    return std::unexpected(std::string("the install folder is unknown"));
  if (auto refusal = install_tree_refusal(config.install_dir)) return std::unexpected(*refusal);
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  return Updater(std::move(config), *key);
}

std::expected<std::optional<UpdateRelease>, std::string> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : config_.endpoints) {
    std::string body;
    Request request{endpoint, "application/json", config_.ca_file, config_.connect_timeout, config_.manifest_timeout,
                    std::nullopt, kMaxManifestBytes,
                    [&body](std::string_view piece, std::optional<uint64_t>) -> std::optional<std::string> {
                      body.append(piece);
                      return std::nullopt;
                    }};
    if (auto fetched = perform(request); !fetched) {
      last_error = fmt::format("could not fetch {}: {}", endpoint, fetched.error());
      continue;
    }
    auto release = parse_manifest(body, config_.target);
    if (!release) {
      last_error = release.error();
      continue;
    }
    if (*parse_version(release->version) <= *parse_version(config_.current_version)) return std::nullopt;
    return std::optional<UpdateRelease>(std::move(*release));
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> Updater::download_and_install(const UpdateRelease& release, ChunkCallback on_chunk,
                                                               FinishCallback on_finish) const {
  if (!is_https(release.url)) return std::unexpected(fmt::format("the package address is not https: {}", release.url));
  auto signature = parse_minisign_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());

  const std::filesystem::path parent = config_.install_dir.parent_path();
  std::string download_template = (parent / ("." + config_.install_dir.filename().string() + ".download-XXXXXX")).string();
  Fd file{::mkstemp(download_template.data())};
  if (file.fd < 0) return std::unexpected(os_error_text(errno));
  const std::filesystem::path download = download_template;
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{download};

  Request request{release.url, "application/octet-stream", config_.ca_file, config_.connect_timeout, std::nullopt,
                  config_.stall_timeout, kMaxPackageBytes,
                  [&](std::string_view piece, std::optional<uint64_t> total) -> std::optional<std::string> {
                    size_t written = 0;
                    while (written < piece.size()) {
                      ssize_t n = ::write(file.fd, piece.data() + written, piece.size() - written);
                      if (n < 0 && errno == EINTR) continue;
                      if (n < 0) return os_error_text(errno);
                      written += static_cast<size_t>(n);
                    }
                    on_chunk(piece.size(), total);
                    return std::nullopt;
                  }};
  if (auto fetched = perform(request); !fetched) return std::unexpected(fmt::format("download failed: {}", fetched.error()));
  if (::fsync(file.fd) != 0) return std::unexpected(os_error_text(errno));
  on_finish();

  if (auto verified = verify_minisign_file(key_, *signature, download); !verified) return verified;
  return install_package(download, config_.install_dir);
}

}  // namespace mewlark::updates
