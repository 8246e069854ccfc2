// config.toml as Codex's users write it, or as anything may leave it: reading it must not crash,
// and the depth walk before the TOML reader must refuse every text the reader would nest too
// deep (the reader's own tree check firing means the two disagree about where a table starts).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mewlark/agents/codex_hooks.h"
#include "mewlark/agents/toml_lines.h"
#include "run_on_small_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mewlark::fuzz::run_on_small_stack([text] {
    using mewlark::agents::TomlDocument;
    auto parsed = TomlDocument::parse(text);
    if (!parsed) {
      const std::string& error = parsed.error();
      if (error.starts_with("tables or values nested deeper") && error.find("(line") == std::string::npos) {
        __builtin_trap();
      }
    } else {
      auto features = parsed->locate_table({"features"});
      if (features.form == TomlDocument::TableForm::Section) (void)parsed->section_end(features.header_line + 1, text.size());
      (void)parsed->boolean_at({"features", "hooks"});
      (void)parsed->text_at({"hooks", "state", "x", "trusted_hash"});
    }
    (void)mewlark::agents::codex_feature_switch_on(text);
  });
  return 0;
}
