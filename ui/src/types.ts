// The host's records as the page receives them. Each is written once, with the commands and events
// that carry it, in the shared protocol (protocol/host_commands.json, generated into
// src/generated/hostRecords.ts); a field misspelt here or in the host fails to compile. The page
// reads what it needs and ignores the rest.

import type { UsageSnapshot as HostUsageSnapshot, UsageWindow as HostUsageWindow } from "./generated/hostRecords";

export type {
  AiCliTool,
  AnswerTransport,
  CodexHookHealth,
  DiagnosticExport,
  DiagnosticsSummary,
  HookKind,
  HookRegistrationEvent,
  HostKind,
  IdeBridgeStatus,
  LegalDocument,
  LegalDocumentKind,
  MonitorInfo,
  NativeHoverEvent,
  PermissionRequest,
  PermissionRisk,
  QuestionClearEvent,
  QuestionItem,
  QuestionOption,
  QuestionRequest,
  Session,
  SessionListChanges,
  SessionStatus,
  SettingsSnapshot,
  SubagentItem,
  SubagentStatus,
  SystemTheme,
  TaskItem,
  TaskStatus,
  TimeoutPayload,
  UpdateChannel,
  UpdateCheckResult,
  UpdateProgressEvent,
  UpdateState,
  WezTermIntegrationStatus,
} from "./generated/hostRecords";

// The page's own additions to the host's records (never sent by the host).

/** A usage window as the page keeps it: the host's, or the placeholder's before the first reading,
 *  which has no message count and carries `pct` and `remaining` instead. */
export interface UsageWindow extends Omit<HostUsageWindow, "messages" | "usedPercentage"> {
  messages?: number;
  /** Read as unknown when null. */
  usedPercentage?: number | null;
  pct?: number;
  remaining?: string;
}

/** A usage reading whose windows may be the placeholder's (which has no time of its own). */
export interface UsageSnapshot extends Omit<HostUsageSnapshot, "fiveHour" | "sevenDay" | "computedAt"> {
  fiveHour: UsageWindow;
  sevenDay: UsageWindow;
  computedAt?: number;
}

/** Usage per provider as the bar keeps it: the host's payload, or the placeholder. */
export interface ProvidersUsage {
  claude?: UsageSnapshot;
  codex?: UsageSnapshot;
  gemini?: UsageSnapshot;
  computedAt: number;
}

// Records the page sends.
export interface QualityDiagnosticEvent {
  category: "integration" | "prompt" | "app" | "update";
  name: string;
  outcome?: string;
}

// Page types.
export type ProviderKey = "claude" | "codex" | "gemini";
export const PROVIDER_KEYS: readonly ProviderKey[] = ["claude", "codex", "gemini"];

export type PixelCatState = "std" | "wait" | "alert" | "edit";
export type InteractionAttention = "question" | "permission";

export type AppLanguage = "en" | "zh-TW" | "zh-CN" | "ja" | "ko";
export const APP_LANGUAGES: readonly AppLanguage[] = ["en", "zh-TW", "zh-CN", "ja", "ko"];

export type QuestionAnswerMap = Record<string, string | string[]>;
export type AnswerSource = "option" | "freeform";
export type QuestionAnswerSourceMap = Record<string, AnswerSource | AnswerSource[]>;

export interface QueuedQuestionAnswer {
  answers: QuestionAnswerMap;
  answerSources: QuestionAnswerSourceMap;
  choiceIndex: number;
  freeform?: string;
}
