// The agents' JSON documents and every other JSON text we read: no parse may crash, none may
// read only part of a text (a NUL byte ends it for the JSON reader), and a document accepted for
// a rewrite must be written back as the same document.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mewlark/agents/hook_documents.h"
#include "mewlark/base/json.h"
#include "run_on_small_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mewlark::fuzz::run_on_small_stack([text] {
    using namespace mewlark;
    auto general = parse_json(text);
    if (general && first_nul_byte(text)) __builtin_trap();
    (void)json_error_text(text);
    auto document = agents::parse_hooks_text(text);
    if (!document) return;
    if (first_nul_byte(text) || !general) __builtin_trap();
    if (!first_repeated_member(text) && !first_inexact_number(text)) {
      auto again = parse_json(to_json_pretty(*document));
      if (!again || *again != *document) __builtin_trap();
    }
  });
  return 0;
}
