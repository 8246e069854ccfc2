// Local storage that never throws: missing, full or refusing storage reads as empty.

export const STORAGE_KEYS = {
  activeProvider: "tn_active_provider",
  pinned: "tn_pinned",
  consentDismissed: "tn_consent_dismissed_v1",
  customSoundDataUrl: "tn_custom_sound_data_url",
  soundMuted: "tn_sound_muted",
} as const;

function storage(): Storage | null {
  try {
    return typeof window !== "undefined" && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function readStored(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores a value, or removes the key for null; reports whether it worked. */
export function writeStored(key: string, value: string | null): boolean {
  const s = storage();
  if (!s) return false;
  try {
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function loadCustomSoundUrl(): string {
  return readStored(STORAGE_KEYS.customSoundDataUrl) ?? "";
}

export function storeCustomSoundUrl(value: string): boolean {
  return writeStored(STORAGE_KEYS.customSoundDataUrl, value === "" ? null : value);
}
