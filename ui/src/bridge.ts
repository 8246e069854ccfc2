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
//
// The commands, their arguments and results, and the events with their payloads are the shared
// protocol's (protocol/host_commands.json, generated into ./generated/hostProtocol): `invoke` and
// `listen` take only the names it knows and the arguments each command takes.

import type { HostCommands, HostEvents, HostMessages } from "./generated/hostProtocol";
import type { SPRITES_MESSAGE, SpritesReport } from "./generated/hostSpritesProtocol";

export type Unlisten = () => void;

/** Everything the page can send: the commands, the host's reserved messages and the sprite list. */
export type HostRequests = HostCommands &
  HostMessages & { [K in typeof SPRITES_MESSAGE]: { args: SpritesReport; result: { refused?: unknown } } };
export type RequestName = keyof HostRequests;
export type RequestArgs<C extends RequestName> = HostRequests[C]["args"];
export type RequestResult<C extends RequestName> = HostRequests[C]["result"];
/** The commands and messages that take no arguments. */
export type CommandWithoutArgs = { [C in RequestName]: {} extends RequestArgs<C> ? C : never }[RequestName];
export type EventName = keyof HostEvents;
export type EventPayload<E extends EventName> = HostEvents[E];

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

/** Calls a command (or one of the host's reserved messages) by name: with no arguments when it
 *  takes none, else with its argument object. */
export function invoke<C extends CommandWithoutArgs>(command: C): Promise<RequestResult<C>>;
export function invoke<C extends RequestName>(command: C, args: RequestArgs<C>): Promise<RequestResult<C>>;
export async function invoke(command: RequestName, args: object = {}): Promise<unknown> {
  return await hostBridge().invoke(command, args as Record<string, unknown>);
}

export async function listen<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): Promise<Unlisten> {
  const stop = await hostBridge().listen(event, (payload) => handler(payload as EventPayload<E>));
  return typeof stop === "function" ? stop : () => {};
}

/** A component's listens to host events: a failed listen logs "listen <event> failed" and the
 *  component goes on without it; `stopAll` stops every listen, those still in flight included. */
export function createListenerSet() {
  const unlisteners: Unlisten[] = [];
  let stopped = false;
  async function listenTo<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void) {
    if (stopped) return;
    try {
      const stop = await listen(event, handler);
      if (stopped) stop();
      else unlisteners.push(stop);
    } catch (e) {
      console.warn(`listen ${event} failed`, errorText(e));
    }
  }
  function stopAll() {
    stopped = true;
    for (const stop of unlisteners.splice(0)) {
      try {
        stop();
      } catch {
        // already gone
      }
    }
  }
  return { listenTo, stopAll };
}
