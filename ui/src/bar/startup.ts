// The bar's start-up: the host's theme, settings, sessions and registrations, then its events;
// the clock of the cards' times; and the unmount that stops all of it.
import { batch, createEffect, createSignal } from "solid-js";
import { createListenerSet, errorText, invoke } from "../bridge";
import { APP_EVENTS } from "../product";
import { createSessionListReceiver } from "../sessionList";
import type {
  PermissionRequest,
  ProvidersUsage,
  QuestionClearEvent,
  QuestionRequest,
  Session,
  SettingsSnapshot,
  SystemTheme,
  TimeoutPayload,
} from "../types";
import type { BarSounds } from "./barSounds";
import type { BarState } from "./barState";
import type { createHookRegistration } from "./connection";

export interface EventHandlers {
  onPermissionRequest: (r: PermissionRequest) => void;
  onPermissionTimeout: (p: TimeoutPayload) => void;
  onQuestionRequest: (r: QuestionRequest) => void;
  onQuestionTimeout: (p: TimeoutPayload) => void;
  onQuestionClear: (p: QuestionClearEvent) => void;
  onUsage: (p: ProvidersUsage) => void;
}

export interface StartupParts {
  applyTheme: (theme: SystemTheme) => void;
  applySettingsSnapshot: (snapshot: SettingsSnapshot) => void;
  acceptSessions: (list: Session[], notify: boolean) => void;
  hooks: ReturnType<typeof createHookRegistration>;
  sounds: BarSounds;
}

/** The cards' times tick every 2 s while the cards are shown; a collapsed bar shows none, so its
 *  page is not woken for them (they are brought up to date as the bar opens). */
function createCardClock(state: BarState) {
  let clock: number | undefined;
  const [clockStarted, setClockStarted] = createSignal(false);
  createEffect(() => {
    const run = clockStarted() && state.expanded();
    if (run && clock === undefined) {
      state.setNowMs(Date.now());
      clock = window.setInterval(() => state.setNowMs(Date.now()), 2000);
    } else if (!run && clock !== undefined) {
      window.clearInterval(clock);
      clock = undefined;
    }
  });
  function stop() {
    setClockStarted(false);
    if (clock !== undefined) window.clearInterval(clock);
    clock = undefined;
  }
  return { start: () => setClockStarted(true), stop };
}

export function createBarStartup(state: BarState, parts: StartupParts) {
  const { applySettingsSnapshot, acceptSessions, hooks } = parts;
  let disposed = false;
  const { listenTo, stopAll } = createListenerSet();
  const clock = createCardClock(state);

  /** Theme and settings first, each waited for; a failure leaves the style sheet's accent or the defaults. */
  async function readLooks() {
    try {
      parts.applyTheme(await invoke("get_system_theme"));
    } catch {
      // the style sheet's accent stays
    }
    if (disposed) return;
    try {
      applySettingsSnapshot(await invoke("get_all_settings"));
    } catch (e) {
      console.warn("settings startup failed", errorText(e));
      applySettingsSnapshot({});
    }
  }

  /** The session list and Claude Code's registration, both or neither. */
  async function readSessionsAndRegistration() {
    try {
      const [list, isRegistered] = await Promise.all([invoke("list_sessions"), invoke("is_claude_code_registered")]);
      if (disposed) return;
      batch(() => {
        acceptSessions(Array.isArray(list) ? list : [], false);
        if (!hooks.claudeHeard()) state.setRegistered(isRegistered === true);
      });
    } catch (e) {
      console.warn("startup commands failed", errorText(e));
    }
  }

  async function start(handlers: EventHandlers) {
    await readLooks();
    if (disposed) return;
    await listenTo(APP_EVENTS.hookRegistration, hooks.onHookRegistration);
    if (disposed) return;
    await readSessionsAndRegistration();
    if (disposed) return;
    await hooks.readOtherHooks(() => !disposed);
    if (disposed) return;
    const sessionList = createSessionListReceiver();
    await listenTo(APP_EVENTS.sessions, (payload) => {
      const list = sessionList.accept(state.sessionSnapshot(), payload);
      if (!list) return;
      batch(() => {
        acceptSessions(list, true);
        state.setNowMs(Date.now());
      });
    });
    if (disposed) return;
    clock.start();
    await listenTo(APP_EVENTS.settingsSnapshot, (s) => applySettingsSnapshot(s));
    await listenTo(APP_EVENTS.permissionRequest, handlers.onPermissionRequest);
    await listenTo(APP_EVENTS.permissionTimeout, handlers.onPermissionTimeout);
    await listenTo(APP_EVENTS.questionRequest, handlers.onQuestionRequest);
    await listenTo(APP_EVENTS.questionTimeout, handlers.onQuestionTimeout);
    await listenTo(APP_EVENTS.questionClear, handlers.onQuestionClear);
    await listenTo(APP_EVENTS.usage, handlers.onUsage);
  }

  function dispose() {
    disposed = true;
    stopAll();
    clock.stop();
    parts.sounds.dispose();
  }

  return { start, dispose };
}
