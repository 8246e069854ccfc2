// The product's names as the page uses them (display name, version, website) and the names of
// the host events the page listens to, kept in one place so no component spells them itself.
export const PRODUCT = {
  displayName: "Mewlark",
  namespace: "mewlark",
  namespaceUpper: "MEWLARK",
  version: "5.1.2",
  website: "https://mewlark.zelkora.com",
} as const;

/** Names of the host events the page listens to. */
export const APP_EVENTS = {
  sessions: "mewlark:sessions",
  settingsSnapshot: "mewlark:settings-snapshot",
  permissionRequest: "mewlark:permission-request",
  permissionTimeout: "mewlark:permission-timeout",
  questionRequest: "mewlark:question-request",
  questionTimeout: "mewlark:question-timeout",
  questionClear: "mewlark:question-clear",
  usage: "mewlark:usage",
  update: "mewlark:update",
  windowBlur: "mewlark:window-blur",
  nativeHover: "mewlark:native-hover",
  /** A hook registered or removed from any window: `HookRegistrationEvent`. */
  hookRegistration: "mewlark:hook-registration",
} as const;

export type AppEventKey = keyof typeof APP_EVENTS;
