#include "mewlark/terminal/chain_focus.h"

#include "mewlark/base/log.h"
#include "mewlark/base/text.h"
#include "mewlark/platform/ui_automation.h"

namespace mewlark::terminal {

namespace {
constexpr const char* kTarget = "mewlark_terminal";
}

TabElementSource platform_tab_elements() {
  return [](WindowHandle window) -> std::expected<std::vector<TabElement>, std::string> {
    auto& uia = platform::ui_automation();
    auto found = uia.window_descendants(window);
    if (!found) return std::unexpected(platform::uia_error_message(found.error()));
    std::vector<TabElement> out;
    for (const auto& fetched : *found) {
      if (!fetched) return std::unexpected(platform::uia_error_message(fetched.error()));
      const platform::UiaElement element = *fetched;
      out.push_back({uia.control_type(element), uia.name(element), [&uia, element] { return uia.select(element); },
                     [&uia, element] { return uia.invoke(element); }});
    }
    return out;
  };
}

bool wt_tab_name_matches(std::string_view tab_name, std::string_view needle) {
  const std::string lowered = to_lower(tab_name);
  const std::string_view name = trim_ws(lowered);
  if (name.empty() || needle.empty()) return false;
  return name == needle || name.find(needle) != std::string_view::npos ||
         (needle.size() >= 4 && needle.find(name) != std::string_view::npos);
}

std::expected<TabSwitch, std::string> switch_wt_tab_by_title(WindowHandle window, std::string_view console_title,
                                                            std::string_view needle,
                                                            const TabElementSource& elements) {
  auto found = elements(window);
  if (!found) return std::unexpected(found.error());
  MK_INFO(kTarget, "wt tab match: scanning UIA tree", log::text("target_title", console_title),
          log::text("needle", needle), log::number("descendant_count", found->size()));
  for (size_t index = 0; index < found->size(); ++index) {
    const TabElement& element = (*found)[index];
    if (element.control_type != kTabItemControlType || !element.name) continue;
    const std::string lowered = to_lower(*element.name);
    if (trim_ws(lowered).empty()) {
      MK_INFO(kTarget, "wt tab seen: <empty name>", log::number("index", index));
      continue;
    }
    const bool matches = wt_tab_name_matches(*element.name, needle);
    MK_INFO(kTarget, "wt tab seen", log::number("index", index), log::text("name", *element.name),
            log::boolean("matches", matches));
    if (!matches) continue;
    if (element.select && element.select()) return TabSwitch::Matched;
    if (element.invoke && element.invoke()) return TabSwitch::Matched;
  }
  return TabSwitch::NoMatch;
}

}  // namespace mewlark::terminal
