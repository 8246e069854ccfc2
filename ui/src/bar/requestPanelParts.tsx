// What the permission panel and the question panel both show in their heads: the "New" mark, the
// queue count and the jump hint, and the line that says why a decision did not go.
import { Show } from "solid-js";
import type { Interactions } from "./interactions";
import { plural } from "./questions";
import type { BarView } from "./view";

export interface PanelProps {
  view: BarView;
  interactions: Interactions;
}

/** "New" while the shown request is too fresh to decide, "+n more" for the queued requests
 * behind it, and the jump hint. */
export function HeaderTail(props: { more: number; kind: "permission" | "question"; fresh: boolean }) {
  return (
    <>
      <Show when={props.fresh}>
        <span class="tn-request-new" title="Just arrived: buttons wake up in a moment">
          New
        </span>
      </Show>
      <Show when={props.more > 0}>
        <span
          class={`tn-${props.kind}-queue`}
          title={`${props.more} more ${props.kind} ${plural(props.more, "request")} queued`}
        >
          {`+${props.more} more`}
        </span>
      </Show>
      <span class="tn-jump-hint" aria-hidden="true">
        ↗
      </span>
    </>
  );
}

/** Why the last click or key on the shown request decided nothing. */
export function DecisionNotice(props: { interactions: Interactions }) {
  return (
    <Show when={props.interactions.decisionNotice()}>
      {(text) => (
        <span class="tn-decision-notice" role="status" title={text()}>
          {text()}
        </span>
      )}
    </Show>
  );
}
