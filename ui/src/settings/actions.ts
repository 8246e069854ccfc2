// Operations the settings pages share.
import { chipSound } from "../sounds";
import { RESULT_FAILED_MS, type ResultPlace, type SettingsWindowContext } from "./context";

/** Runs a host action with the window busy; a failure shows "Failed: ..." and plays the error sound. */
export async function busyAction(
  ctx: SettingsWindowContext,
  action: () => Promise<void>,
  failedMs: number = RESULT_FAILED_MS,
  place?: ResultPlace,
): Promise<void> {
  ctx.setBusy(true);
  try {
    await action();
  } catch (error) {
    ctx.flashResult(ctx.failedText(error), failedMs, place);
    ctx.playSettingsSound(() => chipSound.error());
  } finally {
    ctx.setBusy(false);
  }
}
