// The About page's update card (check, the update ready to install, the automatic switches) and
// the window's own dialog that confirms an install.
import { Show } from "solid-js";
import type { SettingsWindowContext } from "./context";
import { AboutSwitchRow, RowGlyph } from "./aboutRows";

const UPDATE_STATE_LABELS: Readonly<Record<string, string>> = {
  idle: "Not checked",
  current: "Current",
  available: "Update available",
  downloading: "Downloading",
  installing: "Installing",
  installed: "Installed",
  unavailable: "Unavailable",
  failed: "Failed",
};

export function updateStateLabel(state: string): string {
  return UPDATE_STATE_LABELS[state] ?? "Not checked";
}

// The release notes address as a link target: only an http(s) address with a host; anything else
// (a javascript: or file: address from a tampered answer) shows no link at all.
export function webLinkUrl(url: string | undefined | null): string | null {
  if (!url) return null;
  try {
    const parsed = new URL(url);
    return (parsed.protocol === "https:" || parsed.protocol === "http:") && parsed.hostname ? parsed.href : null;
  } catch {
    return null;
  }
}

export function UpdateCard(props: { ctx: SettingsWindowContext }) {
  const ctx = props.ctx;
  const about = ctx.about;
  const i = ctx.i18n;
  const state = () => about.updateCheck()?.state;
  return (
    <div class="tn-about-card tn-about-primary-card">
      <button
        type="button"
        class="tn-about-row tn-about-row-strong tn-update-check"
        disabled={about.updateChecking() || about.updateInstalling()}
        onClick={() => void about.handleCheckForUpdates()}
      >
        <RowGlyph kind="sync" />
        <span>
          <span class="tn-about-row-label">{i("Check for Updates")}</span>{" "}
          <Show when={state()}>
            <span class={`tn-update-status tn-update-state-${state()}`}>{i(updateStateLabel(state()!))}</span>
          </Show>
        </span>
        <span class="tn-about-row-value">{about.updateChecking() ? i("Checking") : i("Check")}</span>
      </button>
      <Show when={state() === "available" && !ctx.enabled("updates.auto_install") ? about.updateCheck() : null}>
        {(answer) => (
          <div class="tn-about-row tn-about-update-row">
            <RowGlyph kind="download" />
            <span class="tn-settings-copy">
              <span class="tn-about-row-label">
                {i("Ready to install")}
                {answer().availableVersion ? ` v${answer().availableVersion}` : ""}
              </span>
              <span class="tn-about-row-hint">{i("Mewlark may need to close or restart to finish the update.")}</span>
            </span>
            <span class="tn-update-actions">
              <Show when={webLinkUrl(answer().releaseUrl)}>
                {(href) => (
                  <a class="tn-update-notes-button" href={href()} target="_blank" rel="noreferrer">
                    {i("What's new")}
                  </a>
                )}
              </Show>
              <button
                type="button"
                class="tn-update-now-button"
                disabled={about.updateChecking() || about.updateInstalling()}
                onClick={() => about.handleInstallAvailableUpdate()}
              >
                {about.updateInstalling() ? i("Installing") : i("Update now")}
              </button>
            </span>
          </div>
        )}
      </Show>
      <AboutSwitchRow
        ctx={ctx}
        settingKey="updates.auto_check"
        label="Check for updates automatically"
        glyph="sync"
        hint="When off, only manual Check for Updates will look for new versions"
      />
      <AboutSwitchRow
        ctx={ctx}
        settingKey="updates.auto_install"
        label="Install updates automatically"
        glyph="download"
        hint="When off, you'll see an update button on the panel when an update is ready"
      />
    </div>
  );
}

/** Asks before an install; a click beside the dialog or its Cancel closes it. */
export function UpdateConfirmDialog(props: { ctx: SettingsWindowContext }) {
  const about = props.ctx.about;
  const i = props.ctx.i18n;
  return (
    <Show when={about.updateConfirmation()}>
      {(lines) => (
        <div class="tn-settings-dialog-backdrop" onClick={(e) => e.target === e.currentTarget && about.cancelUpdate()}>
          <div
            class="tn-settings-dialog"
            role="alertdialog"
            aria-modal="true"
            aria-labelledby="tn-update-confirm-title"
          >
            <p id="tn-update-confirm-title" class="tn-settings-dialog-title">
              {lines()[0]}
            </p>
            {lines()
              .slice(1)
              .map((line) => (
                <p class="tn-settings-dialog-text">{line}</p>
              ))}
            <div class="tn-settings-dialog-actions">
              <button type="button" class="tn-settings-dialog-cancel" onClick={() => about.cancelUpdate()}>
                {i("Cancel")}
              </button>
              <button
                type="button"
                class="tn-settings-dialog-confirm"
                ref={(el) => queueMicrotask(() => el.focus())}
                onClick={() => void about.confirmUpdate()}
              >
                {i("Update now")}
              </button>
            </div>
          </div>
        </div>
      )}
    </Show>
  );
}
