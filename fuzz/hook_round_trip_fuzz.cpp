// Switching an agent's integration on and then off, over any file the user may have: the file
// comes back byte for byte, or switching on refuses and leaves it untouched; every text written
// in between reads, with the agent's own grammar, as a document. The first byte of an input picks
// the file (its value modulo 5: Claude Code settings, Cursor hooks, Gemini CLI settings, Codex
// hooks.json, Codex config.toml) and, for Claude Code, whether the terminal-title switch is on
// (the value divided by 5 is odd); the rest is its text.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mewlark/agents/claude_code_hooks.h"
#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/cursor_hooks.h"
#include "mewlark/agents/gemini_hooks.h"
#include "mewlark/agents/hook_documents.h"
#include "mewlark/agents/toml_lines.h"
#include "run_on_small_stack.h"

namespace {

namespace fs = std::filesystem;
using namespace mewlark::agents;

enum class Format { Claude, Cursor, Gemini, CodexHooks, CodexConfig, Count };

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "mewlark-round-trip-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  // Written long ago: a text that does not parse is not taken for a save still in progress.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

void fail(const char* what) {
  std::fprintf(stderr, "round trip fault: %s\n", what);
  __builtin_trap();
}

// The file as an agent reads it.
bool reads_as_document(Format format, const fs::path& path) {
  std::optional<std::string> text = slurp(path);
  if (!text) return true;  // gone: nothing to read
  if (format == Format::CodexConfig) return TomlDocument::parse(*text).has_value();
  return parse_hooks_text(*text, format == Format::Gemini ? JsonGrammar::Comments : JsonGrammar::Strict).has_value();
}

void round_trip(Format format, bool title, std::string_view text) {
  std::error_code ec;
  const fs::path profile = work_dir() / "home";
  const fs::path app = work_dir() / "app";
  fs::remove_all(profile, ec);
  fs::remove_all(app, ec);
  HookContext context{profile, "/opt/mewlark/bin/mewlark-hook", CommandStyle::Posix, title, app};

  fs::path file;
  fs::path other;  // the second Codex file, which the edit creates and must take out again
  switch (format) {
    case Format::Claude: file = claude_settings_path(profile); break;
    case Format::Cursor: file = cursor_hooks_path(profile); break;
    case Format::Gemini: file = gemini_settings_path(profile); break;
    case Format::CodexHooks: file = codex_hooks_path(profile), other = codex_config_path(profile); break;
    default: file = codex_config_path(profile), other = codex_hooks_path(profile); break;
  }
  spit(file, text);

  auto on = [&]() -> bool {
    switch (format) {
      case Format::Claude: return register_claude_code_hook(context).has_value();
      case Format::Cursor: return register_cursor_hook(context).has_value();
      case Format::Gemini: return register_gemini_hook(context).has_value();
      default: return register_codex_hook(context).has_value();
    }
  };
  auto off = [&]() -> bool {
    switch (format) {
      case Format::Claude: return unregister_claude_code_hook(context).has_value();
      case Format::Cursor: return unregister_cursor_hook(context).has_value();
      case Format::Gemini: return unregister_gemini_hook(context).has_value();
      default: return unregister_codex_hook(context).has_value();
    }
  };

  if (!on()) {
    if (slurp(file) != text) fail("a refused switch-on changed the file");
    if (!other.empty() && fs::exists(other, ec)) fail("a refused switch-on left the other Codex file");
    return;
  }
  const Format other_format = format == Format::CodexConfig ? Format::CodexHooks : Format::CodexConfig;
  if (!reads_as_document(format, file)) fail("switching on wrote a text the agent cannot read");
  if (!other.empty() && !reads_as_document(other_format, other)) fail("switching on wrote a bad second file");
  if (!off()) fail("switching off what was just switched on failed");
  if (slurp(file) != text) fail("switching on then off did not give the file back");
  if (!other.empty() && fs::exists(other, ec)) fail("switching off left the Codex file it created");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto format = static_cast<Format>(data[0] % static_cast<uint8_t>(Format::Count));
  const bool title = format == Format::Claude && (data[0] / static_cast<uint8_t>(Format::Count)) % 2 == 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  mewlark::fuzz::run_on_small_stack([format, title, text] { round_trip(format, title, text); });
  return 0;
}
