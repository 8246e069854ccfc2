// The page's only way to the native host. The host installs a global object before the page's
// scripts run (a user script in the web view; tests install a stub the same way):
//
//   window.__MEWLARK_BRIDGE__ = {
//     invoke(command: string, args: object): Promise<unknown>,   // rejects with the error text
//     listen(event: string, handler: (payload: unknown) => void): Promise<() => void> | (() => void),
//     hostDrawsSprites?: boolean,   // the host draws the moving sprites over the page (hostSprites.ts)
//     spriteProbe?: boolean,        // sprites show as plain boxes, to see where each is drawn
//   }
//
// The host answers a command with its JSON result, or rejects with the command's error text;
// events arrive as the JSON payload alone.

export type Unlisten = () => void;

export interface HostBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> | Unlisten;
  readonly hostDrawsSprites?: boolean;
  readonly spriteProbe?: boolean;
}

declare global {
  interface Window {
    __MEWLARK_BRIDGE__?: HostBridge;
  }
}

export class BridgeError extends Error {}

function hostBridge(): HostBridge {
  const bridge = typeof window !== "undefined" ? window.__MEWLARK_BRIDGE__ : undefined;
  if (!bridge) throw new BridgeError("host bridge unavailable");
  return bridge;
}

/** Error text of a failed command, whatever shape the rejection has. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await hostBridge().invoke(command, args)) as T;
}

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const stop = await hostBridge().listen(event, (payload) => handler(payload as T));
  return typeof stop === "function" ? stop : () => {};
}
