// Stand-in page served until the front end is built: proves the bridge works by calling ping, asks
// for the collapsed bar and tells the host of presses on its drag region, as the real page does.
const status = document.getElementById("status");
const bridge = window.__MEWLARK_BRIDGE__;
if (!bridge) {
  status.textContent = "Mewlark: host bridge unavailable";
} else {
  bridge
    .invoke("ping", {})
    .then((version) => {
      status.textContent = `Mewlark ${version}`;
      if (!new URLSearchParams(location.search).has("window")) {
        return bridge.invoke("set_bar_size", { expanded: false });
      }
    })
    .catch((error) => { status.textContent = `Mewlark: ${error}`; });
}

// The nearest element that declares a region (the inherited --tn-app-region) decides.
window.addEventListener("mousedown", (event) => {
  if (!bridge || event.button !== 0 || event.detail > 1 || !(event.target instanceof Element)) return;
  if (getComputedStyle(event.target).getPropertyValue("--tn-app-region").trim() !== "drag") return;
  bridge.invoke("__mewlark_drag_region_pressed", {}).catch(() => {});
}, true);
