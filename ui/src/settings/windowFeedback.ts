// What the settings window says back: the result line (in the head, or beside an action far down
// its page) and the second click a destructive button asks for.
import { createSignal, onCleanup } from "solid-js";
import { CONFIRM_WINDOW_MS, RESULT_DEFAULT_MS, type ResultPlace } from "./context";

export function createResultLine() {
  const [lastResult, setLastResult] = createSignal<{ message: string; place: ResultPlace | null } | null>(null);
  let resultTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(resultTimer));

  function flashResult(message: string, timeoutMs: number = RESULT_DEFAULT_MS, place?: ResultPlace) {
    setLastResult({ message, place: place ?? null });
    clearTimeout(resultTimer);
    resultTimer = setTimeout(() => setLastResult(null), timeoutMs);
  }
  const resultAt = (place: ResultPlace) => (lastResult()?.place === place ? lastResult()!.message : null);
  const headResult = () => (lastResult()?.place === null ? lastResult()!.message : null);
  return { flashResult, resultAt, headResult };
}

export function createConfirmButtons() {
  // The destructive button awaiting its second click; each button arms only itself.
  const [armedConfirm, setArmedConfirm] = createSignal<string | null>(null);
  let confirmTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(confirmTimer));

  const confirming = (button: string) => armedConfirm() === button;

  async function confirmThen(button: string, action: () => Promise<void>) {
    if (!confirming(button)) {
      setArmedConfirm(button);
      clearTimeout(confirmTimer);
      confirmTimer = setTimeout(() => setArmedConfirm(null), CONFIRM_WINDOW_MS);
      return;
    }
    try {
      await action();
    } finally {
      setArmedConfirm(null);
      clearTimeout(confirmTimer);
    }
  }
  return { confirming, confirmThen };
}
