// The settings window's sidebar: the search field and the tabs in their groups, filtered by it.
import { For, Show } from "solid-js";
import type { AppLanguage } from "../types";
import { settingsGroupTitle, settingsNavLabel, type SettingsTabId } from "./i18n";

export interface SettingsNavItem {
  id: SettingsTabId;
  label: string;
  glyph: string;
  lab?: boolean;
}

export const SETTINGS_NAV_GROUPS: ReadonlyArray<{ title: string; items: readonly SettingsNavItem[] }> = [
  {
    title: "Settings",
    items: [
      { id: "general", label: "General", glyph: "G" },
      { id: "display", label: "Display", glyph: "Aa" },
      { id: "sound", label: "Sound", glyph: "S" },
      { id: "notifications", label: "Notifications", glyph: "N" },
      { id: "integrations", label: "Integrations", glyph: "I" },
      { id: "language", label: "Language", glyph: "文" },
      { id: "shortcuts", label: "Shortcuts", glyph: "K" },
      { id: "usage", label: "Usage", glyph: "U" },
    ],
  },
  { title: "Advanced", items: [{ id: "labs", label: "Labs", glyph: "L" }] },
  { title: "Mewlark", items: [{ id: "about", label: "About", glyph: "?" }] },
];

export const SETTINGS_NAV_ITEMS: readonly SettingsNavItem[] = SETTINGS_NAV_GROUPS.flatMap((g) => g.items);

/** Items that match the search: an empty query shows all; English and translated labels both count. */
export function matchesSearch(item: SettingsNavItem, translated: string, search: string): boolean {
  const query = search.trim().toLowerCase();
  if (query === "") return true;
  return item.label.toLowerCase().includes(query) || translated.toLowerCase().includes(query);
}

export function SettingsSidebar(props: {
  lang: AppLanguage;
  placeholder: string;
  search: string;
  setSearch: (search: string) => void;
  activeTab: SettingsTabId;
  setActiveTab: (tab: SettingsTabId) => void;
}) {
  return (
    <aside class="tn-settings-sidebar">
      <label class="tn-settings-search">
        <input
          id="tn-settings-search"
          type="search"
          placeholder={props.placeholder}
          value={props.search}
          onInput={(e) => props.setSearch(e.currentTarget.value)}
        />
        <kbd>Ctrl+F</kbd>
      </label>
      <nav>
        <For each={SETTINGS_NAV_GROUPS}>
          {(group) => (
            <div class="tn-settings-nav-group">
              <div class="tn-settings-nav-title">{settingsGroupTitle(props.lang, group.title)}</div>
              <For each={group.items.filter((item) => matchesSearch(item, settingsNavLabel(props.lang, item.id), props.search))}>
                {(item) => (
                  <button
                    type="button"
                    class="tn-settings-nav-item"
                    classList={{ active: item.id === props.activeTab }}
                    data-tab={item.id}
                    onClick={() => props.setActiveTab(item.id)}
                  >
                    <span class={`tn-settings-nav-icon tn-settings-nav-icon-${item.id}`}>{item.glyph}</span>
                    <span>{settingsNavLabel(props.lang, item.id)}</span>
                    <Show when={item.lab}>
                      <span class="tn-settings-lab-badge">Lab</span>
                    </Show>
                  </button>
                )}
              </For>
            </div>
          )}
        </For>
      </nav>
    </aside>
  );
}
