// Page copies of the host's records. Only the fields the page reads are declared; anything
// else the host sends is ignored, and optional fields may be missing. Which command answers with
// which record, and which event carries which, is the shared protocol's
// (protocol/host_commands.json, generated into src/generated/hostProtocol.ts).

export type SessionStatus = "active" | "idle" | "archived" | "awaiting" | (string & {});

export interface TaskItem {
  content: string;
  status: "pending" | "in_progress" | "completed" | (string & {});
  activeForm?: string;
}

export interface SubagentItem {
  id: string;
  title: string;
  kind?: string;
  status: "in_progress" | "completed" | "failed" | (string & {});
  lastEventAt?: number;
}

export interface Session {
  id: string;
  user: string;
  title: string;
  youSay?: string;
  reply?: string;
  agent: string;
  terminal: string;
  /** The terminal program the user really runs (xterm, Konsole, VS Code, ...), when the host knows it. */
  terminalName?: string;
  /** The tmux pane the agent runs in ("%3"), when it runs inside tmux. */
  tmuxPane?: string;
  /** The kitty window the agent runs in ("4"), when kitty's remote control reaches it. */
  kittyWindowId?: string;
  status: SessionStatus;
  /** Orders sessions with equal status and time, as the host does. */
  lastEventSeq?: number;
  lastEventAt?: number;
  lastRunningEventAt?: number;
  timeAgo?: string;
  pidChain?: number[];
  wtPid?: number;
  hostPid?: number;
  consoleHwnd?: number;
  weztermPane?: string;
  tasks?: TaskItem[];
  subagents?: SubagentItem[];
}

/** What "mewlark:sessions" carries after the whole list: the records that changed and the ids that went away. */
export interface SessionListChanges {
  changed?: Session[];
  removed?: string[];
}

export interface PermissionRequest {
  request_id: string;
  session_id: string;
  agent: string;
  tool: string;
  target: string;
  diff?: string | null;
  risk: "low" | "medium" | "high" | (string & {});
}

export interface QuestionOption {
  label: string;
  description?: string;
}

export interface QuestionItem {
  index?: number;
  header?: string;
  question: string;
  multi_select?: boolean;
  allow_freeform?: boolean;
  options: QuestionOption[];
}

export interface QuestionRequest {
  request_id: string;
  session_id: string;
  agent: string;
  answer_transport: "terminal" | "hook" | (string & {});
  hook_event_name?: string;
  question: string;
  options: QuestionOption[];
  allow_freeform?: boolean;
  questions?: QuestionItem[];
}

export interface QuestionClearEvent {
  request_id?: string;
  session_id?: string;
}

export interface TimeoutPayload {
  request_id: string;
}

/** Whether the pointer is over the bar, as the host's hover probe sees it. */
export interface NativeHoverEvent {
  inside?: boolean;
}

/** A hook registered or removed, whichever window asked for it. */
export interface HookRegistrationEvent {
  kind: "claude" | "codex" | "cursor" | "gemini";
  registered: boolean;
}

export type SettingsSnapshot = Record<string, string>;

export interface SystemTheme {
  accent: string;
  accentRgba: string;
}

export interface UsageWindow {
  tokens: number;
  usedPercentage?: number | null;
  resetsAt?: string;
  pct?: number;
  remaining?: string;
}

export interface UsageSnapshot {
  fiveHour: UsageWindow;
  sevenDay: UsageWindow;
  source?: string;
}

export interface ProvidersUsage {
  claude?: UsageSnapshot;
  codex?: UsageSnapshot;
  gemini?: UsageSnapshot;
  computedAt: number;
}

// Records used by the settings window only.
export interface MonitorInfo {
  index: number;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  scaleFactor: number;
  current: boolean;
}

export interface CodexHookHealth {
  registered: boolean;
  featureEnabled: boolean;
  enabled: boolean;
  trusted: boolean;
  runnable: boolean;
  missingEvents: string[];
  disabledEvents: string[];
  untrustedEvents: string[];
  modifiedEvents: string[];
  message: string;
}

export interface IdeBridgeStatus {
  installed: boolean;
  registered: boolean;
  responding: boolean;
  upToDate: boolean;
  needsRepair: boolean;
  needsReload: boolean;
  sourceAvailable: boolean;
  installPath?: string;
  sourcePath?: string;
}

export interface WezTermIntegrationStatus {
  enabled: boolean;
  sourceAvailable: boolean;
  responding: boolean;
  paneCount: number;
  timedOut: boolean;
  message: string;
}

export interface LegalDocument {
  kind: "acknowledgements" | "third_party_notices";
  title: string;
  body: string;
}

export type UpdateState =
  | "idle" | "current" | "available" | "downloading" | "installing" | "installed" | "unavailable" | "failed";

export interface UpdateCheckResult {
  state: UpdateState;
  installedVersion: string;
  channel: "Stable" | "Beta" | (string & {});
  message: string;
  availableVersion?: string;
  releaseUrl?: string;
}

export interface UpdateProgressEvent {
  state: string;
  version?: string;
  downloaded?: number;
  contentLength?: number;
  message?: string;
}

export interface QualityDiagnosticEvent {
  category: "integration" | "prompt" | "app" | "update";
  name: string;
  outcome?: string;
}

export interface DiagnosticsSummary {
  enabled: boolean;
  shareDiagnostics: boolean;
  retentionDays: number;
  dayCount: number;
  counters: Record<string, number>;
}

export interface DiagnosticExport {
  path: string;
  message: string;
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
