// Why the last focus or dismiss of a session's terminal did not happen, shown on its card until
// the next attempt (an action that did not happen must say so), and the dismiss itself.
import { createSignal } from "solid-js";
import { errorText, invoke } from "../bridge";

export function createTerminalErrors() {
  const [terminalErrors, setTerminalErrors] = createSignal<ReadonlyMap<string, string>>(new Map());
  function setTerminalError(sessionId: string, error: string | null) {
    const next = new Map(terminalErrors());
    if (error === null) next.delete(sessionId);
    else next.set(sessionId, error);
    setTerminalErrors(next);
  }
  const terminalError = (sessionId: string) => terminalErrors().get(sessionId) ?? null;

  async function handleDismissSession(sessionId: string) {
    setTerminalError(sessionId, null);
    try {
      await invoke("dismiss_session", { sessionId });
    } catch (e) {
      console.warn("dismiss_session failed", errorText(e));
      setTerminalError(sessionId, errorText(e));
    }
  }

  return { terminalError, setTerminalError, handleDismissSession };
}
