import { render } from "solid-js/web";
import App from "./App";
import { reportDragRegionPresses } from "./dragRegions";
import "./styles.css";

const root = document.getElementById("root");
if (!root) throw new Error("Root element #root not found in index.html");
reportDragRegionPresses();
render(() => <App />, root);
