// Which provider's usage the bar shows, and how a usage window is written in a badge.
import { settingEnabled } from "../settingValues";
import { STORAGE_KEYS, writeStored } from "../storage";
import type { ProviderKey, ProvidersUsage, SettingsSnapshot, UsageWindow } from "../types";
import { PROVIDER_KEYS } from "../types";

const BRIDGE_SETTING: Record<ProviderKey, string> = {
  claude: "usage.claude_bridge",
  codex: "usage.codex_bridge",
  gemini: "usage.gemini_bridge",
};

/** Sources that count tokens only: their badges show tokens even when the count is 0. */
const TOKEN_SOURCES = new Set(["gemini-jsonl", "jsonl-approx"]);

export type UsageTone = "cool" | "warm";

/** The payload with each provider kept only while its setting is on. */
export function visibleProviders(payload: ProvidersUsage, settings: SettingsSnapshot): ProvidersUsage {
  const visible: ProvidersUsage = { computedAt: payload.computedAt };
  for (const key of PROVIDER_KEYS) {
    const snapshot = payload[key];
    if (snapshot && settingEnabled(settings, BRIDGE_SETTING[key])) visible[key] = snapshot;
  }
  return visible;
}

/** Provider keys, in the order claude, codex, gemini, whose setting is on and that have data. */
export function visibleProviderKeysFor(payload: ProvidersUsage, settings: SettingsSnapshot): ProviderKey[] {
  const visible = visibleProviders(payload, settings);
  return PROVIDER_KEYS.filter((key) => visible[key] !== undefined && visible[key] !== null);
}

/** The chosen provider while it is visible; else the first visible one; else the chosen one. */
export function effectiveUsageProvider(active: ProviderKey, visibleKeys: readonly ProviderKey[]): ProviderKey {
  return visibleKeys.includes(active) ? active : (visibleKeys[0] ?? active);
}

/** The provider after a logo click: the next visible one after the effective one, wrapping. */
export function nextProvider(active: ProviderKey, visibleKeys: readonly ProviderKey[]): ProviderKey {
  const effective = effectiveUsageProvider(active, visibleKeys);
  if (visibleKeys.length <= 1) return effective;
  return visibleKeys[(visibleKeys.indexOf(effective) + 1) % visibleKeys.length];
}

/** After a usage event: the provider to switch to (and store) when the chosen one has no data. */
export function providerAfterUsage(active: ProviderKey, visibleKeys: readonly ProviderKey[]): ProviderKey | null {
  return !visibleKeys.includes(active) && visibleKeys.length > 0 ? visibleKeys[0] : null;
}

/** Applies a usage payload's provider rule to the bar's choice, storing a switch. */
export function followUsageProviders(
  active: ProviderKey,
  visibleKeys: readonly ProviderKey[],
  setActive: (key: ProviderKey) => void,
) {
  const next = providerAfterUsage(active, visibleKeys);
  if (next) {
    setActive(next);
    writeStored(STORAGE_KEYS.activeProvider, next);
  }
}

/** The logo click: switch (or keep) and store the result. */
export function toggleProvider(
  active: ProviderKey,
  visibleKeys: readonly ProviderKey[],
  setActive: (key: ProviderKey) => void,
) {
  const next = nextProvider(active, visibleKeys);
  setActive(next);
  writeStored(STORAGE_KEYS.activeProvider, next);
}

/** Time left until an RFC 3339 instant: "", "now", "42m", "2h13m" or "6d6h". */
export function resetsAtToRemaining(iso: string | null | undefined, nowMs: number = Date.now()): string {
  if (typeof iso !== "string" || iso === "") return "";
  const at = Date.parse(iso);
  if (!Number.isFinite(at) || at === 0) return "";
  const ms = at - nowMs;
  if (ms <= 0) return "now";
  const minutes = Math.floor(ms / 60_000);
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h${minutes % 60}m`;
  return `${Math.floor(hours / 24)}d${hours % 24}h`;
}

/** 640, 1.2k, 85k, 1.2M, 12M: nearest, halves up; the one-decimal forms always keep the decimal. */
export function compactNumber(n: number): string {
  if (n >= 10_000_000) return `${Math.round(n / 1_000_000)}M`;
  if (n >= 1_000_000) return `${(Math.round(n / 100_000) / 10).toFixed(1)}M`;
  if (n >= 10_000) return `${Math.round(n / 1_000)}k`;
  if (n >= 1_000) return `${(Math.round(n / 100) / 10).toFixed(1)}k`;
  return String(n);
}

export interface BadgeParts {
  usedText: string;
  usedClass: string;
  remainingText: string;
  showUsed: boolean;
  showRemaining: boolean;
}

/** What one badge shows for a window, by the display value ("used", "remaining" or "both"). */
export function badgeParts(
  window: UsageWindow,
  tone: UsageTone,
  displayValue: string,
  source: string | undefined,
  nowMs: number = Date.now(),
): BadgeParts {
  const mode = displayValue === "remaining" || displayValue === "both" ? displayValue : "used";
  const remaining = resetsAtToRemaining(window.resetsAt, nowMs) || window.remaining || "";
  const remainingOrUnknown = remaining || "n/a";
  const parts = (usedText: string, usedClass: string, remainingText: string): BadgeParts => ({
    usedText,
    usedClass,
    remainingText,
    showUsed: mode !== "remaining",
    showRemaining: mode !== "used",
  });
  const percent = window.usedPercentage;
  if (typeof percent === "number" && Number.isFinite(percent)) {
    return parts(`${Math.round(percent)}%`, `tn-usage-pct tn-tone-${tone}`, remaining);
  }
  const tokens = typeof window.tokens === "number" ? window.tokens : 0;
  if ((source !== undefined && TOKEN_SOURCES.has(source)) || tokens > 0) {
    const zero = tokens === 0 ? " zero" : "";
    return parts(`${compactNumber(tokens)} tok`, `tn-usage-token tn-tone-${tone}${zero}`, remainingOrUnknown);
  }
  const pct = typeof window.pct === "number" && Number.isFinite(window.pct) ? window.pct : 0;
  const zero = pct === 0 ? " zero" : "";
  return parts(`${pct}%`, `tn-usage-pct tn-tone-${tone}${zero}`, remainingOrUnknown);
}
