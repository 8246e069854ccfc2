// Sound and notifications pages.
import { For, Show } from "solid-js";
import {
  CUSTOM_SOUND_MAX_BYTES,
  readStringArraySetting,
  SETTINGS_DEFAULTS,
  sessionFilterText,
  sessionMatchesText,
  SOUND_EVENT_SETTING_KEYS,
  writeStringArraySetting,
} from "../settingValues";
import { chipSound } from "../sounds";
import { storeCustomSoundUrl, writeStored, STORAGE_KEYS } from "../storage";
import { RESULT_FAILED_MS, type PageProps, type SettingsWindowContext } from "./context";
import { RangeSetting, SettingRow, SettingsSection } from "./controls";
import { SelectControl, SwitchRow } from "./rows";

const SOUND_EVENTS: ReadonlyArray<{ section: string; label: string; hint: string; key: string; preview: () => void }> = [
  { section: "Session", label: "Session Start", hint: "New Claude / Codex / Gemini session", key: "sound.session_start", preview: () => chipSound.questionAlert() },
  { section: "Session", label: "Task Complete", hint: "AI finished its turn", key: "sound.task_complete", preview: () => chipSound.complete() },
  { section: "Session", label: "Task Error", hint: "Tool failure or API error", key: "sound.task_error", preview: () => chipSound.error() },
  { section: "Interactions", label: "Approval Needed", hint: "Permission or question pending", key: "sound.approval_needed", preview: () => chipSound.permissionAlert() },
  { section: "Interactions", label: "Task Acknowledge", hint: "You submitted a prompt", key: "sound.task_ack", preview: () => chipSound.tap() },
  { section: "System", label: "Context Limit", hint: "Context window almost full", key: "sound.context_limit", preview: () => chipSound.questionAlert() },
  { section: "System", label: "Idle Reminder", hint: "AI is waiting for your input", key: "sound.idle_reminder", preview: () => chipSound.tap() },
  { section: "System", label: "Spam Detection", hint: "3+ prompts in 10 seconds", key: "sound.spam_detection", preview: () => chipSound.error() },
];

/** Plays the imported sound for "custom" when it starts, else the preview. */
export function playSoundMode(ctx: SettingsWindowContext, mode: string, preview: () => void) {
  if (mode === "custom" && ctx.customSoundUrl() !== "" && chipSound.custom(ctx.customSoundUrl())) return;
  preview();
}

/** File name with its size in KB (at least 1), cut to 160 characters. */
export function customSoundName(name: string, size: number): string {
  return `${name} (${Math.max(1, Math.round(size / 1024))} KB)`.slice(0, 160);
}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((ok, fail) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? ok(reader.result) : fail(new Error("no text")));
    reader.onerror = () => fail(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });
}

export async function handleCustomSoundFile(ctx: SettingsWindowContext, input: HTMLInputElement) {
  const file = input.files?.[0];
  input.value = "";
  if (!file) return;
  const refuse = (english: string, ms: number) => {
    ctx.flashResult(ctx.i18n(english), ms);
    ctx.playSettingsSound(() => chipSound.error());
  };
  if (!file.type.startsWith("audio/")) return refuse("Please choose an audio file.", 3600);
  if (file.size > CUSTOM_SOUND_MAX_BYTES) return refuse("Custom sound must be 1.5 MB or smaller.", RESULT_FAILED_MS);
  let url: string;
  try {
    url = await readAsDataUrl(file);
  } catch {
    return refuse("Could not import that sound file.", RESULT_FAILED_MS);
  }
  if (!url.startsWith("data:audio/") || !storeCustomSoundUrl(url)) {
    return refuse("Could not import that sound file.", RESULT_FAILED_MS);
  }
  ctx.setCustomSoundUrl(url);
  await ctx.saveSetting("sound.custom_name", customSoundName(file.name, file.size));
  ctx.playSettingsPreviewSound(() => chipSound.custom(url));
  ctx.flashResult(ctx.i18n("Custom sound imported."));
}

export async function handleRemoveCustomSound(ctx: SettingsWindowContext) {
  writeStored(STORAGE_KEYS.customSoundDataUrl, null);
  ctx.setCustomSoundUrl("");
  await ctx.saveSetting("sound.custom_name", "");
  for (const key of SOUND_EVENT_SETTING_KEYS) {
    if (ctx.setting(key) === "custom") await ctx.saveSetting(key, SETTINGS_DEFAULTS[key] ?? "");
  }
  ctx.flashResult(ctx.i18n("Custom sound removed."));
}

function SoundEventRow(props: PageProps & { event: (typeof SOUND_EVENTS)[number] }) {
  const ctx = props.ctx;
  const i = ctx.i18n;
  const value = () => ctx.setting(props.event.key);
  const soundOff = () => !ctx.enabled("sound.enabled");
  const noCustom = () => ctx.customSoundUrl() === "";
  return (
    <SettingRow label={i(props.event.label)} hint={i(props.event.hint)}>
      <div class="tn-sound-control">
        <SelectControl
          value={value()}
          label={i(props.event.label)}
          options={[
            ["purr", "Mewlark"],
            ["custom", i("Custom"), noCustom()],
            ["off", i("Off")],
          ]}
          disabled={ctx.busy() || soundOff()}
          onChange={(v) => void ctx.saveSetting(props.event.key, v)}
        />
        <button
          type="button"
          class="tn-sound-play"
          aria-label={`Play ${i(props.event.label)}`}
          disabled={ctx.busy() || soundOff() || value() === "off" || (value() === "custom" && noCustom())}
          onClick={() => ctx.playSettingsPreviewSound(() => playSoundMode(ctx, value(), props.event.preview))}
        >
          ▶
        </button>
      </div>
    </SettingRow>
  );
}

export function SoundPage(props: PageProps) {
  const ctx = props.ctx;
  const t = ctx.t;
  const i = ctx.i18n;
  const soundOff = () => !ctx.enabled("sound.enabled");
  const hasCustom = () => ctx.customSoundUrl() !== "";
  const playTest = () => {
    ctx.playSettingsPreviewSound(() => chipSound.permissionAlert());
    setTimeout(() => ctx.playSettingsPreviewSound(() => chipSound.questionAlert()), 220);
    setTimeout(() => ctx.playSettingsPreviewSound(() => chipSound.complete()), 500);
    ctx.flashResult(t("status.sound_tested"));
  };
  const quietTime = (key: string, label: string) => (
    <SettingRow
      label={label}
      onReset={() => void ctx.resetSetting(key)}
      resetDisabled={ctx.busy() || ctx.isDefaultSetting(key)}
      resetLabel={t("action.reset")}
    >
      <input
        type="time"
        class="tn-settings-input"
        aria-label={label}
        value={ctx.setting(key)}
        disabled={ctx.busy() || !ctx.enabled("sound.quiet_hours_enabled")}
        onChange={(e) => void ctx.saveSetting(key, e.currentTarget.value)}
      />
    </SettingRow>
  );
  const eventsOf = (section: string) => SOUND_EVENTS.filter((e) => e.section === section);
  return (
    <div class="tn-settings-page-body">
      <SettingsSection title={t("section.master")} defaultOpen>
        <SwitchRow ctx={ctx} key="sound.enabled" label={t("label.enable_sound_effects")} hint={t("hint.sound_enabled")} reset />
        <RangeSetting
          label={i("Volume")}
          min={0}
          max={100}
          step={5}
          value={ctx.numberSetting("sound.volume")}
          valueLabel={`${ctx.numberSetting("sound.volume")}%`}
          disabled={ctx.busy() || soundOff()}
          onReset={() => void ctx.resetSetting("sound.volume")}
          resetDisabled={ctx.busy() || ctx.isDefaultSetting("sound.volume")}
          resetLabel={t("action.reset")}
          onChange={(v) => void ctx.saveSetting("sound.volume", String(v))}
        />
        <div class="tn-settings-actions">
          <button type="button" class="tn-settings-item tn-settings-play-test" disabled={ctx.busy() || soundOff()} onClick={playTest}>
            {t("action.play_test")}
          </button>
        </div>
      </SettingsSection>
      <For each={["Session", "Interactions", "System"]}>
        {(section) => (
          <SettingsSection title={i(section)} defaultOpen>
            <For each={eventsOf(section)}>{(event) => <SoundEventRow ctx={ctx} event={event} />}</For>
          </SettingsSection>
        )}
      </For>
      <SettingsSection title={i("My Sounds")} defaultOpen>
        <div class="tn-custom-sound-card">
          <div class="tn-custom-sound-main">
            <span class="tn-custom-sound-dot" classList={{ ready: hasCustom() }} />
            <span class="tn-custom-sound-name">
              {hasCustom() ? ctx.setting("sound.custom_name") || i("Custom sound") : i("No custom sound imported.")}
            </span>
          </div>
          <span class="tn-settings-hint">
            {hasCustom()
              ? i("Pick Custom in any event row to use this sound.")
              : i("Import a short local audio file, then choose Custom for each event.")}
          </span>
          <div class="tn-custom-sound-actions">
            <label class="tn-custom-sound-import">
              {i("Import")}
              <input
                type="file"
                accept="audio/*"
                aria-label={i("Import")}
                disabled={ctx.busy()}
                onChange={(e) => void handleCustomSoundFile(ctx, e.currentTarget)}
              />
            </label>
            <button
              type="button"
              disabled={ctx.busy() || !hasCustom() || soundOff()}
              onClick={() => ctx.playSettingsPreviewSound(() => chipSound.custom(ctx.customSoundUrl()))}
            >
              {i("Test")}
            </button>
            <button type="button" disabled={ctx.busy() || !hasCustom()} onClick={() => void handleRemoveCustomSound(ctx)}>
              {i("Remove")}
            </button>
          </div>
        </div>
        <p class="tn-settings-note">{i("Custom sounds are stored locally on this machine and are not uploaded.")}</p>
      </SettingsSection>
      <SettingsSection title={t("section.quiet_hours")} defaultOpen>
        <SwitchRow ctx={ctx} key="sound.quiet_hours_enabled" label={t("label.quiet_hours")} hint={t("hint.quiet_hours")} reset />
        {quietTime("sound.quiet_hours_start", t("label.quiet_hours_start"))}
        {quietTime("sound.quiet_hours_end", t("label.quiet_hours_end"))}
      </SettingsSection>
      <SettingsSection title={i("Filters")} defaultOpen>
        <SwitchRow
          ctx={ctx}
          key="sound.auto_detect_probe_sessions"
          label={i("Auto-detect probe sessions")}
          hint={i("Automatically mutes health-check sessions such as CodexBar or ClaudeProbe.")}
        />
      </SettingsSection>
    </div>
  );
}

const BUILTIN_FILTER_ROWS: ReadonlyArray<readonly [string, string]> = [
  ["Codex Memory Consolidation", "notifications.show_codex_memory_consolidation"],
  ["Codex Memory Writer (cwd)", "notifications.show_codex_memory_writer_cwd"],
  ["Codex Memory Writer (prompt prefix)", "notifications.show_codex_memory_writer_prompt"],
  ["Codex Guardian / AutoReview agent", "notifications.show_codex_guardian"],
  ["Codex Chronicle Memory Summary", "notifications.show_codex_chronicle"],
  ["Claude-Mem plugin background sessions", "notifications.show_claude_mem"],
];

export function filterPreviewLine(ctx: SettingsWindowContext, input: string): string {
  const pattern = input.trim();
  if (pattern === "") return ctx.i18n("Type a pattern to preview matches.");
  const n = ctx.sessions().filter((s) => sessionMatchesText(sessionFilterText(s), [pattern])).length;
  return `${n} current session${n === 1 ? "" : "s"} would match.`;
}

export function NotificationsPage(props: PageProps) {
  const ctx = props.ctx;
  const i = ctx.i18n;
  const patterns = () => readStringArraySetting(ctx.settings(), "notifications.custom_filters");
  const add = () => {
    const pattern = ctx.customFilterInput().trim();
    if (pattern === "") return;
    void ctx.saveSetting("notifications.custom_filters", writeStringArraySetting([...patterns(), pattern]));
    ctx.setCustomFilterInput("");
  };
  const remove = (pattern: string) =>
    void ctx.saveSetting("notifications.custom_filters", writeStringArraySetting(patterns().filter((p) => p !== pattern)));
  return (
    <div class="tn-settings-page-body">
      <SettingsSection title={i("Built-in Filters")} defaultOpen>
        <p class="tn-settings-note">
          {i("Filter which background sessions appear in the panel. Turning a rule off hides matching sessions.")}
        </p>
        <For each={BUILTIN_FILTER_ROWS}>{([label, key]) => <SwitchRow ctx={ctx} key={key} label={label} />}</For>
        <p class="tn-settings-note">{i("Built-in rules can be disabled but not deleted.")}</p>
      </SettingsSection>
      <SettingsSection title={i("Custom Filters")} defaultOpen>
        <div class="tn-filter-editor">
          <p class="tn-settings-note">
            {i("Hide any session whose working directory, title, agent, terminal, prompt, or reply contains:")}
          </p>
          <div class="tn-filter-input-row">
            <input
              type="text"
              class="tn-settings-input"
              placeholder={i("e.g. /chronicle/dev-experiments")}
              value={ctx.customFilterInput()}
              disabled={ctx.busy()}
              onInput={(e) => ctx.setCustomFilterInput(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") add();
              }}
            />
            <button type="button" disabled={ctx.busy() || ctx.customFilterInput().trim() === ""} onClick={add}>
              {i("Add Pattern")}
            </button>
          </div>
          <p class="tn-settings-hint tn-filter-preview">{filterPreviewLine(ctx, ctx.customFilterInput())}</p>
          <Show when={patterns().length > 0} fallback={<p class="tn-settings-hint">{i("No custom filters yet.")}</p>}>
            <div class="tn-filter-chips">
              <For each={patterns()}>
                {(pattern) => (
                  <span class="tn-filter-chip">
                    {pattern}
                    <button type="button" aria-label={`Remove ${pattern}`} disabled={ctx.busy()} onClick={() => remove(pattern)}>
                      ×
                    </button>
                  </span>
                )}
              </For>
            </div>
          </Show>
        </div>
      </SettingsSection>
    </div>
  );
}
