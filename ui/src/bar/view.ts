// What the bar's components share: the state, the geometry and the user actions.
import { errorText, invoke } from "../bridge";
import { settingEnabled } from "../settingValues";
import type { EndGuard } from "./endGuard";
import type { BarGeometry } from "./barGeometry";
import type { Bar } from "./store";

export interface BarView {
  bar: Bar;
  geometry: BarGeometry;
  /** Whether a click on a card's End may end its session (the card did not just slide there). */
  endGuard: EndGuard;
  handleFocusTerminal: (sessionId: string, source?: string) => void;
  toggleShowAllSessions: () => void;
}

export function createBarView(bar: Bar, geometry: BarGeometry, endGuard: EndGuard): BarView {
  function handleFocusTerminal(sessionId: string, source?: string) {
    if (settingEnabled(bar.settings(), "general.disable_click_to_jump")) return;
    geometry.keepOpenForFocus();
    console.info("focus_terminal click", source ?? "?", sessionId, bar.sessions().map((s) => s.id));
    bar.setTerminalError(sessionId, null);
    invoke("focus_terminal", { sessionId }).catch((e) => {
      console.warn("focus_terminal failed", errorText(e));
      bar.setTerminalError(sessionId, errorText(e));
    });
  }

  function toggleShowAllSessions() {
    bar.setShowAllSessions(!bar.showAllSessions());
    geometry.requestExpandedSizeSoon();
  }

  return { bar, geometry, endGuard, handleFocusTerminal, toggleShowAllSessions };
}
