// Reusable controls of the settings pages.
import { createSignal, For, Show, type JSX } from "solid-js";
import { ChevronIcon } from "../icons";

export function SettingsSection(props: { title: string; defaultOpen?: boolean; children?: JSX.Element }) {
  const [open, setOpen] = createSignal(props.defaultOpen === true);
  return (
    <section class="tn-settings-section">
      <div class="tn-settings-section-head">
        <button type="button" class="tn-settings-section-toggle" aria-expanded={open()} onClick={() => setOpen(!open())}>
          <span class="tn-settings-section-title">{props.title}</span> <span>{open() ? "-" : "+"}</span>
        </button>
      </div>
      <Show when={open()}>
        <div class="tn-settings-section-body">{props.children}</div>
      </Show>
    </section>
  );
}

/** A label with an optional hint line under it. */
function SettingCopy(props: { label: string; hint?: string }) {
  return (
    <span class="tn-settings-copy">
      <span class="tn-settings-label">{props.label}</span>
      <Show when={props.hint}>
        <span class="tn-settings-hint">{props.hint}</span>
      </Show>
    </span>
  );
}

export interface ResetInputs {
  onReset?: () => void;
  resetDisabled?: boolean;
  resetLabel?: string;
}

export function SettingRow(
  props: { label: string; hint?: string; icon?: JSX.Element; children?: JSX.Element } & ResetInputs,
) {
  return (
    <div class="tn-settings-row">
      <Show when={props.icon}>
        <span class="tn-settings-row-icon">{props.icon}</span>
      </Show>
      <SettingCopy label={props.label} hint={props.hint} />
      <div class="tn-settings-control">
        {props.children}
        <Show when={props.onReset}>
          <button
            type="button"
            class="tn-settings-reset"
            disabled={props.resetDisabled}
            onClick={() => props.onReset?.()}
          >
            {props.resetLabel ?? "Reset"}
          </button>
        </Show>
      </div>
    </div>
  );
}

export function ToggleSetting(props: { checked: boolean; disabled?: boolean; onChange: (next: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      class={`tn-switch ${props.checked ? "on" : "off"}`}
      aria-checked={props.checked}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.checked)}
    />
  );
}

export function RangeSetting(
  props: {
    label: string;
    hint?: string;
    min: number;
    max: number;
    value: number;
    step?: number;
    disabled?: boolean;
    valueLabel?: string;
    onChange: (value: number) => void;
  } & ResetInputs,
) {
  return (
    <SettingRow
      label={props.label}
      hint={props.hint}
      onReset={props.onReset}
      resetDisabled={props.resetDisabled}
      resetLabel={props.resetLabel}
    >
      <div class="tn-settings-range">
      <input
        type="range"
        min={props.min}
        max={props.max}
        step={props.step ?? 1}
        value={props.value}
        disabled={props.disabled}
        aria-label={props.label}
        // The change event fires on release, so a drag stores one value.
        onChange={(e) => props.onChange(Number(e.currentTarget.value))}
      />
      <span class="tn-settings-value">{props.valueLabel ?? `${props.value}px`}</span>
      </div>
    </SettingRow>
  );
}

export function SegmentedSetting(props: {
  value: string;
  options: ReadonlyArray<readonly [string, string]>;
  disabled?: boolean;
  onChange: (value: string) => void;
}) {
  return (
    <div class="tn-settings-segmented" role="group">
      <For each={props.options}>
        {([value, label]) => (
          <button
            type="button"
            class="tn-settings-segment"
            classList={{ active: value === props.value }}
            disabled={props.disabled}
            onClick={() => props.onChange(value)}
          >
            {label}
          </button>
        )}
      </For>
    </div>
  );
}

export function IntegrationSourceGroup(props: {
  icon?: JSX.Element;
  title: string;
  hint?: string;
  control?: JSX.Element;
  childrenAvailable?: boolean;
  defaultOpen?: boolean;
  children?: JSX.Element;
}) {
  const [expanded, setExpanded] = createSignal(props.defaultOpen === true);
  const hasChildren = () => props.children !== undefined && props.children !== null && props.childrenAvailable !== false;
  return (
    <div class="tn-integration-source" classList={{ "tn-integration-source-open": hasChildren() && expanded() }}>
      <div class="tn-integration-source-head">
        <button
          type="button"
          class="tn-integration-source-title"
          disabled={!hasChildren()}
          aria-expanded={hasChildren() ? expanded() : undefined}
          onClick={() => setExpanded(!expanded())}
        >
          <Show when={props.icon}>{props.icon}</Show>
          <SettingCopy label={props.title} hint={props.hint} />
          <Show when={hasChildren()}>
            <span class="tn-integration-source-chevron">
              <ChevronIcon />
            </span>
          </Show>
        </button>
        <div class="tn-integration-source-control">{props.control}</div>
      </div>
      <Show when={hasChildren() && expanded()}>
        <div class="tn-integration-source-body">{props.children}</div>
      </Show>
    </div>
  );
}

export function ShortcutReference(props: { label: string; hint?: string; keys: string }) {
  const parts = () => props.keys.split("+");
  return (
    <div class="tn-settings-row tn-shortcut-row">
      <SettingCopy label={props.label} hint={props.hint} />
      <span class="tn-shortcut-keys">
        <For each={parts()}>
          {(part, i) => (
            <>
              <Show when={i() > 0}>
                <span class="tn-shortcut-plus">+</span>
              </Show>
              <kbd>{part}</kbd>
            </>
          )}
        </For>
      </span>
    </div>
  );
}

/** The result of the action beside it: a line that always keeps its place, so that nothing under
 * it moves when a result comes or goes. */
export function ResultNote(props: { message: string | null }) {
  return (
    <span class="tn-settings-status tn-settings-result-note" role="status">
      {props.message ?? ""}
    </span>
  );
}
