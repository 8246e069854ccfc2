// Rows that pages build from a setting key: a switch, a segmented choice, a select.
import { For } from "solid-js";
import type { JSX } from "solid-js";
import type { SettingsWindowContext } from "./context";
import { SegmentedSetting, SettingRow, ToggleSetting } from "./controls";

interface KeyedRow {
  ctx: SettingsWindowContext;
  key: string;
  label: string;
  hint?: string;
  icon?: JSX.Element;
  reset?: boolean;
  disabled?: boolean;
}

function resetInputs(props: KeyedRow) {
  return props.reset
    ? {
        onReset: () => void props.ctx.resetSetting(props.key),
        resetDisabled: props.ctx.busy() || props.ctx.isDefaultSetting(props.key),
        resetLabel: props.ctx.t("action.reset"),
      }
    : {};
}

/** A switch storing "true"/"false"; on unless "false", or only when "true" with `strict`. */
export function SwitchRow(props: KeyedRow & { strict?: boolean }) {
  const checked = () => (props.strict ? props.ctx.setting(props.key) === "true" : props.ctx.enabled(props.key));
  return (
    <SettingRow label={props.label} hint={props.hint} icon={props.icon} {...resetInputs(props)}>
      <ToggleSetting
        checked={checked()}
        disabled={props.ctx.busy() || props.disabled}
        onChange={(next) => void props.ctx.saveSetting(props.key, next ? "true" : "false")}
      />
    </SettingRow>
  );
}

export function SegmentedRow(props: KeyedRow & { options: ReadonlyArray<readonly [string, string]> }) {
  return (
    <SettingRow label={props.label} hint={props.hint} {...resetInputs(props)}>
      <SegmentedSetting
        value={props.ctx.setting(props.key)}
        options={props.options}
        disabled={props.ctx.busy() || props.disabled}
        onChange={(v) => void props.ctx.saveSetting(props.key, v)}
      />
    </SettingRow>
  );
}

export function SelectRow(props: KeyedRow & { options: ReadonlyArray<readonly [string, string]> }) {
  return (
    <SettingRow label={props.label} hint={props.hint} {...resetInputs(props)}>
      <SelectControl
        value={props.ctx.setting(props.key)}
        options={props.options}
        label={props.label}
        disabled={props.ctx.busy() || props.disabled}
        onChange={(v) => void props.ctx.saveSetting(props.key, v)}
      />
    </SettingRow>
  );
}

export function SelectControl(props: {
  value: string;
  options: ReadonlyArray<readonly [string, string] | readonly [string, string, boolean]>;
  label: string;
  disabled?: boolean;
  onChange: (value: string) => void;
}) {
  return (
    <select
      class="tn-settings-select"
      aria-label={props.label}
      disabled={props.disabled}
      value={props.value}
      onChange={(e) => props.onChange(e.currentTarget.value)}
    >
      <For each={props.options}>
        {(o) => (
          <option value={o[0]} selected={o[0] === props.value} disabled={o[2] === true}>
            {o[1]}
          </option>
        )}
      </For>
    </select>
  );
}
