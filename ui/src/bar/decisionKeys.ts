// The keys that decide the shown request: Ctrl+Y / Ctrl+N on a permission panel, Ctrl+1..9 on a
// question's options.
import { onCleanup } from "solid-js";
import { settingEnabled } from "../settingValues";
import type { QuestionAnswerMap } from "../types";
import { normalizedQuestions, questionKey } from "./questions";
import type { Bar } from "./store";

// The shown question panel's own choice (what a click on an option does), while it is shown.
type Chooser = (questionIndex: number, label: string, position: number) => void;

export function createDecisionKeys(
  bar: Bar,
  handlePermissionDecision: (allow: boolean) => Promise<void>,
  handleQuestionAnswer: (answers: QuestionAnswerMap, choiceIndex?: number) => Promise<void>,
) {
  /** Ctrl+Y allows and Ctrl+N denies the request of the open permission panel. */
  function onPermissionKey(e: KeyboardEvent): boolean {
    if (!e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return false;
    const allow = e.code === "KeyY" || e.key.toLowerCase() === "y";
    if (!allow && !(e.code === "KeyN" || e.key.toLowerCase() === "n")) return false;
    // Only a panel the user can see: never an unseen request behind a collapsed bar or a question.
    if (!bar.expanded() || bar.activeQuestion() || !bar.firstPending()) return false;
    e.preventDefault();
    void handlePermissionDecision(allow);
    return true;
  }

  let chooseInPanel: Chooser | null = null;
  /** Called by the question panel while it is shown; returns what lets it go again. */
  function setPanelChooser(choose: Chooser): () => void {
    chooseInPanel = choose;
    return () => {
      if (chooseInPanel === choose) chooseInPanel = null;
    };
  }

  /** Ctrl+1..9 picks that option of the shown question's first single-select question, as a
   * click does: the answer goes out once every question has one. */
  function onKeyDown(e: KeyboardEvent) {
    if (onPermissionKey(e)) return;
    if (!settingEnabled(bar.settings(), "shortcuts.quick_answers")) return;
    if (!e.ctrlKey || e.altKey || e.metaKey) return;
    const request = bar.activeQuestion();
    if (!request) return;
    const m = /^Digit([1-9])$/.exec(e.code) ?? /^([1-9])$/.exec(e.key);
    if (!m) return;
    const n = Number(m[1]);
    const first = normalizedQuestions(request)[0];
    if (!first || first.multi_select || n > first.options.length) return;
    e.preventDefault();
    if (chooseInPanel) chooseInPanel(0, first.options[n - 1].label, n - 1);
    else if (normalizedQuestions(request).length === 1)
      void handleQuestionAnswer({ [questionKey(first)]: first.options[n - 1].label }, n - 1);
  }

  function install() {
    window.addEventListener("keydown", onKeyDown);
    onCleanup(() => window.removeEventListener("keydown", onKeyDown));
  }

  return { setPanelChooser, install };
}
