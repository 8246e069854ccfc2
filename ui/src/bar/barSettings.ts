// Applying the host's settings to the bar (state, root style values, chip sound, usage provider)
// and the mute button's writes.
import { batch } from "solid-js";
import { errorText, invoke } from "../bridge";
import {
  applySettingsToRoot,
  quietHoursActive,
  settingEnabled,
  SETTINGS_DEFAULTS,
  soundVolumePercent,
  usageProviderFromSettings,
} from "../settingValues";
import { chipSound } from "../sounds";
import { loadCustomSoundUrl } from "../storage";
import type { SettingsSnapshot } from "../types";
import type { BarState } from "./barState";

export function createSettingsAccess(state: BarState) {
  const { settings, muted } = state;

  function applySettingsSnapshot(snapshot: SettingsSnapshot) {
    const merged = { ...SETTINGS_DEFAULTS, ...(snapshot ?? {}) };
    batch(() => {
      state.setSettings(merged);
      state.setCustomSoundUrl(loadCustomSoundUrl());
      applySettingsToRoot(merged);
      chipSound.setVolume(soundVolumePercent(merged));
      const mute = !settingEnabled(merged, "sound.enabled");
      chipSound.setMuted(mute);
      state.setMuted(mute);
      const provider = usageProviderFromSettings(merged);
      if (provider) state.setActiveProvider(provider);
    });
  }

  async function handleToggleMute() {
    const kept = settings();
    // The button does the opposite of what it shows. Quiet hours show it muted whatever
    // sound.enabled says, so there its Unmute ends the quiet hours instead of turning sound off.
    const quiet = quietHoursActive(kept);
    const writes: Array<[string, string]> = quiet
      ? [...(muted() ? [["sound.enabled", "true"] as [string, string]] : []), ["sound.quiet_hours_enabled", "false"]]
      : [["sound.enabled", muted() ? "true" : "false"]];
    applySettingsSnapshot({ ...kept, ...Object.fromEntries(writes) });
    let confirmed = kept;
    for (const [key, value] of writes) {
      try {
        confirmed = await invoke("set_setting", { key, value });
        applySettingsSnapshot(confirmed);
      } catch (e) {
        console.warn(`set ${key} failed`, errorText(e));
        applySettingsSnapshot(confirmed);
        return;
      }
    }
  }

  return { applySettingsSnapshot, handleToggleMute };
}
