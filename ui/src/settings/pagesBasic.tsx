// General, language and display pages.
import { Show } from "solid-js";
import { errorText, invoke } from "../bridge";
import { PixelIcon } from "../PixelIcon";
import { chipSound } from "../sounds";
import { busyAction } from "./actions";
import type { PageProps, SettingsWindowContext } from "./context";
import { RangeSetting, ResultNote, SettingRow, SettingsSection } from "./controls";
import { SegmentedRow, SelectControl, SelectRow, SwitchRow } from "./rows";

/** The two-click "Reset always-allow grants" button. */
export function ResetGrantsButton(props: PageProps) {
  const ctx = props.ctx;
  const run = () =>
    busyAction(ctx, async () => {
      const n = Number(await invoke("revoke_all_grants")) || 0;
      ctx.flashResult(
        n === 0
          ? ctx.t("status.no_grants")
          : ctx.t("status.grants_cleared").replace("{count}", String(n)).replace("{plural}", n === 1 ? "" : "s"),
        undefined,
        "grants",
      );
      ctx.playSettingsSound(() => chipSound.allow());
    }, undefined, "grants");
  return (
    <button
      type="button"
      class="tn-settings-danger"
      classList={{ "tn-settings-confirming": ctx.confirming("reset-grants") }}
      disabled={ctx.busy()}
      onClick={() => void ctx.confirmThen("reset-grants", run)}
    >
      {ctx.confirming("reset-grants") ? ctx.t("action.confirm_again") : ctx.t("action.reset_grants")}
    </button>
  );
}

export function GeneralPage(props: PageProps) {
  const ctx = props.ctx;
  const i = ctx.i18n;
  const hover = () => ctx.numberSetting("general.hover_duration_ms");
  return (
    <div class="tn-settings-page-body">
      <SettingsSection title={i("System")} defaultOpen>
        <SwitchRow ctx={ctx} key="general.launch_at_login" label={i("Launch at Login")} />
      </SettingsSection>
      <SettingsSection title={i("Expansion")} defaultOpen>
        <SwitchRow ctx={ctx} key="general.expand_on_hover" label={i("Expand notch on hover")} />
        <RangeSetting
          label={i("Hover duration")}
          min={0}
          max={1000}
          step={50}
          value={hover()}
          valueLabel={`${(hover() / 1000).toFixed(2)}s`}
          disabled={ctx.busy() || !ctx.enabled("general.expand_on_hover")}
          onReset={() => void ctx.resetSetting("general.hover_duration_ms")}
          resetDisabled={ctx.busy() || ctx.isDefaultSetting("general.hover_duration_ms")}
          resetLabel={ctx.t("action.reset")}
          onChange={(v) => void ctx.saveSetting("general.hover_duration_ms", String(v))}
        />
        <SwitchRow
          ctx={ctx}
          key="general.smart_suppression"
          label={i("Smart suppression")}
          hint={i("Do not auto-expand when the agent terminal tab is in focus.")}
        />
      </SettingsSection>
      <SettingsSection title={i("Visibility")} defaultOpen>
        <SwitchRow ctx={ctx} key="general.hide_fullscreen" label={i("Hide in fullscreen")} />
        <SwitchRow ctx={ctx} key="general.auto_hide_no_sessions" label={i("Auto-hide when no active sessions")} />
      </SettingsSection>
      <SettingsSection title={i("Dismissal")} defaultOpen>
        <SwitchRow ctx={ctx} key="general.auto_collapse_mouse_leave" label={i("Auto-collapse on mouse leave")} />
        <SelectRow
          ctx={ctx}
          key="general.auto_reveal_dwell_s"
          label={i("Auto reveal dwell")}
          hint={i("How long completion and warning reveals stay open.")}
          options={[["3", "3s"], ["5", "5s"], ["8", "8s"], ["12", "12s"]]}
        />
        <SwitchRow
          ctx={ctx}
          key="general.dismiss_auto_reveal_outside"
          label={i("Dismiss auto reveal on outside click")}
          hint={i("Outside clicks close completion and warning reveals immediately.")}
        />
        <SwitchRow
          ctx={ctx}
          key="general.team_completion_expand"
          label={i("Auto-expand when an Agent Team member completes")}
          hint={i("Off by default so subagent completions do not pull the panel forward.")}
        />
        <SelectRow
          ctx={ctx}
          key="general.idle_cleanup_hours"
          label={i("Idle session cleanup")}
          hint={i("Applies to sessions without a clear close signal.")}
          options={[
            ["1", i("1 hour")],
            ["2", i("2 hours (default)")],
            ["4", i("4 hours")],
            ["8", i("8 hours")],
          ]}
        />
      </SettingsSection>
      <SettingsSection title={i("Interaction")} defaultOpen>
        <SwitchRow
          ctx={ctx}
          key="general.disable_click_to_jump"
          label={i("Disable click-to-jump")}
          hint={i("When enabled, clicking a session will not switch to its terminal or IDE.")}
        />
      </SettingsSection>
      <SettingsSection title={ctx.t("section.maintenance")} defaultOpen>
        <div class="tn-settings-actions">
          <ResetGrantsButton ctx={ctx} />
          <ResultNote message={ctx.resultAt("grants")} />
        </div>
      </SettingsSection>
    </div>
  );
}

export function LanguagePage(props: PageProps) {
  const ctx = props.ctx;
  return (
    <div class="tn-settings-page-body">
      <SettingsSection title={ctx.t("section.interface_language")} defaultOpen>
        <SegmentedRow
          ctx={ctx}
          key="app.language"
          label={ctx.t("label.language")}
          hint={ctx.t("hint.language")}
          options={[
            ["en", ctx.t("option.english")],
            ["zh-TW", ctx.t("option.traditional_chinese")],
            ["zh-CN", ctx.t("option.simplified_chinese")],
            ["ja", ctx.t("option.japanese")],
            ["ko", ctx.t("option.korean")],
          ]}
        />
      </SettingsSection>
    </div>
  );
}

const FONT_SIZES = Array.from({ length: 14 }, (_, n) => `${n + 5}px`);

function monitorOptions(ctx: SettingsWindowContext): Array<readonly [string, string]> {
  const list = ctx.monitors();
  if (list.length === 0) return [["0", ctx.t("display.fallback_monitor") + ctx.t("display.current_suffix")]];
  return list.map((m) => [String(m.index), m.name + (m.current ? ctx.t("display.current_suffix") : "")] as const);
}

function selectedMonitor(ctx: SettingsWindowContext): string {
  const stored = ctx.setting("display.monitor_index");
  if (stored !== "") return stored;
  const current = ctx.monitors().find((m) => m.current);
  return current ? String(current.index) : "0";
}

async function saveMonitor(ctx: SettingsWindowContext, value: string) {
  if (!/^-?\d+$/.test(value.trim())) return;
  const index = Number.parseInt(value, 10);
  await busyAction(ctx, async () => {
    const answer = await invoke("set_active_monitor", { index });
    ctx.applySnapshot(answer ?? {});
    try {
      ctx.setMonitors((await invoke("list_monitors")) ?? []);
    } catch (error) {
      console.warn("list_monitors failed", errorText(error));
    }
    ctx.flashResult(ctx.t("status.display_moved"));
  });
}

function pxRange(ctx: SettingsWindowContext, key: string, label: string, min: number, max: number) {
  return (
    <RangeSetting
      label={label}
      min={min}
      max={max}
      value={ctx.numberSetting(key)}
      disabled={ctx.busy()}
      onReset={() => void ctx.resetSetting(key)}
      resetDisabled={ctx.busy() || ctx.isDefaultSetting(key)}
      resetLabel={ctx.t("action.reset")}
      onChange={(v) => void ctx.saveSetting(key, `${v}px`)}
    />
  );
}

function collapsedRange(ctx: SettingsWindowContext, key: string, label: string, max: number, step: number) {
  const value = () => ctx.numberSetting(key);
  return (
    <RangeSetting
      label={label}
      min={0}
      max={max}
      step={step}
      value={value()}
      valueLabel={value() === 0 ? ctx.t("option.auto") : `${value()}px`}
      disabled={ctx.busy()}
      onReset={() => void ctx.resetSetting(key)}
      resetDisabled={ctx.busy() || ctx.isDefaultSetting(key)}
      resetLabel={ctx.t("action.reset")}
      onChange={(v) => void ctx.saveSetting(key, String(v))}
    />
  );
}

function LivePreview(props: PageProps) {
  const ctx = props.ctx;
  const size = (key: string, fallback: number) => {
    const n = ctx.numberSetting(key);
    return `${n > 0 ? n : fallback}px`;
  };
  const clean = () => ctx.setting("display.mode") === "clean";
  const count = () => (clean() ? 3 : 1);
  return (
    <div
      class={`tn-settings-preview ${clean() ? "tn-display-clean" : "tn-display-detailed"}`}
      aria-hidden="true"
      style={{
        "--tn-preview-width": size("bar.collapsed_width", 200),
        "--tn-preview-height": size("bar.collapsed_height", 30),
      }}
    >
      <span class="tn-preview-icon">
        <PixelIcon agent="Codex" state="edit" active showCompanion={false} />
      </span>
      <span class="tn-status-dot tn-status-edit" title={ctx.t("status.active")} />
      <span class="tn-preview-title">{clean() ? ctx.t("display.preview_clean") : ctx.t("display.preview_detailed")}</span>
      <span class="tn-preview-count" aria-label={`${count()} ${count() === 1 ? "session" : "sessions"}`}>
        {count()}
        {/* Hidden below 360 px of preview width, as on the collapsed bar. */}
        <span class="tn-idle-count-word"> session</span>
      </span>
    </div>
  );
}

function AgentPreview(props: PageProps) {
  const ctx = props.ctx;
  const i = ctx.i18n;
  const row = (cls: string, agent: string, state: "std" | "edit" | "alert" | "wait", name: string, line: string, mark: string) => (
    <div class={`tn-agent-preview-row ${cls}`}>
      <PixelIcon agent={agent} state={state} showCompanion={false} />
      <b>{name}</b>
      <span>{line}</span>
      <span>{mark}</span>
    </div>
  );
  return (
    <div class="tn-settings-agent-preview" aria-hidden="true">
      <div class="tn-agent-preview-head">
        <span>{i("Agent activity detail")}</span> <span>{i("2 active")}</span>
      </div>
      {row("done", "Claude", "std", "Review", i("Read config files"), i("Done"))}
      {row("running", "Codex", "edit", "Explore", i("Search API endpoints"), "8s")}
      <Show when={ctx.setting("agents.show_detail") !== "false"}>
        <div class="tn-agent-preview-row tn-agent-preview-child">
          <span>{i("Detail")}</span>
          <b>Grep</b>
          <span>{i("Visible when enabled")}</span>
        </div>
      </Show>
      {row("waiting", "Claude", "alert", "Waiting", i("Needs your decision"), "?")}
      {row("queued", "Codex", "wait", "Plan", i("Preparing next step"), "2")}
    </div>
  );
}

export function DisplayPage(props: PageProps) {
  const ctx = props.ctx;
  const t = ctx.t;
  return (
    <div class="tn-settings-page-body">
      <SettingsSection title={t("section.live_preview")} defaultOpen>
        <LivePreview ctx={ctx} />
      </SettingsSection>
      <SettingsSection title={t("section.bar")} defaultOpen>
        <SegmentedRow
          ctx={ctx}
          key="display.mode"
          label={t("label.mode")}
          hint={t("hint.mode")}
          reset
          options={[
            ["clean", t("option.clean")],
            ["detailed", t("option.detailed")],
          ]}
        />
        <SwitchRow ctx={ctx} key="display.rainbow_layer" label={t("label.rainbow_layer")} hint={t("hint.rainbow_layer")} reset strict />
        <SettingRow
          label={t("label.display")}
          hint={t("hint.display")}
          onReset={() => void saveMonitor(ctx, "0")}
          resetDisabled={ctx.busy() || selectedMonitor(ctx) === "0"}
          resetLabel={t("action.reset")}
        >
          <SelectControl
            value={selectedMonitor(ctx)}
            options={monitorOptions(ctx)}
            label={t("label.display")}
            disabled={ctx.busy() || ctx.monitors().length === 0}
            onChange={(v) => void saveMonitor(ctx, v)}
          />
        </SettingRow>
      </SettingsSection>
      <SettingsSection title={t("section.panel")} defaultOpen>
        <SelectRow
          ctx={ctx}
          key="panel.font_size"
          label={t("label.content_font")}
          hint={t("hint.content_font")}
          reset
          options={FONT_SIZES.map((s) => [s, s.replace("px", " pt")] as const)}
        />
        <div class="tn-settings-card-preview" aria-hidden="true">
          {t("label.completion_card_height")}
        </div>
        {pxRange(ctx, "panel.card_height", t("label.completion_card_height"), 60, 160)}
        {pxRange(ctx, "panel.max_height", t("label.max_panel_height"), 140, 680)}
        {pxRange(ctx, "panel.max_width", t("label.max_panel_width"), 360, 820)}
      </SettingsSection>
      <SettingsSection title={t("section.collapsed_bar")} defaultOpen>
        <p class="tn-settings-note">{t("note.collapsed_auto")}</p>
        {collapsedRange(ctx, "bar.collapsed_width", t("label.collapsed_width"), 820, 10)}
        {collapsedRange(ctx, "bar.collapsed_height", t("label.collapsed_height"), 80, 2)}
      </SettingsSection>
      <SettingsSection title={ctx.i18n("Agents")} defaultOpen>
        <SwitchRow ctx={ctx} key="agents.show_detail" label={t("label.agent_detail")} hint={t("hint.agent_detail")} />
        <AgentPreview ctx={ctx} />
      </SettingsSection>
    </div>
  );
}

