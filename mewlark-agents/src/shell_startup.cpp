// The marked PATH line in the shells' start-up files: its text for each shell, which files get it,
// and the edits that put it in or take it out, all files together.
#include "mewlark/agents/shell_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "mewlark/agents/hook_documents.h"
#include "mewlark/agents/path_search.h"
#include "mewlark/base/env.h"
#include "mewlark/base/fs.h"
#include "mewlark/base/ids.h"
#include "mewlark/base/lines.h"
#include "mewlark/base/log.h"
#include "mewlark/base/paths.h"
#include "mewlark/base/text.h"

namespace fs = std::filesystem;

namespace mewlark::agents {

std::string profile_path_line(const fs::path& dir) {
  // Appends the folder once per shell, whatever number of times the profile is read, and
  // never adds an empty entry (which would mean the current folder).
  const std::string quoted = quote_posix(dir.string());
  return fmt::format("case \":$PATH:\" in *:{0}:*) ;; *) PATH=\"${{PATH:+$PATH:}}\"{0}; export PATH ;; esac  {1}",
                     quoted, kProfileMarker);
}

std::string fish_path_line(const fs::path& dir) {
  // fish's single quotes take \\ and \' as escapes and nothing else.
  std::string quoted = "'";
  for (char c : dir.string()) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  quoted += "'";
  return fmt::format("if not contains -- {0} $PATH; set -gx PATH $PATH {0}; end  {1}", quoted, kProfileMarker);
}

namespace {

// The text with our one marked line as `wanted` (the first marked line replaced, later ones
// dropped, or `wanted` appended), or without any marked line when `wanted` is none; every other
// byte stays as it was.
std::string with_marked_line(std::string_view text, std::optional<std::string_view> wanted) {
  std::string out;
  bool placed = false;
  for (std::string_view line : lines_of(text)) {
    if (!contains_text(line, kProfileMarker)) {
      // The line with its "\n", when it has one (only the last line may lack it).
      const bool has_lf = line.data() + line.size() < text.data() + text.size();
      out.append(line.data(), line.size() + (has_lf ? 1 : 0));
    } else if (!placed && wanted) {
      out.append(*wanted).append("\n");
      placed = true;
    }
  }
  if (!placed && wanted) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.append(*wanted).append("\n");
  }
  return out;
}

// One start-up file to change: its text before (none when it does not exist) and after (none to
// remove it).
struct FileEdit {
  fs::path target;  // the file itself: a link's target, so that the link stays
  std::optional<std::string> before;
  std::optional<std::string> after;
};

fs::path edit_target(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(file, ec)) return file;
  const fs::path resolved = fs::weakly_canonical(file, ec);
  return ec ? file : resolved;
}

// A start-up file as an edit finds it: its text (none when it does not exist), and why it may not
// be rewritten, when it may not: the user made it read-only, or it is another user's. Whether that
// matters depends on the text: a file that needs no change is not touched at all.
struct StartupText {
  std::optional<std::string> text;
  std::optional<std::string> locked;
};

std::expected<StartupText, std::string> read_for_edit(const fs::path& shown, const fs::path& target) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return StartupText{};
    return std::unexpected(fmt::format("{}: {}", shown.string(), os_error_text(errno)));
  }
  StartupText found;
  if (S_ISREG(st.st_mode) && st.st_uid != ::geteuid())
    found.locked = fmt::format("{} belongs to another user; it was left as it is", shown.string());
  else if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
    found.locked = fmt::format("{} is read-only; it was left as it is", shown.string());
  auto read = read_config_file(target);
  if (!read) return std::unexpected(read.error().detail);
  found.text = std::move(*read);
  return found;
}

// Every edit or none. Each new text is written whole to a temporary file beside its target
// first; only when all are written are they renamed over their targets, and when a rename fails,
// the targets already replaced get their old text back (a file that was not there goes again).
std::expected<void, std::string> apply_all_or_none(const std::vector<FileEdit>& edits) {
  std::vector<std::optional<fs::path>> temps(edits.size());
  auto drop_temps = [&temps](size_t from) {
    for (size_t i = from; i < temps.size(); ++i)
      if (temps[i]) ::unlink(temps[i]->c_str());
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    const FileEdit& edit = edits[i];
    if (!edit.after) continue;
    std::error_code ec;
    fs::create_directories(edit.target.parent_path(), ec);
    struct stat st{};
    const mode_t mode = ::stat(edit.target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    fs::path temp = edit.target;
    temp += ".tmp-" + new_nonce();
    const int fd = ec ? -1 : ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool written = fd >= 0;
    for (size_t done = 0; written && done < edit.after->size();) {
      const ssize_t n = ::write(fd, edit.after->data() + done, edit.after->size() - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) done += static_cast<size_t>(n);
    }
    written = written && ::fsync(fd) == 0;
    const int error = ec ? ec.value() : errno;
    if (fd >= 0) ::close(fd);
    if (fd >= 0) temps[i] = temp;
    if (!written) {
      drop_temps(0);
      return std::unexpected(fmt::format("{}: {}; no file was changed", edit.target.string(), os_error_text(error)));
    }
  }
  for (size_t i = 0; i < edits.size(); ++i) {
    const FileEdit& edit = edits[i];
    const bool done = temps[i] ? ::rename(temps[i]->c_str(), edit.target.c_str()) == 0
                               : (::unlink(edit.target.c_str()) == 0 || errno == ENOENT);
    if (done) continue;
    const std::string error = os_error_text(errno);
    drop_temps(i);
    std::string unrestored;
    for (size_t j = 0; j < i; ++j) {
      const FileEdit& back = edits[j];
      const bool restored = back.before ? write_file_atomic(back.target, *back.before).has_value()
                                        : ::unlink(back.target.c_str()) == 0;
      if (!restored) unrestored += (unrestored.empty() ? "" : ", ") + back.target.string();
    }
    if (!unrestored.empty())
      return std::unexpected(fmt::format("{}: {}; and {} could not be put back as it was", edit.target.string(), error,
                                         unrestored));
    return std::unexpected(fmt::format("{}: {}; no file was changed", edit.target.string(), error));
  }
  return {};
}

// Gives each file the marked line `wanted`, or takes the marked lines out (`wanted` none; then a
// file of ours alone that is left empty goes). True when any file changed.
//
// Only a file whose text has to change can stand in the way. Giving the line, every file changes
// or none: one that cannot be rewritten refuses the whole edit. Taking it out, every file that
// holds it and can be rewritten loses it (all of those or none), and the error then names the
// files that still hold it.
std::expected<bool, std::string> edit_marked_lines(const std::vector<std::pair<fs::path, std::optional<std::string>>>& files,
                                                   const std::optional<fs::path>& ours_alone = std::nullopt) {
  std::vector<FileEdit> edits;
  std::vector<std::string> left;  // removal only: why a file that holds our line keeps it
  for (const auto& [file, wanted] : files) {
    FileEdit edit{edit_target(file), std::nullopt, std::nullopt};
    auto found = read_for_edit(file, edit.target);
    if (!found && wanted) return std::unexpected(found.error());
    if (!found) {
      left.push_back(found.error());
      continue;
    }
    if (!found->text && !wanted) continue;
    edit.before = std::move(found->text);
    const std::string after = with_marked_line(edit.before.value_or(""), wanted);
    if (edit.before == after) continue;
    if (found->locked) {
      if (wanted) return std::unexpected(*found->locked);
      left.push_back(*found->locked);
      continue;
    }
    if (!wanted && after.empty() && ours_alone && file == *ours_alone) edit.after = std::nullopt;
    else edit.after = after;
    edits.push_back(std::move(edit));
  }
  if (!edits.empty()) {
    if (auto applied = apply_all_or_none(edits); !applied) left.insert(left.begin(), applied.error());
  }
  if (!left.empty()) return std::unexpected(fmt::format("{}", fmt::join(left, "; ")));
  return !edits.empty();
}

// A folder path that a start-up line can carry: the shells read their files line by line, so a
// line break (or any other control character) in it cannot be quoted safely.
std::expected<void, std::string> check_shell_safe(const fs::path& dir) {
  for (unsigned char c : dir.native())
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(fmt::format("the launcher folder's path holds a control character and cannot be "
                                         "written safely into a shell start-up file: {}",
                                         log::quote(to_valid_utf8(dir.native()))));
  return {};
}

fs::path fish_launcher_file(const ShellHome& home) {
  return home.config_home.value_or(home.home / ".config") / "fish" / "conf.d" / "mewlark-launchers.fish";
}

}  // namespace

std::expected<bool, std::string> ensure_marked_line(const fs::path& file, std::string_view wanted) {
  return edit_marked_lines({{file, std::string(wanted)}});
}

std::expected<bool, std::string> ensure_profile_path_line(const fs::path& profile_file, const fs::path& dir) {
  if (auto safe = check_shell_safe(dir); !safe) return std::unexpected(safe.error());
  return ensure_marked_line(profile_file, profile_path_line(dir));
}

std::vector<ShellStartupFile> shell_startup_files(const ShellHome& home) {
  auto exists = [](const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
  };
  std::vector<ShellStartupFile> files{{home.home / ".profile", ShellSyntax::Sh}};
  // A login bash reads the first of these it finds, and then not ~/.profile; an interactive one
  // that is not a login shell (a new terminal tab) reads ~/.bashrc.
  for (const char* name : {".bash_profile", ".bash_login", ".bashrc"})
    if (exists(home.home / name)) files.push_back({home.home / name, ShellSyntax::Sh});
  // zsh reads ~/.zshenv (in $ZDOTDIR when set) for every shell, login or not, and never ~/.profile.
  const fs::path zsh_dir = home.zdotdir.value_or(home.home);
  if (home.zsh_installed || exists(zsh_dir / ".zshenv") || exists(zsh_dir / ".zshrc"))
    files.push_back({zsh_dir / ".zshenv", ShellSyntax::Sh});
  // fish reads every file of its conf.d folder at start; this one is ours alone.
  const fs::path fish_file = fish_launcher_file(home);
  if (home.fish_installed || exists(fish_file.parent_path().parent_path()))
    files.push_back({fish_file, ShellSyntax::Fish});
  return files;
}

std::expected<bool, std::string> ensure_shell_path_lines(const ShellHome& home, const fs::path& dir) {
  if (auto safe = check_shell_safe(dir); !safe) return std::unexpected(safe.error());
  std::vector<std::pair<fs::path, std::optional<std::string>>> files;
  for (const ShellStartupFile& file : shell_startup_files(home))
    files.emplace_back(file.path, file.syntax == ShellSyntax::Fish ? fish_path_line(dir) : profile_path_line(dir));
  return edit_marked_lines(files);
}

std::expected<bool, std::string> remove_shell_path_lines(const ShellHome& home) {
  // Every file a line may have gone into, whichever shells are installed now.
  const fs::path zsh_dir = home.zdotdir.value_or(home.home);
  std::vector<std::pair<fs::path, std::optional<std::string>>> files;
  for (const fs::path& file : {home.home / ".profile", home.home / ".bash_profile", home.home / ".bash_login",
                               home.home / ".bashrc", zsh_dir / ".zshenv", fish_launcher_file(home)})
    files.emplace_back(file, std::nullopt);
  return edit_marked_lines(files, fish_launcher_file(home));
}

ShellHome ShellHome::native() {
  ShellHome home{.home = user_profile_dir()};
  auto absolute = [](std::optional<std::string> value) -> std::optional<fs::path> {
    if (!value || !fs::path(*value).is_absolute()) return std::nullopt;
    return fs::path(*value);
  };
  home.zdotdir = absolute(env_nonempty("ZDOTDIR"));
  home.config_home = absolute(env_nonempty("XDG_CONFIG_HOME"));
  home.zsh_installed = find_on_path("zsh", CommandStyle::Posix).has_value();
  home.fish_installed = find_on_path("fish", CommandStyle::Posix).has_value();
  return home;
}

}  // namespace mewlark::agents
