#pragma once
// The updater component: the release manifest over HTTPS, the version comparison, the package
// download with progress, its minisign signature check, and the installation of a verified
// package (a gzip-compressed tar archive of the install tree, unpacked beside the current tree
// and swapped in with one atomic rename).
//
// Manifest (`latest.json`):
//   {"version": "5.2.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../mewlark-5.2.0.tar.gz",
//                                   "signature": "<the .minisig file as base64>"}}}

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/app/updates/minisign.h"

namespace mewlark::updates {

inline constexpr std::string_view kUpdaterTarget = "linux-x86_64";
inline constexpr uint64_t kMaxManifestBytes = 1 << 20;
inline constexpr uint64_t kMaxPackageBytes = uint64_t{1} << 30;
// The file that marks a folder as an install tree the updater may replace: the tree's root, which
// holds bin/ with the programs and share/ with their files. A program installed among other
// software (say in /usr/bin) has none, and its folder is never swapped out.
inline constexpr std::string_view kInstallMarker = ".mewlark-install-tree";

// The list of every file an install of Mewlark put into its tree, one path a line relative to the
// tree ('#' lines are comments), written beside the marker by `cmake --install` (and so by the
// package) and by the updater for the tree it unpacks. The marker and the list itself are not in
// it. A line ending in "/" names a folder the install made that holds nothing listed (an empty
// one); a folder on the way to a listed path needs no line. Lists written before such lines
// existed name files only and read the same as ever.
inline constexpr std::string_view kInstallManifest = ".mewlark-install-manifest";

// The install tree of a program: the folder above its bin/ folder (the folder of the program
// itself when that is not named bin).
std::filesystem::path install_tree_of(const std::filesystem::path& program);
// Why the updater must not replace `tree` as a whole, or nothing when it may: the marker and the
// list of installed files must be there, and the tree may hold nothing but the files and folders on
// that list and the folders that lead to them (a link is not followed), so that a prefix shared
// with other software, or a file or folder the user put into the tree, is never swapped out or
// deleted.
std::optional<std::string> install_tree_refusal(const std::filesystem::path& tree);
// Writes the list of installed files of `tree` (paths relative to it), with the folders it made
// that the files do not account for. Error: the system's text.
std::expected<void, std::string> write_install_manifest(const std::filesystem::path& tree,
                                                        const std::vector<std::string>& files,
                                                        const std::vector<std::string>& folders = {});

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // https addresses ending in /latest.json, tried in order
  std::string public_key;              // minisign public key (base64 of the key file)
  std::string current_version;
  std::filesystem::path install_dir;   // the install tree's root (bin/, share/, the marker)
  std::string target{kUpdaterTarget};  // the manifest's platform entry
  // A certificate file trusted besides the system's (a site with a certificate of its own, such as
  // a loopback one); the application sets none. The package's signature is checked either way.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
  // Without progress for this long, a package download is abandoned.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
};

// major.minor.patch with an optional pre-release ("-beta.1") and build ("+abc"); a leading "v"
// is accepted.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  // Semantic-version precedence (the build part plays no role).
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};
std::optional<Version> parse_version(std::string_view text);

struct UpdateRelease {
  std::string version;  // as the manifest writes it
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
};

// The manifest's release for the target. Error: what is wrong with the document.
std::expected<UpdateRelease, std::string> parse_manifest(std::string_view text, std::string_view target);

// Unpacks the archive beside `install_dir`, writes the list of the files it unpacked into the new
// tree, swaps it in and removes the old tree's listed files (anything else in it stays, beside the
// install folder). Members with an absolute name or a ".." step are refused before anything is
// unpacked, a tree without the install marker is not swapped in, and the installed tree is checked
// again (install_tree_refusal) just before the swap.
std::expected<void, std::string> install_package(const std::filesystem::path& archive,
                                                 const std::filesystem::path& install_dir);

// The settings of the running installation: the application context's endpoints and key, the
// running version, and the install tree of the running program.
UpdaterConfig installed_updater_config(std::vector<std::string> endpoints, std::string public_key,
                                       std::string_view current_version);

class Updater {
 public:
  // Error when the settings cannot be used (no endpoint, an endpoint that is not https, a key
  // that does not parse, an unknown running version, an install tree it must not replace).
  static std::expected<Updater, std::string> build(UpdaterConfig config);

  // The newest release when it is newer than the running version; nullopt when it is not.
  std::expected<std::optional<UpdateRelease>, std::string> check() const;

  // Called once per received piece with its length and the announced total (nullopt when the
  // response had none or an unreadable one).
  using ChunkCallback = std::function<void(size_t length, std::optional<uint64_t> total)>;
  using FinishCallback = std::function<void()>;
  // Downloads the package, calls `on_finish` after the last piece, verifies the signature and
  // installs it. Nothing is installed unless the signature verifies.
  std::expected<void, std::string> download_and_install(const UpdateRelease& release, ChunkCallback on_chunk,
                                                        FinishCallback on_finish) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignPublicKey key) : config_(std::move(config)), key_(key) {}
  UpdaterConfig config_;
  MinisignPublicKey key_;
};

}  // namespace mewlark::updates
