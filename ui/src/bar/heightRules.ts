// Height rules of the expanded bar. Pure: the bar feeds in its state, gets pixels back.

export const TOPBAR_HEIGHT = 30;
export const SESSION_PANEL_CHROME_HEIGHT = 2;
export const ACTIVE_SESSION_ROW_HEIGHT = 68;
export const SUMMARY_SESSION_ROW_HEIGHT = 64;
export const SUMMARY_SESSION_ROW_CAP = 96;
export const SHOW_ALL_BUTTON_HEIGHT = 30;
export const QUESTION_PANEL_BAR_HEIGHT = 300;
export const QUESTION_SESSION_LIST_MAX_HEIGHT = 170;
export const EMPTY_PANEL_BAR_HEIGHT = 246;
export const MIN_SESSION_BAR_HEIGHT = 146;
export const MAX_EXPANDED_BAR_HEIGHT = 420;
export const DETAIL_BOTTOM_SAFETY = 8;
export const NATIVE_HOVER_GUTTER = 12;
export const QUESTION_PREVIEW_LIMIT = 4;

export interface RowHeights {
  active: number;
  summary: number;
}

/** Row heights from `panel.card_height` (its numeric value, 0 when unreadable). */
export function rowHeights(cardHeight: number): RowHeights {
  const active = Math.max(ACTIVE_SESSION_ROW_HEIGHT, cardHeight === 0 ? ACTIVE_SESSION_ROW_HEIGHT : cardHeight);
  const summary = Math.max(SUMMARY_SESSION_ROW_HEIGHT, Math.min(SUMMARY_SESSION_ROW_CAP, active - 8));
  return { active, summary };
}

export function heightCap(maxHeight: number): number {
  return maxHeight === 0 ? MAX_EXPANDED_BAR_HEIGHT : maxHeight;
}

export function estimatedSessionBarHeight(rows: RowHeights, visibleCards: number, showAllButton: boolean): number {
  return (
    TOPBAR_HEIGHT +
    SESSION_PANEL_CHROME_HEIGHT +
    rows.active +
    Math.max(0, visibleCards - 1) * rows.summary +
    (showAllButton ? SHOW_ALL_BUTTON_HEIGHT : 0)
  );
}

/** `panelHeight`: what the question panel itself needs (0 when not measured); it grows the bar
 *  past the usual height, so a second question and its Submit are not buried in a scroll area. */
export function questionBarHeight(cap: number, rows: RowHeights, rowCount: number, toggle: boolean, panelHeight = 0): number {
  const list =
    rowCount === 0
      ? 0
      : Math.min(QUESTION_SESSION_LIST_MAX_HEIGHT, rowCount * rows.summary + (toggle ? SHOW_ALL_BUTTON_HEIGHT : 0) + 10);
  return Math.min(cap, Math.max(QUESTION_PANEL_BAR_HEIGHT, TOPBAR_HEIGHT + panelHeight) + list);
}

export interface ExpandedHeightInput {
  cap: number;
  rows: RowHeights;
  questionShown: boolean;
  questionRowCount: number;
  questionToggle: boolean;
  permissionPending: boolean;
  sessionCount: number;
  visibleCards: number;
  showAllButton: boolean;
  /** What the detail's content needs: the session list, the question panel or the empty detail. */
  measuredDetailHeight: number;
}

export function expandedBarHeight(i: ExpandedHeightInput): number {
  if (i.questionShown) return questionBarHeight(i.cap, i.rows, i.questionRowCount, i.questionToggle, i.measuredDetailHeight);
  if (i.permissionPending) return QUESTION_PANEL_BAR_HEIGHT;
  // The consent dialog may need more than the empty detail's height; it grows up to the cap.
  if (i.sessionCount === 0) return Math.max(EMPTY_PANEL_BAR_HEIGHT, Math.min(i.cap, TOPBAR_HEIGHT + i.measuredDetailHeight));
  const content =
    i.measuredDetailHeight > 0
      ? i.measuredDetailHeight
      : estimatedSessionBarHeight(i.rows, i.visibleCards, i.showAllButton) - TOPBAR_HEIGHT;
  return Math.min(i.cap, Math.max(MIN_SESSION_BAR_HEIGHT, TOPBAR_HEIGHT + content));
}

export function detailHeight(expandedHeight: number): number {
  return Math.max(0, expandedHeight - TOPBAR_HEIGHT);
}

export function nativeExpandedHeight(expandedHeight: number): number {
  return expandedHeight + NATIVE_HOVER_GUTTER;
}
