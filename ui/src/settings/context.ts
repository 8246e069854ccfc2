// What every settings page reads and calls: the window's state and its shared operations.
import type { Accessor } from "solid-js";
import type {
  AppLanguage,
  CodexHookHealth,
  DiagnosticsSummary,
  IdeBridgeStatus,
  LegalDocument,
  MonitorInfo,
  Session,
  SettingsSnapshot,
  UpdateCheckResult,
  UpdateProgressEvent,
  WezTermIntegrationStatus,
} from "../types";

type Setter<T> = (value: T) => void;

/** Actions far down their page that show their result beside themselves. */
export type ResultPlace = "grants" | "diagnostics" | "danger";

export interface SettingsWindowContext {
  lang: Accessor<AppLanguage>;
  t: (key: string) => string;
  i18n: (english: string) => string;
  settings: Accessor<SettingsSnapshot>;
  setting: (key: string) => string;
  enabled: (key: string) => boolean;
  numberSetting: (key: string) => number;
  isDefaultSetting: (key: string) => boolean;
  busy: Accessor<boolean>;
  setBusy: (flag: boolean) => void;
  monitors: Accessor<MonitorInfo[]>;
  setMonitors: Setter<MonitorInfo[]>;
  /** Applies a host snapshot over the defaults (settings, root variables, chip sound). */
  applySnapshot: (snapshot: SettingsSnapshot) => void;
  sessions: Accessor<Session[]>;
  setSessions: Setter<Session[]>;
  /** Whether this destructive button awaits its second click. */
  confirming: (button: string) => boolean;
  /** The first click arms this button alone (disarming any other); its click while armed runs the action. */
  confirmThen: (button: string, action: () => Promise<void>) => Promise<void>;
  saveSetting: (key: string, value: string) => Promise<void>;
  resetSetting: (key: string) => Promise<void>;
  /** Shows a result for its time: beside the action named `place` when given (where the user
   * clicked; the head may have scrolled out of view), else in the head. */
  flashResult: (message: string, timeoutMs?: number, place?: ResultPlace) => void;
  /** The result shown beside the action `place` now, if any. */
  resultAt: (place: ResultPlace) => string | null;
  /** "Failed: <error>" in the window's language. */
  failedText: (error: unknown) => string;
  playSettingsSound: (play: () => void) => void;
  playSettingsPreviewSound: (play: () => void) => void;
  loadSettingsWindow: () => Promise<void>;
  debugMode: Accessor<boolean>;
  setDebugMode: Setter<boolean>;
  hooks: {
    claude: Accessor<boolean>;
    setClaude: Setter<boolean>;
    codex: Accessor<boolean>;
    setCodex: Setter<boolean>;
    cursor: Accessor<boolean>;
    setCursor: Setter<boolean>;
    gemini: Accessor<boolean>;
    setGemini: Setter<boolean>;
  };
  codexHookHealth: Accessor<CodexHookHealth | null>;
  setCodexHookHealth: Setter<CodexHookHealth | null>;
  vscodeBridgeStatus: Accessor<IdeBridgeStatus | null>;
  setVscodeBridgeStatus: Setter<IdeBridgeStatus | null>;
  cursorBridgeStatus: Accessor<IdeBridgeStatus | null>;
  setCursorBridgeStatus: Setter<IdeBridgeStatus | null>;
  weztermStatus: Accessor<WezTermIntegrationStatus | null>;
  setWeztermStatus: Setter<WezTermIntegrationStatus | null>;
  diagnosticsSummary: Accessor<DiagnosticsSummary | null>;
  setDiagnosticsSummary: Setter<DiagnosticsSummary | null>;
  customFilterInput: Accessor<string>;
  setCustomFilterInput: Setter<string>;
  customSoundUrl: Accessor<string>;
  setCustomSoundUrl: Setter<string>;
  /** Subscribes a page to the host's update progress events; returns the unsubscribe. */
  onUpdateEvent: (handler: (event: UpdateProgressEvent) => void) => () => void;
  /** Update, legal document and their handlers; kept for the window's lifetime. */
  about: AboutState;
}

/** The About page's update and legal-document state (made by createAboutState). */
export interface AboutState {
  updateCheck: Accessor<UpdateCheckResult | null>;
  updateChecking: Accessor<boolean>;
  updateInstalling: Accessor<boolean>;
  legalDocument: Accessor<LegalDocument | null>;
  closeLegalDocument: () => void;
  handleCheckForUpdates: () => Promise<void>;
  /** Asks, in the window's own dialog, before an install. */
  handleInstallAvailableUpdate: () => void;
  /** The lines of the open install confirmation, or none. */
  updateConfirmation: Accessor<string[] | null>;
  confirmUpdate: () => Promise<void>;
  cancelUpdate: () => void;
  applyUpdateProgressEvent: (event: UpdateProgressEvent) => void;
  handleOpenLegalDocument: () => Promise<void>;
}

export interface PageProps {
  ctx: SettingsWindowContext;
}

export const RESULT_DEFAULT_MS = 2600;
export const RESULT_FAILED_MS = 4200;
export const CONFIRM_WINDOW_MS = 3000;
