// When the bar plays which chip sound, and which settings silence it.
import type { Accessor } from "solid-js";
import { quietHoursActive, settingEnabled, settingWithDefault } from "../settingValues";
import { chipSound } from "../sounds";
import type { Session, SettingsSnapshot } from "../types";

export const SESSION_COMPLETION_QUIET_MS = 8000;

export type BuiltinSound = "questionAlert" | "permissionAlert" | "tap" | "allow" | "deny" | "complete" | "error";

export interface BarSoundInputs {
  settings: Accessor<SettingsSnapshot>;
  customSoundUrl: Accessor<string>;
  /** The shown (filtered) sessions at this moment. */
  sessions: Accessor<Session[]>;
  /** Whether a permission request or question is pending for the session. */
  hasPendingFor: (sessionId: string) => boolean;
  now?: () => Date;
}

export function createBarSounds(inputs: BarSoundInputs) {
  const now = inputs.now ?? (() => new Date());
  const seen = new Set<string>();
  let startListSeen = false;
  const wasRunning = new Map<string, boolean>();
  const timers = new Map<string, number>();
  let completionListSeen = false;

  const soundEnabled = () =>
    settingEnabled(inputs.settings(), "sound.enabled") && !quietHoursActive(inputs.settings(), now());

  function playSound(sound: BuiltinSound) {
    if (!soundEnabled()) return;
    chipSound.setMuted(false);
    chipSound[sound]();
  }

  function playEventSound(modeKey: string, sound: BuiltinSound) {
    if (!soundEnabled()) return;
    chipSound.setMuted(false);
    const mode = settingWithDefault(inputs.settings(), modeKey);
    if (mode === "off") return;
    if (mode === "custom" && chipSound.custom(inputs.customSoundUrl())) return;
    chipSound[sound]();
  }

  function syncSessionStartSounds(list: readonly Session[], notify: boolean) {
    for (const s of list) {
      if (seen.has(s.id)) continue;
      seen.add(s.id);
      if (notify && startListSeen && s.status !== "archived") playEventSound("sound.session_start", "questionAlert");
    }
    startListSeen = true;
  }

  function cancelTimer(id: string) {
    const t = timers.get(id);
    if (t !== undefined) {
      window.clearTimeout(t);
      timers.delete(id);
    }
  }

  function queueCompletion(session: Session) {
    if (timers.has(session.id)) return;
    const remembered = session.lastRunningEventAt ?? 0;
    const id = session.id;
    timers.set(
      id,
      window.setTimeout(() => {
        timers.delete(id);
        const current = inputs.sessions().find((s) => s.id === id);
        if (!current || current.status === "active") return;
        if (inputs.hasPendingFor(id)) return;
        if ((current.lastRunningEventAt ?? 0) !== remembered) return;
        if ((current.subagents ?? []).some((a) => a.status === "in_progress")) return;
        playEventSound("sound.task_complete", "complete");
      }, SESSION_COMPLETION_QUIET_MS),
    );
  }

  function syncSessionCompletionState(list: readonly Session[], notify: boolean) {
    for (const s of list) {
      const was = wasRunning.get(s.id) === true;
      const is = s.status === "active";
      if (is) cancelTimer(s.id);
      if (notify && completionListSeen && was && !is && s.status !== "archived") queueCompletion(s);
      wasRunning.set(s.id, is);
    }
    const ids = new Set(list.map((s) => s.id));
    for (const id of [...wasRunning.keys()]) if (!ids.has(id)) wasRunning.delete(id);
    for (const id of [...timers.keys()]) if (!ids.has(id)) cancelTimer(id);
    completionListSeen = true;
  }

  function dispose() {
    for (const id of [...timers.keys()]) cancelTimer(id);
  }

  return { soundEnabled, playSound, playEventSound, syncSessionStartSounds, syncSessionCompletionState, dispose };
}

export type BarSounds = ReturnType<typeof createBarSounds>;
