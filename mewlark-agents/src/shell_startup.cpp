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

std::expected<StartupText, std::string> read_startup_file(const fs::path& shown, const fs::path& target) {
  // The same rule as for every file we edit: a link to a file that is not there stays a link.
  if (auto dangling = refuse_dangling_link(shown); !dangling) return StartupText{std::nullopt, dangling.error().detail};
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
// first; only when all are written are they renamed over their targets, each only while its
// target still holds the text the edit was made on (checked just before its rename). When a
// rename fails, or a target was saved meanwhile, the targets already replaced get their old text
// back (a file that was not there goes again; one saved again since keeps that save). Done: none;
// a target saved meanwhile: that target, for the caller to read everything again.
std::expected<std::optional<fs::path>, std::string> apply_all_or_none(const std::vector<FileEdit>& edits) {
  std::vector<std::optional<StagedFile>> staged(edits.size());
  auto drop_staged = [&staged](size_t from) {
    for (size_t i = from; i < staged.size(); ++i)
      if (staged[i]) ::unlink(staged[i]->temp.c_str());
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    const FileEdit& edit = edits[i];
    if (!edit.after) continue;
    auto made = stage_file(edit.target, *edit.after);
    if (!made) {
      drop_staged(0);
      return std::unexpected(fmt::format("{}: {}; no file was changed", edit.target.string(), made.error()));
    }
    staged[i] = std::move(*made);
  }
  for (size_t i = 0; i < edits.size(); ++i) {
    const FileEdit& edit = edits[i];
    auto done = staged[i] ? commit_staged_if_unchanged(*staged[i], edit.before)
                          : remove_file_if_unchanged(edit.target, edit.before);
    if (done && *done == Replaced::Done) continue;
    drop_staged(i + 1);
    std::string unrestored;
    for (size_t j = 0; j < i; ++j) {
      const FileEdit& back = edits[j];
      auto restored = back.before ? replace_file_if_unchanged(back.target, back.after, *back.before)
                                  : remove_file_if_unchanged(back.target, back.after);
      if (!restored) unrestored += (unrestored.empty() ? "" : ", ") + back.target.string();
    }
    const std::string error = done ? "it was changed by another program meanwhile" : done.error();
    if (!unrestored.empty())
      return std::unexpected(fmt::format("{}: {}; and {} could not be put back as it was", edit.target.string(), error,
                                         unrestored));
    if (!done) return std::unexpected(fmt::format("{}: {}; no file was changed", edit.target.string(), error));
    return edit.target;
  }
  return std::nullopt;
}

// Gives each file the marked line `wanted`, or takes the marked lines out (`wanted` none; then a
// file of ours alone that is left empty goes). True when any file changed.
//
// Only a file whose text has to change can stand in the way. Giving the line, every file changes
// or none: one that cannot be rewritten refuses the whole edit. Taking it out, every file that
// holds it and can be rewritten loses it (all of those or none), and the error then names the
// files that still hold it.
std::expected<bool, std::string> edit_marked_lines_once(
    const std::vector<std::pair<fs::path, std::optional<std::string>>>& files, const std::optional<fs::path>& ours_alone,
    std::optional<fs::path>& changed_meanwhile) {
  changed_meanwhile.reset();
  std::vector<FileEdit> edits;
  std::vector<std::string> left;  // removal only: why a file that holds our line keeps it
  for (const auto& [file, wanted] : files) {
    FileEdit edit{edit_target(file), std::nullopt, std::nullopt};
    auto found = read_startup_file(file, edit.target);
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
    auto applied = apply_all_or_none(edits);
    if (!applied) left.insert(left.begin(), applied.error());
    else if (*applied) changed_meanwhile = std::move(*applied);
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

// edit_marked_lines_once, read and done again while a file it edits is saved by someone else
// in the middle of it (at most kEditAttempts times; then nothing is changed and the error says so).
std::expected<bool, std::string> edit_marked_lines(const std::vector<std::pair<fs::path, std::optional<std::string>>>& files,
                                                   const std::optional<fs::path>& ours_alone) {
  for (int tried = 1;; ++tried) {
    std::optional<fs::path> changed;
    auto edited = edit_marked_lines_once(files, ours_alone, changed);
    if (!changed) return edited;
    if (tried == kEditAttempts)
      return std::unexpected(fmt::format("{} was changed by another program while Mewlark was editing it, {} times in "
                                         "a row; no file was changed: try again",
                                         changed->string(), kEditAttempts));
  }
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
