// The page's entry: mounts the app and starts reporting presses on drag regions to the host.
import { render } from "solid-js/web";
import App from "./App";
import { reportDragRegionPresses } from "./dragRegions";
import "./styles.css";

const root = document.getElementById("root");
if (!root) throw new Error("Root element #root not found in index.html");
reportDragRegionPresses();
render(() => <App />, root);
