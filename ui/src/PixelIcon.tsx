// The animated pixel cat and its companion sprite, stepped through their sheets by the sprite clock,
// or drawn by the host over the page where it offers to (hostSprites.ts): the element then keeps
// its box and its label and draws nothing itself.
import { createSignal, Show, useContext } from "solid-js";
import { hostDrawsSheet, useHostSprite } from "./hostSprites";
import { useSheetAtSize } from "./sheetScale";
import { spritesAwake, SpritesShown, useSpriteMotion } from "./spriteClock";
import type { PixelCatState } from "./types";
import catStd from "./assets/pixel-cat/cat-std-sheet.png?no-inline";
import catWait from "./assets/pixel-cat/cat-wait-sheet.png?no-inline";
import catAlert from "./assets/pixel-cat/cat-alert-sheet.png?no-inline";
import catEdit from "./assets/pixel-cat/cat-edit-sheet.png?no-inline";
import companionStd from "./assets/pixel-cat/companion-std-sheet.png?inline";
import companionWait from "./assets/pixel-cat/companion-wait-sheet.png?inline";
import companionAlert from "./assets/pixel-cat/companion-alert-sheet.png?inline";
import companionEdit from "./assets/pixel-cat/companion-edit-sheet.png?inline";

export const PIXEL_CAT_ASSETS: Readonly<Record<PixelCatState, string>> = {
  std: catStd,
  wait: catWait,
  alert: catAlert,
  edit: catEdit,
};

export const PIXEL_COMPANION_ASSETS: Readonly<Record<PixelCatState, string>> = {
  std: companionStd,
  wait: companionWait,
  alert: companionAlert,
  edit: companionEdit,
};

export interface PixelIconProps {
  agent: string;
  active?: boolean;
  large?: boolean;
  sessionIcon?: boolean;
  size?: number;
  companionSize?: number;
  state?: PixelCatState;
  showCompanion?: boolean;
}

export function pixelIconState(props: Pick<PixelIconProps, "state" | "active">): PixelCatState {
  return props.state ?? (props.active ? "edit" : "std");
}

export function PixelIcon(props: PixelIconProps) {
  const state = () => pixelIconState(props);
  const size = () => props.size ?? (props.large ? 34 : props.sessionIcon ? 28 : 23);
  const companionSize = () => props.companionSize ?? (props.large ? 30 : props.sessionIcon ? 24 : 20);
  const withCompanion = () => props.showCompanion !== false;
  const catSheet = () => `cat-${state()}`;
  const companionSheet = () => `companion-${state()}`;
  const [catEl, setCatEl] = createSignal<HTMLElement>();
  const [companionEl, setCompanionEl] = createSignal<HTMLElement>();
  // Whether the host draws each sprite now: it offers to and the sprite rests where the host can
  // follow it (hostSprites.ts hands a moving layout to the page).
  const shown = useContext(SpritesShown);
  const moving = () => spritesAwake() && shown();
  const catHeld = useHostSprite(() => (shown() ? catEl() : undefined), catSheet, () => PIXEL_CAT_ASSETS[state()], moving);
  const companionHeld = useHostSprite(
    () => (shown() && withCompanion() ? companionEl() : undefined),
    companionSheet,
    () => PIXEL_COMPANION_ASSETS[state()],
    moving,
  );
  const catByHost = () => hostDrawsSheet(catSheet()) && catHeld();
  const companionByHost = () => withCompanion() && hostDrawsSheet(companionSheet()) && companionHeld();
  const motion = useSpriteMotion(
    () => true,
    () => catByHost() && (!withCompanion() || companionByHost()),
  );
  const catSheetShown = useSheetAtSize(() => PIXEL_CAT_ASSETS[state()], size);
  const companionSheetShown = useSheetAtSize(() => PIXEL_COMPANION_ASSETS[state()], companionSize);
  return (
    <span
      classList={{
        "tn-pixel-wrap": true,
        [`tn-pixel-${state()}`]: true,
        active: !!props.active,
        large: !!props.large,
        "tn-pixel-session": !!props.sessionIcon,
        "tn-pixel-no-companion": !withCompanion(),
      }}
      style={{
        "--tn-cat-sheet": `url("${catSheetShown()}")`,
        "--tn-cat-frame": `${size()}px`,
        "--tn-companion-sheet": `url("${companionSheetShown()}")`,
        "--tn-companion-frame": `${companionSize()}px`,
      }}
    >
      <span
        ref={setCatEl}
        class="tn-pixel-cat-sprite"
        classList={{ "tn-pixel-by-host": catByHost() }}
        role="img"
        aria-label={`${props.agent} pixel mascot`}
        style={{ "background-position": catByHost() ? undefined : `${-motion.frame() * size()}px 0` }}
      />
      <Show when={withCompanion()}>
        <span
          ref={setCompanionEl}
          class="tn-pixel-companion-sprite"
          classList={{ "tn-pixel-by-host": companionByHost() }}
          aria-hidden="true"
          style={{ "background-position": companionByHost() ? undefined : `${-motion.frame() * companionSize()}px 0` }}
        />
      </Show>
    </span>
  );
}
