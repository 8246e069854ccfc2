// The settings window: the sidebar (settingsNav.tsx), the head with title, subtitle, result line
// and Close, and the page of the active tab; the state every page shares is made by
// windowContext.ts, once per window.
import { createSignal, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Dynamic } from "solid-js/web";
import "./settings-window.css";
import { errorText, invoke } from "../bridge";
import { keepSpritesAwakeWhileUsed } from "../spriteClock";
import type { SettingsWindowContext } from "./context";
import { followHostEvents, warn } from "./hostStatus";
import { settingsNavLabel, settingsText, type SettingsTabId } from "./i18n";
import { SETTINGS_PAGES } from "./pages";
import { SETTINGS_NAV_ITEMS, SettingsSidebar } from "./settingsNav";
import { createSettingsWindowContext } from "./windowContext";

/** The longest the window stays blank waiting for its first load (a slow status call). */
const FIRST_LOAD_WAIT_MS = 400;

export function settingsWindowSubtitle(tab: SettingsTabId, language: Parameters<typeof settingsText>[0]): string {
  return settingsText(language, `subtitle.${tab}`);
}

function closeWindow() {
  invoke("close_settings_window").catch((error) => console.warn("close_settings_window failed", errorText(error)));
}

export default function SettingsWindow() {
  const [activeTab, setActiveTab] = createSignal<SettingsTabId>("display");
  const [search, setSearch] = createSignal("");
  const { ctx, headResult, dispatchUpdate } = createSettingsWindowContext();
  const { lang, t, enabled } = ctx;

  // The window's texts wait for the first load (briefly at most): drawn first in the default
  // language, an English window would flash Chinese and keep the large CJK fonts loaded for good.
  const [revealed, setRevealed] = createSignal(false);
  let revealTimer: ReturnType<typeof setTimeout> | undefined;
  const reveal = () => {
    clearTimeout(revealTimer);
    setRevealed(true);
  };

  function onKeyDown(event: KeyboardEvent) {
    // Escape with the update confirmation open closes only the confirmation.
    if (event.key === "Escape" && ctx.about.updateConfirmation()) ctx.about.cancelUpdate();
    else if (event.key === "Escape" && enabled("shortcuts.esc_close_settings")) closeWindow();
    if (
      (event.key === "f" || event.key === "F") &&
      (event.ctrlKey || event.metaKey) &&
      enabled("shortcuts.settings_search")
    ) {
      event.preventDefault();
      document.getElementById("tn-settings-search")?.focus();
    }
  }

  let stopHostEvents: (() => void) | undefined;
  let stopSpriteRest: (() => void) | undefined;
  onMount(() => {
    document.documentElement.classList.add("tn-settings-page");
    // The previews' cats move while the user is at the window, not for as long as it stays open.
    stopSpriteRest = keepSpritesAwakeWhileUsed(window);
    revealTimer = setTimeout(reveal, FIRST_LOAD_WAIT_MS);
    ctx
      .loadSettingsWindow()
      .catch((error) => warn("get_all_settings failed", error))
      .finally(reveal);
    stopHostEvents = followHostEvents(ctx, dispatchUpdate);
    document.addEventListener("keydown", onKeyDown);
  });
  onCleanup(() => {
    stopHostEvents?.();
    document.documentElement.classList.remove("tn-settings-page");
    document.removeEventListener("keydown", onKeyDown);
    stopSpriteRest?.();
    clearTimeout(revealTimer);
  });

  const activeItem = () => SETTINGS_NAV_ITEMS.find((i) => i.id === activeTab()) ?? SETTINGS_NAV_ITEMS[0];

  return (
    <div class="tn-settings-window">
      <Show when={revealed()}>
        <SettingsSidebar
          lang={lang()}
          placeholder={t("search.placeholder")}
          search={search()}
          setSearch={setSearch}
          activeTab={activeTab()}
          setActiveTab={setActiveTab}
        />
        <main class={`tn-settings-content tn-settings-content-${activeItem().id}`}>
          <header class="tn-settings-window-head">
            <div>
              <h1>{settingsNavLabel(lang(), activeItem().id)}</h1>
              <p>{settingsWindowSubtitle(activeItem().id, lang())}</p>
            </div>
            <Show when={headResult()}>
              <span class="tn-settings-status tn-settings-head-status" role="status">
                {headResult()}
              </span>
            </Show>
            <button type="button" class="tn-settings-close" onClick={closeWindow}>
              {t("action.close")}
            </button>
          </header>
          <Dynamic component={SETTINGS_PAGES[activeItem().id] ?? EmptyPage} ctx={ctx} />
        </main>
      </Show>
    </div>
  );
}

function EmptyPage(_props: { ctx: SettingsWindowContext }): JSX.Element {
  return <div class="tn-settings-page-body" />;
}
