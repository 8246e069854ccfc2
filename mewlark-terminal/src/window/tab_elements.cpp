// Tab items below a window through the platform's UI Automation: Windows Terminal tabs, editor
// terminal tabs, and the tab named like a session's console.

#include "mewlark/terminal/tab_elements.h"

#include <functional>

#include "mewlark/base/clock.h"
#include "mewlark/base/log.h"
#include "mewlark/base/text.h"

namespace mewlark::terminal {
namespace {

constexpr const char* kTarget = "mewlark_terminal";
// Pause in `switch_ide_terminal_tab` between raising the window and reading its tabs, in
// milliseconds.
constexpr int64_t kIdeSettleMs = 80;

platform::UiAutomation& uia() { return platform::ui_automation(); }

log::Field opt_text(std::string_view name, const std::optional<std::string>& value) {
  return value ? log::text(name, *value) : log::display(name, "none");
}

log::Field opt_bool(std::string_view name, std::optional<bool> value) {
  return value ? log::boolean(name, *value) : log::display(name, "unknown");
}

// The two numbers count different things: `uia_index` is the position among all descendants of the
// window, `ordinal` the position among the tab items the walk's filter let through. For
// descendants pane, tab, button, tab, the second tab has `uia_index` 3 and `ordinal` 1; if the
// filter rejects the first tab, its `ordinal` is 0. Ordinals can be compared only between walks of
// the same window with the same filter.
struct TabItem {
  UiaElement element = 0;
  size_t uia_index = 0;
  uint64_t ordinal = 0;
};
enum class Walk { Continue, Stop };
// Decides whether a tab item takes part (and counts for the ordinal).
using TabFilter = std::function<std::expected<bool, UiaError>(UiaElement)>;

// One UI Automation session over the window's descendants: every tab item (that passes the
// filter) in tree order, with its running ordinal. A failed search or fetch ends the walk with
// the error; an element whose control type cannot be read is passed over.
std::expected<void, UiaError> walk_tab_items(WindowHandle window, const std::function<Walk(const TabItem&)>& visit,
                                             const TabFilter& filter = {}) {
  auto found = uia().window_descendants(window);
  if (!found) return std::unexpected(found.error());
  uint64_t ordinal = 0;
  for (size_t index = 0; index < found->size(); ++index) {
    const platform::UiaFetch& fetched = (*found)[index];
    // Only failures reached before a visitor stops count: one that lies behind the matching tab is
    // never looked at.
    if (!fetched) return std::unexpected(fetched.error());
    // The type is tested before the filter, because the filter may search everything below the
    // element and should do so for tab items alone.
    if (uia().control_type(*fetched) != platform::kUiaTabItemControlType) continue;
    if (filter) {
      auto take = filter(*fetched);
      if (!take) return std::unexpected(take.error());
      // Skips the increment below as well, so a rejected tab leaves no gap in the ordinals.
      if (!*take) continue;
    }
    // Stopping early and reaching the end of the tree both return success. A visitor has to record
    // in its own captured variables whether it found anything.
    if (visit(TabItem{*fetched, index, ordinal}) == Walk::Stop) return {};
    ++ordinal;
  }
  return {};
}

// The outcome of an identity walk: the item to select, or the number of name matches.
struct IdentityPick {
  std::optional<UiaElement> chosen;
  // Stays 0 while an id is wanted, even if names match, so a count above 1 always means an
  // ambiguous search by name.
  size_t name_match_count = 0;
};

// Walks tab items comparing them with a wanted id and name; the first id match wins, else (only
// when no id is wanted) a name match, counted so that duplicates can be refused.
std::expected<IdentityPick, UiaError> pick_by_identity(WindowHandle window, const std::optional<std::string>& wanted_id,
                                                       const std::optional<std::string>& wanted_name,
                                                       std::string_view candidate_record, const TabFilter& filter) {
  IdentityPick pick;
  // Held apart from `pick.chosen` until the whole tree has been read, since a later tab with a
  // matching name rules it out.
  std::optional<UiaElement> first_name_match;
  auto walked = walk_tab_items(
      window,
      [&](const TabItem& item) {
        const auto id = trimmed_non_empty(uia().automation_id(item.element));
        const auto name = trimmed_non_empty(uia().name(item.element));
        // Ids are compared exactly, case included, with blanks trimmed from the tab's id here and
        // from the wanted one by the callers. A tab without an id never matches.
        const bool id_matches = wanted_id && id == wanted_id;
        const bool name_matches = wanted_name && name && tab_name_matches(*name, *wanted_name);
        MK_INFO(kTarget, candidate_record, log::number("uia_index", item.uia_index),
                log::number("tab_ordinal", item.ordinal), opt_text("automation_id", id), opt_text("name", name),
                log::boolean("automation_id_matches", id_matches), log::boolean("name_matches", name_matches));
        if (id_matches) {
          pick.chosen = item.element;
          return Walk::Stop;
        }
        // The order of the conditions matters: the count may rise only for a real name match in a
        // search without an id. With two matching tabs, the first sees 0 and is stored, the second
        // sees 1 and is only counted, which leaves a count of 2. The walk goes on after a name
        // match in order to find such duplicates.
        if (!wanted_id && name_matches && pick.name_match_count++ == 0) first_name_match = item.element;
        return Walk::Continue;
      },
      filter);
  // After a failed walk the count may be too low, so even a single name match is dropped: an
  // unread tab could have had the same name.
  if (!walked) return std::unexpected(walked.error());
  // Exactly one match is accepted. With two or more, `chosen` stays empty and the count tells the
  // caller why.
  if (!pick.chosen && pick.name_match_count == 1) pick.chosen = first_name_match;
  return pick;
}

// Selects the tab at a zero-based ordinal. The result is false both when the window has too few
// tabs and when the tab is there but could not be selected; an error means the walk itself failed.
// `on_candidate`, used for logging, sees each tab up to and including the match, before it is
// selected.
std::expected<bool, UiaError> select_by_ordinal(WindowHandle window, uint64_t ordinal, const TabFilter& filter,
                                                const std::function<void(const TabItem&, bool)>& on_candidate = {}) {
  bool selected = false;
  auto walked = walk_tab_items(
      window,
      [&](const TabItem& item) {
        const bool matches = item.ordinal == ordinal;
        if (on_candidate) on_candidate(item, matches);
        if (!matches) return Walk::Continue;
        selected = select_tab_item(item.element);
        return Walk::Stop;
      },
      filter);
  if (!walked) return std::unexpected(walked.error());
  return selected;
}

// Shared by the capture and the switch of editor terminal tabs: both must count with the same
// filter, or a captured ordinal would point to another tab later.
std::expected<bool, UiaError> terminal_filter(UiaElement element) { return is_terminal_tab_item(element); }

}  // namespace

// Text for the log. An identity with ordinal 2 alone reads: WtTabIdentity { automation_id: None,
// name: None, ordinal: Some(2) }.
std::string debug_text(const WtTabIdentity& identity) {
  const auto some = [](const auto& value) -> std::string {
    if (!value) return "None";
    // Decided at compile time, because the lambda is instantiated for strings and for the ordinal,
    // and `std::to_string` does not accept a string.
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
      return "Some(" + log::quote(*value) + ")";
    else
      return "Some(" + std::to_string(*value) + ")";
  };
  return "WtTabIdentity { automation_id: " + some(identity.automation_id) + ", name: " + some(identity.name) +
         ", ordinal: " + some(identity.ordinal) + " }";
}

// All or nothing: one element that cannot be fetched discards those already collected, so a caller
// never takes a partial list for the whole tree.
std::expected<std::vector<UiaElement>, UiaError> find_all_descendants(UiaElement element) {
  auto found = uia().element_descendants(element);
  if (!found) return std::unexpected(found.error());
  std::vector<UiaElement> out;
  for (const auto& fetched : *found) {
    if (!fetched) return std::unexpected(fetched.error());
    out.push_back(*fetched);
  }
  return out;
}

// Invoking is the fallback, tried only when selecting reports failure.
bool select_tab_item(UiaElement element) { return uia().select(element) || uia().invoke(element); }

// Prepares the wanted name for `wt_tab_name_matches`, which lowers and trims the tab's name but
// takes its needle as given. A blank wanted name matches nothing.
bool tab_name_matches(std::string_view candidate, std::string_view wanted) {
  const std::string needle = to_lower(trim_ws(wanted));
  if (needle.empty()) return false;
  return wt_tab_name_matches(candidate, needle);
}

std::optional<WindowHandle> resolve_wt_window(uint32_t wt_pid, std::optional<WindowHandle> captured) {
  if (captured) {
    auto& windows = platform::windows();
    // A handle can outlive its window and be given to a new one, so it must still exist and still
    // belong to this process. Otherwise the process's windows are searched as if none had been
    // captured.
    if (*captured != 0 && windows.is_window(*captured) && windows.window_process_id(*captured) == wt_pid) {
      MK_DEBUG(kTarget, "using captured WT HWND for per-window tab focus", log::number("wt_pid", wt_pid),
               log::number("wt_hwnd", *captured));
      return captured;
    }
    MK_WARN(kTarget, "captured WT HWND is stale or no longer owned by WT pid; falling back to pid scan",
            log::number("wt_pid", wt_pid), log::number("wt_hwnd", *captured));
  }
  return find_window_of_pid(wt_pid);
}

// Looks for the console window's handle first on each tab item, then on the elements below it, and
// selects the tab item in either case, not the element that carried the handle. False covers a
// zero handle, no match, and a match that could not be selected.
std::expected<bool, UiaError> select_wt_tab_by_native_hwnd(WindowHandle window, WindowHandle console_window) {
  // Zero stands for no window; without this check it would match an element that reports a zero
  // handle.
  if (console_window == 0) return false;
  std::optional<bool> selected;
  // The visitor can only say continue or stop, so a failed search below a tab is carried out
  // through this variable.
  std::optional<UiaError> failure;
  auto walked = walk_tab_items(window, [&](const TabItem& item) {
    if (uia().native_window_handle(item.element) == console_window) {
      MK_INFO(kTarget, "wt tab native-hwnd candidate matched on TabItem", log::number("uia_index", item.uia_index),
              log::number("tab_ordinal", item.ordinal), log::number("native_hwnd", console_window));
      selected = select_tab_item(item.element);
      return Walk::Stop;
    }
    // A separate search for every tab whose own handle did not match, which makes this the costly
    // part of the walk.
    auto children = find_all_descendants(item.element);
    if (!children) {
      failure = children.error();
      return Walk::Stop;
    }
    for (size_t child_index = 0; child_index < children->size(); ++child_index) {
      const auto native = uia().native_window_handle((*children)[child_index]);
      if (!native) continue;
      const bool matched = *native == console_window;
      MK_DEBUG(kTarget, "wt tab native-hwnd descendant", log::number("uia_index", item.uia_index),
               log::number("tab_ordinal", item.ordinal), log::number("child_index", child_index),
               log::number("native_hwnd", *native), log::boolean("matched", matched));
      if (!matched) continue;
      MK_INFO(kTarget, "wt tab native-hwnd candidate matched", log::number("uia_index", item.uia_index),
              log::number("tab_ordinal", item.ordinal), log::number("child_index", child_index),
              log::number("native_hwnd", *native));
      selected = select_tab_item(item.element);
      return Walk::Stop;
    }
    return Walk::Continue;
  });
  if (!walked) return std::unexpected(walked.error());
  // A walk stopped by such a failure counts as successful, so this has to be checked on its own
  // before `selected` is read.
  if (failure) return std::unexpected(*failure);
  return selected.value_or(false);
}

// Blank strings count as absent: an id of two spaces with the name "build" becomes a search by
// name. With a real id the name is not used to choose, so an id that no tab carries gives false
// even if one tab has the right name.
std::expected<bool, UiaError> select_wt_tab_by_identity(WindowHandle window,
                                                        const std::optional<std::string>& automation_id,
                                                        const std::optional<std::string>& name) {
  const auto wanted_id = trimmed_non_empty(automation_id);
  const auto wanted_name = trimmed_non_empty(name);
  if (!wanted_id && !wanted_name) return false;
  auto pick = pick_by_identity(window, wanted_id, wanted_name, "wt tab identity candidate", {});
  if (!pick) return std::unexpected(pick.error());
  if (pick->chosen) return select_tab_item(*pick->chosen);
  // The count rises only on name matches, so `wanted_name` is set whenever it exceeds 1.
  if (pick->name_match_count > 1)
    MK_WARN(kTarget, "WT tab identity name fallback is ambiguous; refusing to pick a duplicate name",
            log::text("name", *wanted_name), log::number("name_match_count", pick->name_match_count));
  return false;
}

// Counts every tab item in the window, unfiltered, as `wt_tab_ordinals_by_name` does; an ordinal
// from there fits here as long as the window is the same and its tabs have not changed.
std::expected<bool, UiaError> select_wt_tab_by_ordinal(WindowHandle window, uint64_t ordinal) {
  return select_by_ordinal(window, ordinal, {});
}

std::expected<uint64_t, UiaError> count_wt_tab_items(WindowHandle window) {
  uint64_t count = 0;
  auto walked = walk_tab_items(window, [&](const TabItem&) {
    ++count;
    return Walk::Continue;
  });
  if (!walked) return std::unexpected(walked.error());
  return count;
}

// Returns every match, so the caller can tell a unique title (one entry) from an ambiguous one. A
// blank title, a missing window and a failed walk all give an empty list; matches found before a
// failure are dropped.
std::vector<uint64_t> wt_tab_ordinals_by_name(uint32_t wt_pid, std::optional<WindowHandle> captured,
                                              std::string_view title) {
  const std::string_view wanted = trim_ws(title);
  if (wanted.empty()) return {};
  const auto window = resolve_wt_window(wt_pid, captured);
  if (!window) return {};
  std::vector<uint64_t> ordinals;
  auto walked = walk_tab_items(*window, [&](const TabItem& item) {
    const auto name = uia().name(item.element);
    if (name && tab_name_matches(*name, wanted)) ordinals.push_back(item.ordinal);
    return Walk::Continue;
  });
  if (!walked) return {};
  return ordinals;
}

// Compares whole words without regard to ASCII case: "terminal-tab Active" has the word "active",
// while "inactive" and "terminal-tabs" match neither "active" nor "terminal-tab".
bool class_name_has_word(UiaElement element, std::string_view word) {
  const auto class_name = trimmed_non_empty(uia().class_name(element));
  if (!class_name) return false;
  std::string_view rest = *class_name;
  constexpr std::string_view kBlanks = " \t\n\f\r";
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // The last word has no blank after it, so the search yields `npos` and the minimum takes the
    // rest of the text. For "tab  active" the first round cuts 3 characters, the second skips 2
    // blanks and takes the remaining 6.
    const size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
    if (iequals_ascii(rest.substr(0, end), word)) return true;
    rest.remove_prefix(end);
  }
  return false;
}

// The tab's own class is tried first, which spares the search below it. A failed search is an
// error and not false: through the filter it ends the whole walk, where a false would silently
// shift the ordinals of the tabs after it.
std::expected<bool, UiaError> is_terminal_tab_item(UiaElement tab_item) {
  if (class_name_has_word(tab_item, "terminal-tab")) return true;
  auto below = find_all_descendants(tab_item);
  if (!below) return std::unexpected(below.error());
  for (UiaElement element : *below)
    if (class_name_has_word(element, "terminal-tab")) return true;
  return false;
}

// Records which terminal tab is selected, for a later `switch_ide_terminal_tab`. If none reports
// being selected, a lone terminal tab is taken; with several the result is nullopt, as it is
// without a window or after a failed walk.
std::optional<WtTabIdentity> capture_ide_terminal_tab(Pid host_pid) {
  const auto window = find_window_of_pid(host_pid);
  if (!window) return std::nullopt;
  std::optional<WtTabIdentity> selected;
  std::optional<WtTabIdentity> sole_candidate;
  auto walked = walk_tab_items(
      *window,
      [&](const TabItem& item) {
        const std::optional<bool> by_pattern = uia().is_selected(item.element);
        const bool by_class =
            class_name_has_word(item.element, "selected") || class_name_has_word(item.element, "active");
        // The selection pattern decides whenever it answers, even with false against a class of
        // "active". The class words count only when the pattern gives no answer.
        const bool is_selected = by_pattern ? *by_pattern : by_class;
        WtTabIdentity identity{trimmed_non_empty(uia().automation_id(item.element)), trimmed_non_empty(uia().name(item.element)),
                               item.ordinal};
        MK_INFO(kTarget, "captured VS Code/Cursor terminal tab candidate", log::number("uia_index", item.uia_index),
                log::number("tab_ordinal", item.ordinal), opt_text("automation_id", identity.automation_id),
                opt_text("name", identity.name), opt_bool("selection_pattern_selected", by_pattern),
                log::boolean("class_selected", by_class));
        if (is_selected) {
          selected = std::move(identity);
          return Walk::Stop;
        }
        // Keeps a candidate only while a single tab has been seen. With three unselected tabs,
        // ordinal 0 stores it, ordinal 1 clears it, and ordinal 2 finds it already empty; nothing
        // fills it again, since ordinal 0 comes once per walk.
        if (item.ordinal == 0)
          sole_candidate = std::move(identity);
        else
          sole_candidate.reset();
        return Walk::Continue;
      },
      terminal_filter);
  if (!walked) return std::nullopt;
  if (selected) return selected;
  if (sole_candidate)
    MK_INFO(kTarget, "VS Code/Cursor terminal tab capture using sole-candidate fallback",
            log::display("identity", debug_text(*sole_candidate)));
  return sole_candidate;
}

// Raises the window, tries the id or name, then the ordinal, and raises the window again. Success
// means that the window was brought forward, not that a tab was selected: failed tab searches are
// only logged, and the call fails just for a missing window or a failed raise.
TerminalResult<Pid> switch_ide_terminal_tab(Pid host_pid, const std::optional<std::string>& automation_id,
                                            const std::optional<std::string>& name, std::optional<uint64_t> ordinal) {
  const auto window = find_window_of_pid(host_pid);
  if (!window) {
    MK_WARN(kTarget, "no visible VS Code/Cursor window owned by host pid; cannot focus terminal tab",
            log::number("host_pid", host_pid));
    return std::unexpected(TerminalError::no_visible_window(host_pid));
  }
  if (auto raised = bring_hwnd_to_foreground(*window); !raised) return std::unexpected(raised.error());
  // Gives the raised window time to settle before its tab tree is read.
  pause_ms(kIdeSettleMs);

  bool selected = false;
  const auto wanted_id = trimmed_non_empty(automation_id);
  const auto wanted_name = trimmed_non_empty(name);
  // Logs the id and name as the caller passed them, while the search uses the trimmed ones.
  const auto identity_fields = [&] {
    return std::vector<log::Field>{log::number("host_pid", host_pid), opt_text("automation_id", automation_id),
                                   opt_text("name", name)};
  };
  // For messages whose level or list of fields is put together at run time.
  const auto emit = [](log::Level level, std::string_view message, std::vector<log::Field> fields) {
    if (log::enabled(level, kTarget)) log::emit(level, kTarget, message, std::span<const log::Field>(fields));
  };
  if (!wanted_id && !wanted_name) {
    emit(log::Level::Warn, "VS Code/Cursor terminal tab switch by identity: no matching terminal TabItem",
         identity_fields());
  } else {
    auto pick =
        pick_by_identity(*window, wanted_id, wanted_name, "VS Code/Cursor terminal tab identity candidate", terminal_filter);
    if (!pick) {
      auto fields = identity_fields();
      fields.insert(fields.begin(), log::display("error", platform::uia_error_message(pick.error())));
      emit(log::Level::Warn, "VS Code/Cursor terminal tab switch by identity: UIA failed", std::move(fields));
    } else {
      if (pick->chosen) {
        selected = select_tab_item(*pick->chosen);
      } else if (pick->name_match_count > 1) {
        MK_WARN(kTarget, "VS Code/Cursor terminal tab name fallback is ambiguous; refusing duplicate name",
                log::text("name", *wanted_name), log::number("name_match_count", pick->name_match_count));
      }
      emit(selected ? log::Level::Info : log::Level::Warn,
           selected ? "VS Code/Cursor terminal tab switch by identity: matched before foreground"
                    : "VS Code/Cursor terminal tab switch by identity: no matching terminal TabItem",
           identity_fields());
    }
  }

  // Reached when the identity was blank, not found, ambiguous, failed in UI Automation, or led to
  // a tab that could not be selected. The ordinal comes last because it is only a position: once
  // an earlier tab closes, ordinal 2 means the tab that used to be 3.
  if (!selected && ordinal) {
    auto by_ordinal = select_by_ordinal(*window, *ordinal, terminal_filter, [](const TabItem& item, bool matches) {
      MK_INFO(kTarget, "VS Code/Cursor terminal tab ordinal candidate", log::number("uia_index", item.uia_index),
              log::number("tab_ordinal", item.ordinal), opt_text("name", trimmed_non_empty(uia().name(item.element))),
              log::boolean("matches", matches));
    });
    if (!by_ordinal) {
      MK_WARN(kTarget, "VS Code/Cursor terminal tab ordinal fallback: UIA failed",
              log::display("error", platform::uia_error_message(by_ordinal.error())), log::number("host_pid", host_pid),
              log::number("tab_ordinal", *ordinal));
    } else if (*by_ordinal) {
      selected = true;
      MK_INFO(kTarget, "VS Code/Cursor terminal tab ordinal fallback: matched before foreground",
              log::number("host_pid", host_pid), log::number("tab_ordinal", *ordinal));
    } else {
      MK_WARN(kTarget, "VS Code/Cursor terminal tab ordinal fallback: no terminal TabItem at ordinal",
              log::number("host_pid", host_pid), log::number("tab_ordinal", *ordinal));
    }
  }

  // The walks and the selection take time, and the window may have lost the foreground meanwhile.
  // A failure here fails the call even if the tab was selected.
  if (auto raised = bring_hwnd_to_foreground(*window); !raised) return std::unexpected(raised.error());
  if (!selected)
    MK_WARN(kTarget, "VS Code/Cursor foregrounded without a confirmed terminal-tab selection",
            log::number("host_pid", host_pid), log::number("hwnd", *window));
  return host_pid;
}

// Makes a source that reads the whole tree at once: types and names are copied out as they are
// now, while selecting and invoking wait until the caller asks. One element that cannot be fetched
// fails the whole list.
TabElementSource platform_tab_elements() {
  return [](WindowHandle window) -> std::expected<std::vector<TabElement>, std::string> {
    auto& uia = platform::ui_automation();
    auto found = uia.window_descendants(window);
    if (!found) return std::unexpected(platform::uia_error_message(found.error()));
    std::vector<TabElement> out;
    for (const auto& fetched : *found) {
      if (!fetched) return std::unexpected(platform::uia_error_message(fetched.error()));
      const platform::UiaElement element = *fetched;
      // The actions run after this function has returned. Capturing the local reference `uia`
      // binds to the platform's object, not to the local name, so that object must outlive the
      // returned elements; the element handle is copied.
      out.push_back({uia.control_type(element), uia.name(element), [&uia, element] { return uia.select(element); },
                     [&uia, element] { return uia.invoke(element); }});
    }
    return out;
  };
}

// The needle must already be lowered and trimmed. A tab matches when its name contains the needle
// or, for needles of at least 4 bytes, when the needle contains its name. Needle "build" matches
// the tab "Admin: Build". The tab "sh" matches the needle "bash" (4 bytes) but not "ssh" (3
// bytes), which keeps short needles from matching fragments.
bool wt_tab_name_matches(std::string_view tab_name, std::string_view needle) {
  const std::string lowered = to_lower(tab_name);
  const std::string_view name = trim_ws(lowered);
  // An empty name would be found inside every needle, so it is ruled out first.
  if (name.empty() || needle.empty()) return false;
  return name == needle || name.find(needle) != std::string_view::npos ||
         (needle.size() >= 4 && needle.find(name) != std::string_view::npos);
}

// Takes the first matching tab that can be activated; unlike the search by identity, it does not
// refuse duplicates. `console_title` only goes to the log, while `needle` does the matching and
// must be lowered and trimmed.
std::expected<TabSwitch, std::string> switch_wt_tab_by_title(WindowHandle window, std::string_view console_title,
                                                            std::string_view needle) {
  // The tree is read in full before any name is compared, so an element that cannot be fetched
  // fails the switch even when it comes after the matching tab.
  auto found = platform_tab_elements()(window);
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
    // A match that can be neither selected nor invoked does not end the search; later tabs still
    // get their turn. `NoMatch` therefore also covers tabs that matched but could not be
    // activated.
    if (element.select && element.select()) return TabSwitch::Matched;
    if (element.invoke && element.invoke()) return TabSwitch::Matched;
  }
  return TabSwitch::NoMatch;
}

}  // namespace mewlark::terminal
