// The bar window's root: collapsed summary or expanded top row, and the detail below it.
import { createEffect, Match, onCleanup, onMount, Show, Switch } from "solid-js";
import { spriteProbe } from "../hostSprites";
import { setSpritesAwake, SpritesShown } from "../spriteClock";
import { createEndGuard } from "./endGuard";
import { EmptyDetail, EmptyIdleSummary, IdleSummary, SessionList } from "./cards";
import { createBarGeometry } from "./barGeometry";
import { createInteractions } from "./interactions";
import { PermissionPanel, QuestionLayout } from "./panels";
import { createBar } from "./store";
import { ExpandedTopBar } from "./TopBar";
import { settleTransitionsAfterChanges } from "./transitionSettle";
import { createBarView } from "./view";

export function BarWindow() {
  const bar = createBar();
  let shellEl: HTMLDivElement | undefined;
  let barEl: HTMLDivElement | undefined;
  let detailEl: HTMLDivElement | undefined;
  const interactions = createInteractions(bar);
  const geometry = createBarGeometry(
    bar,
    { shell: () => shellEl, bar: () => barEl, detail: () => detailEl },
    () => interactions.questionContextSessions().length,
  );
  const endGuard = createEndGuard(() => detailEl, bar.expanded);
  const view = createBarView(bar, geometry, endGuard);
  interactions.attach(view);
  // A collapsed bar with nothing going on keeps its cats still, so the window does not redraw.
  createEffect(() =>
    setSpritesAwake(
      bar.expanded() ||
        bar.pendingCount() + bar.questionCount() > 0 ||
        bar.sessions().some((s) => s.status === "active" || s.status === "awaiting"),
    ),
  );

  // The bar's size transitions end on time even where the engine skips frames: a panel's buttons
  // are where they stay before they arm.
  settleTransitionsAfterChanges(
    () => [barEl, detailEl],
    () => [bar.expanded(), geometry.expandedHeight(), geometry.barDetailHeight(), bar.settings()],
  );

  onMount(() => {
    if (spriteProbe()) document.documentElement.classList.add("tn-sprite-probe");
    geometry.install();
    interactions.install();
    endGuard.install();
    void bar.start(interactions.handlers);
  });
  onCleanup(() => bar.dispose());

  return (
    <div
      ref={shellEl}
      class="tn-shell"
      onPointerEnter={geometry.onPointerEnter}
      onPointerMove={geometry.onPointerMove}
      onPointerLeave={geometry.onPointerLeave}
    >
      <div
        ref={barEl}
        onPointerDown={geometry.onBarPointerDown}
        classList={{
          "tn-bar": true,
          expanded: bar.expanded(),
          idle: !bar.expanded(),
          [`tn-display-${bar.displayMode()}`]: true,
          "tn-bar-awaiting": bar.pendingCount() + bar.questionCount() > 0,
          "tn-attention-glow-off": bar.settings()["display.rainbow_layer"] === "false",
          "tn-bar-pinned": bar.pinned(),
          "tn-bar-collapsing": bar.collapsing(),
        }}
        style={{
          "--tn-expanded-height": `${geometry.expandedHeight()}px`,
          "--tn-detail-height": `${geometry.barDetailHeight()}px`,
        }}
      >
        <div class="tn-bar-inner">
          <Show
            when={bar.expanded()}
            fallback={
              <Show when={bar.sessionCount() > 0} fallback={<EmptyIdleSummary view={view} />}>
                <IdleSummary view={view} />
              </Show>
            }
          >
            <ExpandedTopBar view={view} />
          </Show>
          <div ref={detailEl} class="tn-detail">
            <SpritesShown.Provider value={bar.expanded}>
              <Switch fallback={<EmptyDetail view={view} />}>
                <Match when={bar.activeQuestion()}>
                  <QuestionLayout view={view} interactions={interactions} />
                </Match>
                <Match when={bar.firstPending()}>
                  <PermissionPanel view={view} interactions={interactions} />
                </Match>
                <Match when={bar.sessionCount() > 0}>
                  <SessionList view={view} />
                </Match>
              </Switch>
            </SpritesShown.Provider>
          </div>
        </div>
      </div>
    </div>
  );
}
