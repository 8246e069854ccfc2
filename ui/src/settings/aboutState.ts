// The About page's update and legal-document state: made once per window, so that update progress
// events that arrive while another page is shown are not lost.
import { createSignal } from "solid-js";
import { errorText, invoke } from "../bridge";
import { PRODUCT } from "../product";
import { chipSound } from "../sounds";
import type { LegalDocument, QualityDiagnosticEvent, UpdateCheckResult, UpdateProgressEvent } from "../types";
import { busyAction } from "./actions";
import { RESULT_FAILED_MS, type AboutState, type SettingsWindowContext } from "./context";

function recordQualityDiagnostic(event: QualityDiagnosticEvent) {
  invoke("record_quality_diagnostic", { event }).catch((e) => console.warn("record_quality_diagnostic failed", errorText(e)));
}

export function createAboutState(ctx: SettingsWindowContext): AboutState {
  const [updateCheck, setUpdateCheck] = createSignal<UpdateCheckResult | null>(null);
  const [updateChecking, setUpdateChecking] = createSignal(false);
  const [updateInstalling, setUpdateInstalling] = createSignal(false);
  const [legalDocument, setLegalDocument] = createSignal<LegalDocument | null>(null);
  const channel = () => updateCheck()?.channel ?? (ctx.enabled("labs.beta_updates") ? "Beta" : "Stable");
  const failed = (error: unknown) => {
    ctx.flashResult(ctx.failedText(error), RESULT_FAILED_MS);
    ctx.playSettingsSound(() => chipSound.error());
  };

  async function handleCheckForUpdates() {
    setUpdateChecking(true);
    try {
      const answer = await invoke("check_for_updates");
      setUpdateCheck(answer);
      recordQualityDiagnostic({ category: "update", name: "check", outcome: answer.state });
      ctx.flashResult(ctx.i18n(answer.message), answer.state === "available" ? 5200 : 3600);
    } catch (error) {
      recordQualityDiagnostic({ category: "update", name: "check", outcome: "failed" });
      setUpdateCheck({
        state: "failed",
        installedVersion: PRODUCT.version,
        channel: channel(),
        message: errorText(error),
        availableVersion: null,
        releaseUrl: null,
      });
      failed(error);
    } finally {
      setUpdateChecking(false);
    }
  }

  const [updateConfirmation, setUpdateConfirmation] = createSignal<string[] | null>(null);
  function handleInstallAvailableUpdate() {
    const known = updateCheck();
    if (known?.state !== "available") return;
    const i = ctx.i18n;
    const lines = [i("Install this update now?"), i("Mewlark may need to close or restart to finish the update.")];
    if (known.availableVersion) lines.push(`${i("Version")}: ${known.availableVersion}`);
    setUpdateConfirmation(lines);
  }
  const cancelUpdate = () => setUpdateConfirmation(null);

  async function confirmUpdate() {
    setUpdateConfirmation(null);
    const known = updateCheck();
    if (known?.state !== "available") return;
    setUpdateInstalling(true);
    try {
      const answer = await invoke("install_available_update");
      setUpdateCheck(answer);
      if (answer.state !== "downloading" && answer.state !== "installing") setUpdateInstalling(false);
      recordQualityDiagnostic({ category: "update", name: "manual_install", outcome: answer.state });
      ctx.flashResult(ctx.i18n(answer.message), 5200);
    } catch (error) {
      recordQualityDiagnostic({ category: "update", name: "manual_install", outcome: "failed" });
      setUpdateCheck({ ...known, state: "failed", message: errorText(error) });
      setUpdateInstalling(false);
      ctx.flashResult(ctx.failedText(error), RESULT_FAILED_MS);
      ctx.playSettingsSound(() => chipSound.error());
    }
  }

  function applyUpdateProgressEvent(event: UpdateProgressEvent) {
    const previous = updateCheck();
    const message = event.message ?? "";
    setUpdateCheck({
      state: event.state as UpdateCheckResult["state"],
      message,
      installedVersion: previous?.installedVersion ?? PRODUCT.version,
      channel: previous?.channel ?? channel(),
      availableVersion: event.version ?? previous?.availableVersion ?? null,
      releaseUrl: null,
    });
    if (event.state === "installed" || event.state === "failed") setUpdateInstalling(false);
    recordQualityDiagnostic({ category: "update", name: "progress", outcome: event.state });
    if (event.state === "failed") {
      ctx.flashResult(ctx.i18n(message), 5200);
      ctx.playSettingsSound(() => chipSound.error());
    } else {
      ctx.flashResult(ctx.i18n(message), 3600);
    }
  }

  const handleOpenLegalDocument = () =>
    busyAction(ctx, async () => {
      setLegalDocument(await invoke("get_legal_document", { kind: "third_party_notices" }));
      ctx.flashResult(ctx.i18n("Legal document opened."));
    });

  return {
    updateCheck,
    updateChecking,
    updateInstalling,
    legalDocument,
    closeLegalDocument: () => setLegalDocument(null),
    handleCheckForUpdates,
    handleInstallAvailableUpdate,
    updateConfirmation,
    confirmUpdate,
    cancelUpdate,
    applyUpdateProgressEvent,
    handleOpenLegalDocument,
  };
}
