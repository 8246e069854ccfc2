// The expanded bar's top row: provider logo and usage badges, then recenter, pin, mute and settings.
import { createMemo, Match, Show, Switch } from "solid-js";
import { errorText, invoke } from "../bridge";
import { CentreIcon, ClaudeLogo, CodexLogo, GearIcon, GeminiLogo, PinIcon, SpeakerIcon, SpeakerMutedIcon } from "../icons";
import { settingEnabled, settingWithDefault } from "../settingValues";
import { USAGE_PLACEHOLDER } from "./store";
import { UsageBadge } from "./UsageBadge";
import { effectiveUsageProvider, toggleProvider, visibleProviderKeysFor, visibleProviders } from "./usage";
import type { BarView } from "./view";

export function ExpandedTopBar(props: { view: BarView }) {
  const bar = props.view.bar;
  const sounds = bar.sounds;
  const showsMuted = () => bar.muted() || !sounds.soundEnabled();
  const visibleKeys = createMemo(() => visibleProviderKeysFor(bar.providers(), bar.settings()));
  const provider = () => effectiveUsageProvider(bar.activeProvider(), visibleKeys());
  const canSwitch = () => visibleKeys().length > 1;
  const usage = () => visibleProviders(bar.providers(), bar.settings())[provider()] ?? USAGE_PLACEHOLDER.claude!;
  const displayValue = () => settingWithDefault(bar.settings(), "usage.display_value");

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
      <button
        type="button"
        classList={{ "tn-logo-btn": true, "tn-logo-btn-toggle": canSwitch() }}
        disabled={!canSwitch()}
        aria-label="Switch provider"
        title={canSwitch() ? `Showing ${provider()} usage — click to switch` : `Showing ${provider()} usage`}
        onClick={() => toggleProvider(bar.activeProvider(), visibleKeys(), bar.setActiveProvider)}
      >
        <Switch fallback={<ClaudeLogo />}>
          <Match when={provider() === "codex"}>
            <CodexLogo />
          </Match>
          <Match when={provider() === "gemini"}>
            <GeminiLogo />
          </Match>
        </Switch>
      </button>
      <Show when={settingEnabled(bar.settings(), "usage.show_badges")}>
        <UsageBadge label="5h" window={usage().fiveHour} tone="cool" displayValue={displayValue()} source={usage().source} />
        <UsageBadge label="7d" window={usage().sevenDay} tone="warm" displayValue={displayValue()} source={usage().source} />
      </Show>
      <span class="tn-spacer" />
      <Show when={bar.undeliveredAnswer()}>
        <span class="tn-answer-undelivered" role="status" title={bar.undeliveredAnswer()!}>
          Answer not delivered
        </span>
      </Show>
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
