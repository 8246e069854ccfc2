// The product's names as the page uses them (display name, version, website) and the names of
// the host events the page listens to (the shared protocol's), kept in one place so no component
// spells them itself. The version is the project's own, generated from the build's.
import { PRODUCT_VERSION } from "./generated/version";

export const PRODUCT = {
  displayName: "Mewlark",
  namespace: "mewlark",
  namespaceUpper: "MEWLARK",
  version: PRODUCT_VERSION,
  website: "https://mewlark.zelkora.com",
} as const;

/** Names of the host events the page listens to, as the shared protocol names them. */
export { APP_EVENTS } from "./generated/hostProtocol";

