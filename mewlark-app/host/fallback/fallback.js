// Stand-in page served until the front end is built: proves the bridge works by calling ping and
// asks for the collapsed bar, as the real page does when it starts.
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
