// Measuring what the bar's detail needs: the session list, the question panel, or the consent
// dialog of the empty detail. The measured height feeds the expanded bar's height.
import { createEffect, createSignal } from "solid-js";
import { DETAIL_BOTTOM_SAFETY, type RowHeights } from "./heightRules";
import type { Bar } from "./store";

/** The height the detail's content would take without scrolling (0 when there is nothing to measure):
 *  the session list; the question panel alone (the rows under it are counted by the geometry); the
 *  consent dialog of the empty detail. */
function naturalDetailHeight(detail: HTMLElement, question: boolean, empty: boolean): number {
  if (question) {
    const panel = detail.querySelector<HTMLElement>(".tn-question");
    const list = panel?.querySelector<HTMLElement>(".tn-question-list");
    // The panel's scroll height, not its box: while the detail is still growing, the panel is
    // squeezed below its own header and padding, and its box would under-count them.
    return panel && list ? panel.scrollHeight - list.clientHeight + list.scrollHeight : 0;
  }
  if (empty) return detail.querySelector<HTMLElement>(".tn-consent")?.scrollHeight ?? 0;
  return (detail.querySelector<HTMLElement>(".tn-sessions") ?? detail).scrollHeight;
}

export interface DetailMeasureInputs {
  detail: () => HTMLElement | undefined;
  rows: () => RowHeights;
  cap: () => number;
  questionShown: () => boolean;
  requestExpandedSize: () => Promise<void>;
}

/** Re-measures whenever what the detail shows may have changed size. Texts wrap by the bar's
 *  width, which grows for 0.3 s after an expansion starts: `widthSettled` measures again then. */
export function measureDetail(bar: Bar, i: DetailMeasureInputs) {
  const [widthSettled, setWidthSettled] = createSignal(0);
  createEffect(() => {
    const deps = [
      bar.expanded(), bar.sessionCount(), bar.showAllSessions(), bar.visibleSessions().length,
      i.rows().active, i.rows().summary, i.cap(), bar.displayMode(), bar.activeQuestion(), bar.settings(),
      bar.connected(), bar.consentDismissed(), bar.registerError(), bar.consentPreview(), widthSettled(),
    ];
    void deps;
    if (!i.questionShown() && bar.pendingCount() > 0) {
      bar.setMeasuredDetailHeight(0);
      return;
    }
    requestAnimationFrame(() => {
      const detail = i.detail();
      if (!detail) return;
      const style = getComputedStyle(detail);
      const padding = (Number.parseFloat(style.paddingTop) || 0) + (Number.parseFloat(style.paddingBottom) || 0);
      const content = naturalDetailHeight(detail, i.questionShown(), bar.sessionCount() === 0);
      const measured = content > 0 ? Math.ceil(content + padding + DETAIL_BOTTOM_SAFETY) : 0;
      if (Math.abs(measured - bar.measuredDetailHeight()) > 1) bar.setMeasuredDetailHeight(measured);
      if (bar.expanded()) void i.requestExpandedSize();
    });
  });
  return { widthSettled: () => setWidthSettled((n) => n + 1) };
}
