// Whether the bar hears an agent: the first-run consent and Claude Code's registration, and the
// registration state of the other agents' hooks, as start-up reads it and the host reports it.
import { batch } from "solid-js";
import { errorText, invoke, type EventPayload } from "../bridge";
import { APP_EVENTS } from "../product";
import { STORAGE_KEYS, writeStored } from "../storage";
import type { BarState } from "./barState";
import type { OtherHooks } from "./sessions";

export function createConsent(state: BarState) {
  /** Asks the host what registering would write now (the file may have changed since the dialog
   *  last showed); the dialog shows the host's text as it is, or why there is none. */
  async function loadConsentPreview() {
    try {
      const text = await invoke("claude_code_hook_preview");
      state.setConsentPreview({ text: typeof text === "string" ? text : "" });
    } catch (e) {
      state.setConsentPreview({ error: errorText(e) });
    }
  }

  async function connectClaudeCode() {
    state.setRegisterError(null);
    try {
      const result = await invoke("register_claude_code_hook");
      batch(() => {
        state.setRegistered(true);
        writeStored(STORAGE_KEYS.consentDismissed, null);
        state.setConsentDismissed(false);
      });
      console.info("Claude Code hook registered", result);
    } catch (e) {
      state.setRegisterError(errorText(e));
      void loadConsentPreview();
    }
  }

  function declineConsent() {
    writeStored(STORAGE_KEYS.consentDismissed, new Date().toISOString());
    state.setConsentDismissed(true);
  }

  function reopenConsent() {
    writeStored(STORAGE_KEYS.consentDismissed, null);
    state.setConsentDismissed(false);
  }

  return { loadConsentPreview, connectClaudeCode, declineConsent, reopenConsent };
}

/** Registration follows whichever window changes it; an answer of the start-up question that
 *  comes after such news is older than it. This keeps what was heard, for start-up to respect. */
export function createHookRegistration(state: BarState) {
  let registrationHeard = false;
  const otherHeard = new Set<keyof OtherHooks>();
  const setOther = (kind: keyof OtherHooks, on: boolean) => state.setOtherHooks((hooks) => ({ ...hooks, [kind]: on }));
  // Codex runs its hooks only once they are trusted: registered alone is not on.
  const readCodexHooks = () =>
    invoke("codex_hook_health").then((health) => health?.runnable === true);

  function onHookRegistration(e: EventPayload<typeof APP_EVENTS.hookRegistration>) {
    if (e?.kind === "gemini" || e?.kind === "cursor") {
      otherHeard.add(e.kind);
      setOther(e.kind, e.registered === true);
      return;
    }
    if (e?.kind === "codex") {
      otherHeard.add("codex");
      readCodexHooks()
        .then((on) => setOther("codex", on))
        .catch((error) => console.warn("codex_hook_health failed", errorText(error)));
      return;
    }
    if (e?.kind !== "claude") return;
    registrationHeard = true;
    state.setRegistered(e.registered === true);
    if (e.registered === true) {
      writeStored(STORAGE_KEYS.consentDismissed, null);
      state.setConsentDismissed(false);
      state.setRegisterError(null);
    }
  }

  /** The other integrations, each on its own: one that cannot be read stays off. `stillWanted`
   *  is asked once the answers are in. */
  async function readOtherHooks(stillWanted: () => boolean) {
    const others: [keyof OtherHooks, () => Promise<boolean>][] = [
      ["codex", readCodexHooks],
      ["gemini", () => invoke("is_gemini_hook_registered").then((on) => on === true)],
      ["cursor", () => invoke("is_cursor_hook_registered").then((on) => on === true)],
    ];
    const states = await Promise.allSettled(others.map(([, read]) => read()));
    if (!stillWanted()) return;
    states.forEach((s, i) => {
      const kind = others[i][0];
      if (s.status === "fulfilled") {
        if (!otherHeard.has(kind)) setOther(kind, s.value);
      } else {
        console.warn(`${kind} hook state unavailable`, errorText(s.reason));
      }
    });
  }

  return { onHookRegistration, readOtherHooks, claudeHeard: () => registrationHeard };
}
