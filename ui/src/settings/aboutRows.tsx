// The rows the About page's cards are made of: the row's glyph, and a row with a switch.
import { Show } from "solid-js";
import { AboutGlyph, type AboutGlyphKind } from "../icons";
import type { SettingsWindowContext } from "./context";
import { ToggleSetting } from "./controls";

export function RowGlyph(props: { kind: AboutGlyphKind }) {
  return (
    <span class="tn-about-row-icon">
      <AboutGlyph kind={props.kind} />
    </span>
  );
}

/** A setting switched on the About page; `label` and `hint` are its English texts. */
export function AboutSwitchRow(props: {
  ctx: SettingsWindowContext;
  settingKey: string;
  label: string;
  glyph: AboutGlyphKind;
  hint?: string;
}) {
  const ctx = props.ctx;
  const i = ctx.i18n;
  return (
    <div class="tn-about-row">
      <RowGlyph kind={props.glyph} />
      <span class="tn-settings-copy">
        <span class="tn-about-row-label">{i(props.label)}</span>
        <Show when={props.hint}>
          <span class="tn-about-row-hint">{i(props.hint!)}</span>
        </Show>
      </span>
      <ToggleSetting
        checked={ctx.enabled(props.settingKey)}
        disabled={ctx.busy()}
        onChange={(next) => void ctx.saveSetting(props.settingKey, next ? "true" : "false")}
      />
    </div>
  );
}
