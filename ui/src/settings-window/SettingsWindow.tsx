// The settings window's shell. Its pages are built on top of this frame.
import { onCleanup, onMount } from "solid-js";

export default function SettingsWindow() {
  onMount(() => document.documentElement.classList.add("tn-settings-page"));
  onCleanup(() => document.documentElement.classList.remove("tn-settings-page"));
  return <div class="tn-settings-window" />;
}
