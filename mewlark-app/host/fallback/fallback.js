// Stand-in page served until the front end is built: proves the bridge works by calling ping.
const status = document.getElementById("status");
const bridge = window.__MEWLARK_BRIDGE__;
if (!bridge) {
  status.textContent = "Mewlark: host bridge unavailable";
} else {
  bridge
    .invoke("ping", {})
    .then((version) => { status.textContent = `Mewlark ${version}`; })
    .catch((error) => { status.textContent = `Mewlark: ${error}`; });
}
