// The expanded bar's top row: provider logo, then recenter, pin, mute and settings.
import { Match, Switch } from "solid-js";
import { errorText, invoke } from "../bridge";
import { CentreIcon, ClaudeLogo, CodexLogo, GearIcon, GeminiLogo, PinIcon, SpeakerIcon, SpeakerMutedIcon } from "../icons";
import type { BarView } from "./view";

export function ExpandedTopBar(props: { view: BarView }) {
  const bar = props.view.bar;
  const sounds = bar.sounds;
  const showsMuted = () => bar.muted() || !sounds.soundEnabled();

  async function openSettings() {
    await props.view.geometry.collapseBarImmediately();
    try {
      await invoke("open_settings_window");
      if (sounds.soundEnabled()) sounds.playSound("tap");
    } catch (e) {
      console.warn("open_settings_window failed", errorText(e));
      if (sounds.soundEnabled()) sounds.playSound("error");
    }
  }

  return (
    <div class="tn-topbar">
      <button type="button" class="tn-logo-btn" disabled aria-label="Switch provider" title={`Showing ${bar.activeProvider()} usage`}>
        <Switch fallback={<ClaudeLogo />}>
          <Match when={bar.activeProvider() === "codex"}>
            <CodexLogo />
          </Match>
          <Match when={bar.activeProvider() === "gemini"}>
            <GeminiLogo />
          </Match>
        </Switch>
      </button>
      <span class="tn-spacer" />
      <button
        type="button"
        class="tn-action"
        title="Recenter to top of screen"
        aria-label="Recenter window"
        onClick={() => void props.view.geometry.recenter()}
      >
        <CentreIcon />
      </button>
      <button
        type="button"
        classList={{ "tn-action": true, "tn-action-active": bar.pinned() }}
        title={bar.pinned() ? "Unpin (drag enabled)" : "Pin (lock position)"}
        aria-label="Toggle pin"
        aria-pressed={bar.pinned()}
        onClick={() => bar.setPinned(!bar.pinned())}
      >
        <PinIcon pinned={bar.pinned()} />
      </button>
      <button
        type="button"
        classList={{ "tn-action": true, "tn-action-muted": showsMuted() }}
        title={showsMuted() ? "Unmute notifications" : "Mute notifications"}
        aria-label="Toggle sound"
        aria-pressed={!bar.muted()}
        onClick={() => void bar.handleToggleMute()}
      >
        {showsMuted() ? <SpeakerMutedIcon /> : <SpeakerIcon />}
      </button>
      <button
        type="button"
        class="tn-action"
        title="Settings"
        aria-label="Settings"
        disabled={bar.pendingCount() > 0}
        onClick={() => void openSettings()}
      >
        <GearIcon />
      </button>
    </div>
  );
}
