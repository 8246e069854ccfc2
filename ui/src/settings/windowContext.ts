// The one context every settings page gets, made once per window: the settings as the window holds
// them and the way a change is saved, with the result line, the confirm buttons and the host's
// status (windowFeedback.ts, hostStatus.ts) and the About page's update state (aboutState.ts).
import { createMemo, createSignal } from "solid-js";
import { errorText, invoke } from "../bridge";
import {
  applySettingsToRoot,
  languageFromSettings,
  numericSetting,
  quietHoursActive,
  SETTINGS_DEFAULTS,
  settingEnabled,
  settingWithDefault,
  soundVolumePercent,
} from "../settingValues";
import { chipSound } from "../sounds";
import { readStored, STORAGE_KEYS } from "../storage";
import type { SettingsSnapshot, UpdateProgressEvent } from "../types";
import { createAboutState } from "./aboutState";
import { RESULT_FAILED_MS, type SettingsWindowContext } from "./context";
import { createHostStatus, loadSettingsWindow } from "./hostStatus";
import { settingsInlineText, settingsText } from "./i18n";
import { createConfirmButtons, createResultLine } from "./windowFeedback";

/** The settings snapshot, read through the defaults, and what follows from it. */
function createWindowSettings() {
  const [settings, setSettings] = createSignal<SettingsSnapshot>({ ...SETTINGS_DEFAULTS });
  const [customSoundUrl, setCustomSoundUrl] = createSignal(readStored(STORAGE_KEYS.customSoundDataUrl) ?? "");
  const lang = createMemo(() => languageFromSettings(settings()));
  const setting = (key: string) => settingWithDefault(settings(), key);

  function applySnapshot(snapshot: SettingsSnapshot) {
    const merged: SettingsSnapshot = { ...SETTINGS_DEFAULTS, ...(snapshot ?? {}) };
    setSettings(merged);
    setCustomSoundUrl(readStored(STORAGE_KEYS.customSoundDataUrl) ?? "");
    applySettingsToRoot(merged);
    chipSound.setVolume(soundVolumePercent(merged));
    chipSound.setMuted(settingWithDefault(merged, "sound.enabled") === "false");
  }

  function playSettingsSound(play: () => void) {
    if (!settingEnabled(settings(), "sound.enabled") || quietHoursActive(settings())) return;
    chipSound.setMuted(false);
    play();
  }

  function playSettingsPreviewSound(play: () => void) {
    if (!settingEnabled(settings(), "sound.enabled")) return;
    chipSound.setMuted(false);
    play();
  }

  return {
    lang,
    t: (key: string) => settingsText(lang(), key),
    i18n: (english: string) => settingsInlineText(lang(), english),
    settings,
    setting,
    enabled: (key: string) => settingEnabled(settings(), key),
    numberSetting: (key: string) => numericSetting(settings(), key),
    isDefaultSetting: (key: string) => setting(key) === settingWithDefault(SETTINGS_DEFAULTS, key),
    applySnapshot,
    customSoundUrl,
    setCustomSoundUrl,
    playSettingsSound,
    playSettingsPreviewSound,
  };
}

export function createSettingsWindowContext() {
  const values = createWindowSettings();
  const [busy, setBusy] = createSignal(false);
  const [customFilterInput, setCustomFilterInput] = createSignal("");
  const { headResult, ...results } = createResultLine();
  const updateHandlers = new Set<(event: UpdateProgressEvent) => void>();
  const failedText = (error: unknown) => `${values.t("status.failed")}: ${errorText(error)}`;

  async function saveSetting(key: string, value: string) {
    const before = values.settings();
    values.applySnapshot({ ...before, [key]: value });
    setBusy(true);
    try {
      const answer = await invoke("set_setting", { key, value });
      values.applySnapshot(answer ?? {});
      results.flashResult(values.t("status.saved"));
    } catch (error) {
      console.warn("set_setting failed", errorText(error));
      values.applySnapshot(before);
      results.flashResult(failedText(error), RESULT_FAILED_MS);
      values.playSettingsSound(() => chipSound.error());
    } finally {
      setBusy(false);
    }
  }

  const base: Omit<SettingsWindowContext, "about"> = {
    ...values,
    ...results,
    ...createConfirmButtons(),
    ...createHostStatus(),
    busy,
    setBusy,
    saveSetting,
    resetSetting: (key: string) => saveSetting(key, settingWithDefault(SETTINGS_DEFAULTS, key)),
    failedText,
    loadSettingsWindow: () => loadSettingsWindow(ctx),
    customFilterInput,
    setCustomFilterInput,
    onUpdateEvent: (handler) => {
      updateHandlers.add(handler);
      return () => void updateHandlers.delete(handler);
    },
  };
  const ctx = base as SettingsWindowContext;
  ctx.about = createAboutState(ctx);
  updateHandlers.add((event) => ctx.about.applyUpdateProgressEvent(event));
  const dispatchUpdate = (event: UpdateProgressEvent) => updateHandlers.forEach((h) => h(event));
  return { ctx, headResult, dispatchUpdate };
}
