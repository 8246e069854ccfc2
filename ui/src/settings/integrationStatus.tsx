// What each integration's state reads as on the Integrations page: its pill (text and tone), its
// hint, the outcome it is counted under, and the pill itself.
import type { CodexHookHealth, IdeBridgeStatus, Session, WezTermIntegrationStatus } from "../types";
import type { SettingsWindowContext } from "./context";

export type Tone = "on" | "warn" | "off";
export type Pill = readonly [string, Tone];
export type Ide = "vscode" | "cursor";

export const IDE_NAME: Record<Ide, string> = { vscode: "VS Code", cursor: "Cursor" };

export function codexHookPill(health: CodexHookHealth | null): Pill {
  if (!health) return ["status.inactive", "off"];
  const tone: Tone = health.runnable ? "on" : health.registered ? "warn" : "off";
  if (health.runnable) return ["status.active", tone];
  if (health.modifiedEvents?.length) return ["Trust stale", tone];
  if (health.untrustedEvents?.length) return ["Needs trust", tone];
  if (health.disabledEvents?.length) return ["Disabled", tone];
  return ["status.inactive", tone];
}

export function bridgePill(on: boolean, s: IdeBridgeStatus | null): Pill {
  if (!on) return ["Off", "off"];
  if (s?.installed && s.needsRepair) return ["Needs repair", "warn"];
  if (s?.installed && s.needsReload) return ["Needs reload", "warn"];
  if (s?.installed && s.responding) return ["Ready", "on"];
  if (s?.installed) return ["Installed", "warn"];
  if (s && !s.sourceAvailable) return ["Source missing", "warn"];
  return ["status.missing", "off"];
}

export function bridgeHint(ide: Ide, on: boolean, s: IdeBridgeStatus | null): string {
  const name = IDE_NAME[ide];
  if (s?.installed && !on) return "Installed, but Mewlark will use fallback terminal switching until this is turned on.";
  if (s?.installed && s.needsRepair) return `Installed files are stale or ${name} does not list the bridge. Click Repair.`;
  if (s?.installed && s.responding) return `${name} bridge is responding; Mewlark will use it before UIA fallback.`;
  if (s?.installed && s.needsReload) return `Installed, but ${name} has not loaded the bridge yet. Reload or restart ${name}.`;
  if (s && !s.sourceAvailable) return `Local ${name} bridge source was not found.`;
  return `Install the small ${name} extension when you want precise terminal switching.`;
}

export function weztermPill(on: boolean, s: WezTermIntegrationStatus | null, sessions: number): Pill {
  const tone: Tone = !on ? "off" : s?.responding || sessions > 0 ? "on" : s?.sourceAvailable || s?.timedOut ? "warn" : "off";
  if (!on) return ["Off", tone];
  if (s?.responding) return ["Ready", tone];
  if (s?.timedOut) return ["Timeout", tone];
  if (s?.sourceAvailable) return ["Installed", tone];
  return [s ? "status.missing" : "status.inactive", tone];
}

export function weztermHint(on: boolean, s: WezTermIntegrationStatus | null): string | undefined {
  if (!on) return undefined;
  if (s?.responding) return "WezTerm is ready for session switching.";
  if (s?.timedOut) return "WezTerm did not respond in time; Mewlark will keep other integrations isolated.";
  if (s?.sourceAvailable) return "WezTerm is installed. Open a WezTerm session and click Check.";
  return "Enable this only when you use WezTerm sessions.";
}

export const bridgeOutcome = (s: IdeBridgeStatus | null) =>
  s?.needsRepair ? "needs_repair" : s?.responding ? "ready" : s?.installed ? "installed" : "missing";
export const weztermOutcome = (s: WezTermIntegrationStatus | null) =>
  s?.timedOut ? "timeout" : s?.responding ? "ready" : s?.sourceAvailable ? "installed" : "missing";

export function shellSessionCount(sessions: readonly Session[]): number {
  return sessions.filter((s) => {
    if (s.hostKind === "vscode" || s.hostKind === "cursor") return false;
    if (s.hostKind === "windows-terminal" || s.hostKind === "conhost-direct") return true;
    const text = [s.hostKind, s.terminal, s.title, s.consoleTitle, s.tabName]
      .filter((v) => typeof v === "string" && v !== "")
      .join(" ")
      .toLowerCase();
    return ["powershell", "pwsh", "cmd", "windows terminal", "console"].some((w) => text.includes(w));
  }).length;
}

/** A pill in the window's language: a dotted name is a window text, anything else an inline one. */
export function StatusPill(props: { ctx: SettingsWindowContext; pill: Pill }) {
  const text = () => (props.pill[0].includes(".") ? props.ctx.t(props.pill[0]) : props.ctx.i18n(props.pill[0]));
  return <span class={`tn-toggle-pill tn-toggle-${props.pill[1]}`}>{text()}</span>;
}
