// Settings as the page sees them: the page-side defaults and the only ways of reading a
// setting, plus the session filters and quiet hours that depend on them. Pure functions.
import type { AppLanguage, ProviderKey, Session, SettingsSnapshot } from "./types";
import { APP_LANGUAGES, PROVIDER_KEYS } from "./types";

export const SETTINGS_DEFAULTS: Readonly<SettingsSnapshot> = Object.freeze({
  "app.language": "zh-TW",
  "display.mode": "detailed",
  "display.rainbow_layer": "false",
  "panel.font_size": "11px",
  "panel.card_height": "72px",
  "panel.max_height": "420px",
  "panel.max_width": "560px",
  "bar.collapsed_width": "0",
  "bar.collapsed_height": "0",
  "agents.show_detail": "true",
  "general.launch_at_login": "false",
  "general.expand_on_hover": "true",
  "general.hover_duration_ms": "150",
  "general.smart_suppression": "true",
  "general.hide_fullscreen": "true",
  "general.auto_hide_no_sessions": "false",
  "general.auto_collapse_mouse_leave": "true",
  "general.auto_reveal_dwell_s": "5",
  "general.dismiss_auto_reveal_outside": "false",
  "general.team_completion_expand": "false",
  "general.idle_cleanup_hours": "2",
  "general.disable_click_to_jump": "false",
  "sound.enabled": "true",
  "sound.volume": "30",
  "sound.session_start": "purr",
  "sound.task_complete": "purr",
  "sound.task_error": "purr",
  "sound.approval_needed": "purr",
  "sound.task_ack": "off",
  "sound.context_limit": "purr",
  "sound.idle_reminder": "off",
  "sound.spam_detection": "off",
  "sound.custom_name": "",
  "sound.auto_detect_probe_sessions": "true",
  "sound.quiet_hours_enabled": "false",
  "sound.quiet_hours_start": "22:00",
  "sound.quiet_hours_end": "09:00",
  "notifications.show_codex_memory_consolidation": "true",
  "notifications.show_codex_memory_writer_cwd": "true",
  "notifications.show_codex_memory_writer_prompt": "true",
  "notifications.show_codex_guardian": "true",
  "notifications.show_codex_chronicle": "true",
  "notifications.show_claude_mem": "true",
  "notifications.custom_filters": "[]",
  "shortcuts.quick_answers": "true",
  "shortcuts.settings_search": "true",
  "shortcuts.esc_close_settings": "true",
  "shortcuts.modifier": "ctrl",
  "shortcuts.toggle_panel": "Ctrl+G",
  "shortcuts.approve": "Ctrl+Y",
  "shortcuts.deny": "Ctrl+N",
  "shortcuts.always_allow": "Ctrl+A",
  "shortcuts.bypass_permissions": "Ctrl+B",
  "shortcuts.jump_terminal": "Ctrl+T",
  "usage.show_badges": "true",
  "usage.provider": "auto",
  "usage.display_value": "both",
  "usage.claude_bridge": "true",
  "usage.codex_bridge": "true",
  "usage.gemini_bridge": "true",
  "updates.auto_check": "true",
  "updates.auto_install": "false",
  "privacy.help_improve": "true",
  "privacy.share_diagnostics": "false",
  "labs.beta_updates": "false",
  "labs.restart_high_memory": "false",
  "labs.memory_threshold_mb": "800",
  "labs.claude_auto_mode": "true",
  "labs.claude_native_approvals": "false",
  "labs.codex_approval_target": "smart",
  "labs.codex_native_approvals": "false",
  "integrations.vscode_bridge_enabled": "false",
  "integrations.cursor_bridge_enabled": "false",
  "integrations.wezterm_enabled": "false",
  "integrations.disable_claude_title": "true",
  "integrations.claude_fork_path": "",
  "integrations.custom_jump_scheme": "",
  "ssh.remote_enabled": "false",
  "ssh.local_port": "17891",
  "ssh.control_master": "false",
  "ssh.platform": "linux-x64",
  "ssh.host": "",
  "ssh.user": "",
  "ssh.auth_method": "pubkey",
});

export const SOUND_EVENT_SETTING_KEYS = [
  "sound.session_start",
  "sound.task_complete",
  "sound.task_error",
  "sound.approval_needed",
  "sound.task_ack",
  "sound.context_limit",
  "sound.idle_reminder",
  "sound.spam_detection",
] as const;

/** Size limit of an imported custom sound file. */
export const CUSTOM_SOUND_MAX_BYTES = 1_500_000;

/** Settings that become custom properties of the document root. */
export const CSS_SETTING_KEYS: Readonly<Record<string, string>> = Object.freeze({
  "panel.font_size": "--tn-font-size",
  "panel.card_height": "--tn-card-height",
  "panel.max_height": "--tn-panel-max-height",
  "panel.max_width": "--tn-panel-max-width",
  "bar.collapsed_width": "--tn-collapsed-width",
  "bar.collapsed_height": "--tn-collapsed-height",
});

export function settingWithDefault(settings: SettingsSnapshot, key: string): string {
  const own = settings[key];
  if (typeof own === "string") return own;
  return SETTINGS_DEFAULTS[key] ?? "";
}

/** On unless the value is exactly "false". */
export function settingEnabled(settings: SettingsSnapshot, key: string): boolean {
  return settingWithDefault(settings, key) !== "false";
}

/** The longest decimal prefix as a number ("420px" gives 420); 0 when nothing finite parses. */
export function numericSetting(settings: SettingsSnapshot, key: string): number {
  const value = Number.parseFloat(settingWithDefault(settings, key));
  return Number.isFinite(value) ? value : 0;
}

/** The chip sound volume in percent: 0 is silent; a value that is not a number plays at the default. */
export function soundVolumePercent(settings: SettingsSnapshot): number {
  const value = Number.parseFloat(settingWithDefault(settings, "sound.volume"));
  if (!Number.isFinite(value)) return Number.parseFloat(SETTINGS_DEFAULTS["sound.volume"]);
  return Math.min(100, Math.max(0, value));
}

export function languageFromSettings(settings: SettingsSnapshot): AppLanguage {
  const value = settingWithDefault(settings, "app.language");
  return (APP_LANGUAGES as readonly string[]).includes(value) ? (value as AppLanguage) : "zh-TW";
}

export function readStringArraySetting(settings: SettingsSnapshot, key: string): string[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(settingWithDefault(settings, key));
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((v): v is string => typeof v === "string" && v.trim() !== "");
}

export function writeStringArraySetting(values: readonly string[]): string {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of values) {
    const v = raw.trim();
    if (v === "" || seen.has(v)) continue;
    seen.add(v);
    out.push(v);
  }
  return JSON.stringify(out);
}

/** "H:MM" or "HH:MM" to minutes after midnight, or null. */
export function parseClockMinutes(text: string): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const hours = Number(m[1]);
  const minutes = Number(m[2]);
  if (hours > 23 || minutes > 59) return null;
  return hours * 60 + minutes;
}

export function quietHoursActive(settings: SettingsSnapshot, now: Date = new Date()): boolean {
  if (!settingEnabled(settings, "sound.quiet_hours_enabled")) return false;
  const start = parseClockMinutes(settingWithDefault(settings, "sound.quiet_hours_start"));
  const end = parseClockMinutes(settingWithDefault(settings, "sound.quiet_hours_end"));
  if (start === null || end === null || start === end) return false;
  const current = now.getHours() * 60 + now.getMinutes();
  if (start < end) return current >= start && current < end;
  return current >= start || current < end;
}

export function isProviderKey(text: string): text is ProviderKey {
  return (PROVIDER_KEYS as readonly string[]).includes(text);
}

export function usageProviderFromSettings(settings: SettingsSnapshot): ProviderKey | null {
  const value = settingWithDefault(settings, "usage.provider").toLowerCase();
  return isProviderKey(value) ? value : null;
}

export function cssLength(text: string): string {
  const value = text.trim();
  if (value === "") return "";
  if (/([a-zA-Z]|%)$/.test(value)) return value;
  return `${value}px`;
}

// The collapsed bar's window is held to these sizes by the host; the bar is drawn the same, so a
// tiny stored size never leaves the window empty around a dot.
const COLLAPSED_SIZE_LIMITS: Readonly<Record<string, readonly [number, number]>> = {
  "bar.collapsed_width": [180, 820],
  "bar.collapsed_height": [24, 80],
};

export function applySettingsToRoot(settings: SettingsSnapshot, root: HTMLElement = document.documentElement): void {
  for (const [key, property] of Object.entries(CSS_SETTING_KEYS)) {
    const value = settingWithDefault(settings, key);
    const limits = COLLAPSED_SIZE_LIMITS[key];
    if (limits) {
      // A collapsed size that is not a positive number leaves the style sheet's default.
      const n = Number.parseFloat(value);
      if (!Number.isFinite(n) || n <= 0) {
        root.style.removeProperty(property);
      } else {
        root.style.setProperty(property, `${Math.min(Math.max(n, limits[0]), limits[1])}px`);
      }
      continue;
    }
    const length = cssLength(value);
    if (length === "") root.style.removeProperty(property);
    else root.style.setProperty(property, length);
  }
}

// Session filters.

const BUILTIN_FILTER_RULES: ReadonlyArray<readonly [string, readonly string[]]> = [
  ["notifications.show_codex_memory_consolidation", ["memory consolidation", "compact"]],
  ["notifications.show_codex_memory_writer_cwd", ["memory writer", "cwd"]],
  ["notifications.show_codex_memory_writer_prompt", ["memory writer", "prompt prefix"]],
  ["notifications.show_codex_guardian", ["guardian", "autoreview", "auto review"]],
  ["notifications.show_codex_chronicle", ["chronicle", "memory summary"]],
  ["notifications.show_claude_mem", ["claude-mem", "claude mem"]],
];

/** The terminal tag's text: the program the user really runs when known, else the reported name. */
export function sessionTerminalLabel(session: Session): string {
  return session.terminalName || session.terminal || "";
}

export function sessionFilterText(session: Session): string {
  const shown = sessionTerminalLabel(session);
  const terminal = shown === session.terminal ? [session.terminal] : [session.terminal, shown];
  return [session.agent, session.user, session.title, session.youSay, session.reply, ...terminal]
    .filter((v): v is string => typeof v === "string" && v !== "")
    .join(" ")
    .toLowerCase();
}

export function sessionMatchesText(filterText: string, patterns: readonly string[]): boolean {
  return patterns.some((p) => filterText.includes(p.toLowerCase()));
}

export function shouldShowSessionByFilters(session: Session, settings: SettingsSnapshot): boolean {
  const text = sessionFilterText(session);
  for (const [key, patterns] of BUILTIN_FILTER_RULES) {
    if (!settingEnabled(settings, key) && sessionMatchesText(text, patterns)) return false;
  }
  const custom = readStringArraySetting(settings, "notifications.custom_filters");
  return !sessionMatchesText(text, custom);
}
