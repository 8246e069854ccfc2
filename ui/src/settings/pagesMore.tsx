// Shortcuts, usage and labs pages.
import { For } from "solid-js";
import { errorText, invoke } from "../bridge";
import { ClaudeLogo, CodexLogo, GeminiLogo } from "../icons";
import type { PageProps } from "./context";
import { SettingRow, SettingsSection, ShortcutReference, ToggleSetting } from "./controls";
import { busyAction } from "./actions";
import { chipSound } from "../sounds";

import { SegmentedRow, SelectRow, SwitchRow } from "./rows";

export function ShortcutsPage(props: PageProps) {
  const ctx = props.ctx;
  const t = ctx.t;
  const i = ctx.i18n;
  const panel: ReadonlyArray<readonly [string, string]> = [
    ["Approve", ctx.setting("shortcuts.approve")],
    ["Deny", ctx.setting("shortcuts.deny")],
    ["Always Allow", ctx.setting("shortcuts.always_allow")],
    ["Bypass Permissions", ctx.setting("shortcuts.bypass_permissions")],
    ["Jump to Terminal", ctx.setting("shortcuts.jump_terminal")],
    ["Select Option", "Ctrl+1-9"],
    ["Submit Multi-Select", "Ctrl+Enter"],
    ["Navigate Sessions", "↑+↓"],
  ];
  return (
    <div class="tn-settings-page-body">
      <SettingsSection title={t("section.keyboard")} defaultOpen>
        <SelectRow
          ctx={ctx}
          key="shortcuts.modifier"
          label={i("Modifier Key")}
          options={[["ctrl", "Control"], ["alt", "Alt"], ["win", "Win"], ["ctrl-shift", "Ctrl+Shift"]]}
        />
        <SwitchRow ctx={ctx} key="shortcuts.quick_answers" label={t("label.quick_answers")} hint={t("hint.quick_answers")} reset />
        <SwitchRow ctx={ctx} key="shortcuts.settings_search" label={t("label.settings_search")} hint={t("hint.settings_search")} reset />
        <SwitchRow ctx={ctx} key="shortcuts.esc_close_settings" label={t("label.esc_close_settings")} hint={t("hint.esc_close_settings")} reset />
        <p class="tn-settings-note">{t("note.shortcut_scope")}</p>
      </SettingsSection>
      <SettingsSection title={i("Global Shortcuts")} defaultOpen>
        <ShortcutReference
          label={i("Toggle Panel")}
          hint={i("Open from anywhere; arrows navigate, Enter jumps.")}
          keys={ctx.setting("shortcuts.toggle_panel")}
        />
        <ShortcutReference label={i("Collapse Panel")} hint={i("Active only when the panel is expanded.")} keys="Esc" />
      </SettingsSection>
      <SettingsSection title={i("Panel Shortcuts")} defaultOpen>
        <For each={panel}>{([label, keys]) => <ShortcutReference label={i(label)} keys={keys} />}</For>
      </SettingsSection>
    </div>
  );
}

export function UsagePage(props: PageProps) {
  const ctx = props.ctx;
  const t = ctx.t;
  const i = ctx.i18n;
  return (
    <div class="tn-settings-page-body">
      <SettingsSection title={t("section.usage_limits")} defaultOpen>
        <SwitchRow ctx={ctx} key="usage.show_badges" label={t("label.show_usage_badges")} hint={t("hint.show_usage_badges")} reset />
        <SegmentedRow
          ctx={ctx}
          key="usage.provider"
          label={t("label.preferred_provider")}
          hint={t("hint.usage_provider")}
          reset
          options={[
            ["auto", t("option.auto")],
            ["claude", t("label.claude_code")],
            ["codex", t("label.codex")],
            ["gemini", "Gemini"],
          ]}
        />
        <SegmentedRow
          ctx={ctx}
          key="usage.display_value"
          label={i("Display value")}
          options={[
            ["used", i("Used")],
            ["remaining", i("Remaining")],
            ["both", i("Both")],
          ]}
        />
      </SettingsSection>
      <SettingsSection title={i("Usage Connections")} defaultOpen>
        <SwitchRow
          ctx={ctx}
          key="usage.claude_bridge"
          icon={<ClaudeLogo class="tn-provider-logo" />}
          label={i("Claude Usage Bridge")}
          hint={i(
            "Mewlark reads Claude usage from Status Line input. Your existing Status Line display stays unchanged; disabling this only hides Mewlark's connection.",
          )}
        />
        <SwitchRow
          ctx={ctx}
          key="usage.codex_bridge"
          icon={<CodexLogo class="tn-provider-logo" />}
          label={i("Codex Usage Bridge")}
          hint={i("Reads Codex usage from local Codex usage files when detected.")}
        />
        <SwitchRow
          ctx={ctx}
          key="usage.gemini_bridge"
          icon={<GeminiLogo class="tn-provider-logo" />}
          label={i("Gemini Usage Bridge")}
          hint={i("Reads Gemini CLI usage from local Gemini chat transcripts when detected.")}
        />
      </SettingsSection>
    </div>
  );
}

export function LabsPage(props: PageProps) {
  const ctx = props.ctx;
  const t = ctx.t;
  const i = ctx.i18n;
  const toggleDebug = () =>
    busyAction(ctx, async () => {
      const on = await invoke("set_debug_mode_enabled", { enabled: !ctx.debugMode() });
      ctx.setDebugMode(on === true);
      ctx.flashResult(on === true ? t("status.debug_on") : t("status.debug_off"), 3400);
    });
  const openLogFolder = async () => {
    try {
      console.info("log folder", await invoke("open_log_folder"));
      ctx.flashResult(t("status.log_opened"));
    } catch (error) {
      console.warn("open_log_folder failed", errorText(error));
      ctx.flashResult(ctx.failedText(error), 4200);
      ctx.playSettingsSound(() => chipSound.error());
    }
  };
  return (
    <div class="tn-settings-page-body">
      <SettingsSection title={i("Beta Updates")} defaultOpen>
        <SwitchRow
          ctx={ctx}
          key="labs.beta_updates"
          label={i("Beta Updates")}
          hint={i("Get early access to new features. Beta versions may be less stable.")}
        />
      </SettingsSection>
      <SettingsSection title={i("Stability")} defaultOpen>
        <SwitchRow
          ctx={ctx}
          key="labs.restart_high_memory"
          label={i("Restart when memory is high")}
          hint={i("Optional safety net. Relaunches only when memory stays high and all sessions are idle.")}
        />
        <SettingRow label={i("Memory threshold")}>
          <input
            type="number"
            class="tn-settings-input"
            min={256}
            max={4096}
            aria-label={i("Memory threshold")}
            value={ctx.setting("labs.memory_threshold_mb")}
            disabled={ctx.busy() || !ctx.enabled("labs.restart_high_memory")}
            onChange={(e) => void ctx.saveSetting("labs.memory_threshold_mb", e.currentTarget.value)}
          />
        </SettingRow>
      </SettingsSection>
      <SettingsSection title="Claude Code" defaultOpen>
        <SwitchRow
          ctx={ctx}
          key="labs.claude_auto_mode"
          label={i("Use Auto Mode instead of Bypass")}
          hint={i("Replace Bypass with Auto Mode. Claude Code decides each action's safety itself.")}
        />
        <SwitchRow
          ctx={ctx}
          key="labs.claude_native_approvals"
          label={i("Use Native Claude Code Approvals")}
          hint={i("Skip Mewlark approval cards and approval notifications.")}
        />
      </SettingsSection>
      <SettingsSection title="Codex" defaultOpen>
        <SelectRow
          ctx={ctx}
          key="labs.codex_approval_target"
          label={i("Codex Approval Target")}
          hint={i("Smart keeps approval in the terminal tab you are viewing; otherwise Mewlark.")}
          options={[
            ["smart", i("Smart (by focus)")],
            ["notch", i("Always Mewlark")],
            ["inline", i("Always Inline")],
          ]}
        />
        <SwitchRow
          ctx={ctx}
          key="labs.codex_native_approvals"
          label={i("Use Native Codex Approvals")}
          hint={i("Skip Mewlark approval cards and let Codex or AutoReview decide in the terminal.")}
        />
      </SettingsSection>
      <SettingsSection title={t("section.diagnostics")} defaultOpen>
        <SettingRow label={t("label.debug_mode")} hint={t("hint.debug_mode")}>
          <ToggleSetting checked={ctx.debugMode()} disabled={ctx.busy()} onChange={() => void toggleDebug()} />
        </SettingRow>
        <div class="tn-settings-actions">
          <button type="button" class="tn-settings-item" onClick={() => void openLogFolder()}>
            {t("action.open_log_folder")}
          </button>
        </div>
      </SettingsSection>
    </div>
  );
}
