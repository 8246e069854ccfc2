// One page, two windows: the settings window carries ?window=settings, everything else is the bar.
import { Show } from "solid-js";
import { BarWindow } from "./bar/Bar";
import SettingsWindow from "./settings/SettingsWindow";

export function windowKind(search: string): "settings" | "bar" {
  return new URLSearchParams(search).get("window") === "settings" ? "settings" : "bar";
}

export default function App() {
  return (
    <Show when={windowKind(window.location.search) === "settings"} fallback={<BarWindow />}>
      <SettingsWindow />
    </Show>
  );
}
