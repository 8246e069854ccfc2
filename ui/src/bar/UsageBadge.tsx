// One usage badge of the expanded top row: label, used part and remaining part.
import { createMemo, Show } from "solid-js";
import type { UsageWindow } from "../types";
import { badgeParts, type UsageTone } from "./usage";

export function UsageBadge(props: {
  label: string;
  window: UsageWindow;
  tone: UsageTone;
  displayValue: string;
  source?: string;
}) {
  // The remaining time is taken when the badge is drawn and when its window changes.
  const parts = createMemo(() => badgeParts(props.window, props.tone, props.displayValue, props.source));
  return (
    <span class="tn-usage">
      <span class="tn-usage-label">{props.label}</span>
      <Show when={parts().showUsed}>
        <span class={parts().usedClass}>{parts().usedText}</span>
      </Show>
      <Show when={parts().showRemaining && parts().remainingText !== ""}>
        <span class="tn-usage-rem">{parts().remainingText}</span>
      </Show>
    </span>
  );
}
