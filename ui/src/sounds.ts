// Chip sounds synthesised with Web Audio. Every built-in sound also asks the host to play its
// own beep pattern; both are skipped while muted or at volume 0.
import { invoke } from "./bridge";
import { readStored, STORAGE_KEYS, writeStored } from "./storage";

export interface Tone {
  frequency: number;
  durationMs: number;
  wave: OscillatorType;
  gain: number;
  offsetMs: number;
}

function t(frequency: number, durationMs: number, wave: OscillatorType, gain: number, offsetMs: number): Tone {
  return { frequency, durationMs, wave, gain, offsetMs };
}

export type ChipSoundKind = "permission" | "question" | "tap" | "allow" | "complete" | "deny" | "error";

export const TONE_TABLE: Readonly<Record<ChipSoundKind, readonly Tone[]>> = {
  permission: [t(880, 70, "square", 0.08, 0), t(660, 90, "square", 0.08, 90)],
  question: [t(1046.5, 55, "square", 0.07, 0), t(1318.5, 80, "square", 0.06, 70)],
  tap: [t(740, 35, "square", 0.045, 0)],
  allow: [t(523.25, 55, "square", 0.07, 0), t(659.25, 55, "square", 0.07, 60), t(783.99, 110, "square", 0.07, 120)],
  complete: [t(659.25, 60, "square", 0.055, 0), t(987.77, 90, "square", 0.055, 75), t(1318.5, 120, "square", 0.045, 165)],
  deny: [t(392, 70, "square", 0.08, 0), t(196, 140, "square", 0.06, 80)],
  error: [t(180, 280, "sawtooth", 0.06, 0)],
};

export interface ChipSoundDeps {
  createContext: () => AudioContext;
  createAudio: (url: string) => HTMLAudioElement;
  hostEffect: (kind: ChipSoundKind) => void;
  /** Milliseconds on a steady clock; performance.now() by default. */
  now?: () => number;
}

const defaultDeps: ChipSoundDeps = {
  createContext: () => new AudioContext(),
  createAudio: (url) => new Audio(url),
  hostEffect: (kind) => {
    invoke("play_sound_effect", { kind }).catch(() => {});
  },
};

// How long after its last tone the audio context is put to rest.
export const AUDIO_REST_AFTER_MS = 1000;

function chimeLengthMs(kind: ChipSoundKind): number {
  return Math.max(...TONE_TABLE[kind].map((tone) => tone.offsetMs + tone.durationMs));
}

export class ChipSound {
  private context: AudioContext | null = null;
  // A running audio context renders silence for as long as it runs, which kept the page busy for
  // ever after its first sound: it rests (suspended) once its last tone has ended, and the next
  // tone wakes it.
  private resting = false;
  private restTimer: ReturnType<typeof setTimeout> | null = null;
  private busyUntil = 0; // audio-clock time at which the last scheduled tone ends
  private readonly customPlayers = new Set<HTMLAudioElement>();
  // When each kind's last chime ends. The same chime asked for again while it still sounds adds
  // no tones (the host is still asked): sessions that end together, or requests that arrive
  // together, would otherwise stack identical copies in phase, one more amplitude each, until the
  // output clips.
  private readonly soundingUntil = new Map<ChipSoundKind, number>();
  private muted: boolean;
  private volume = 0.3;

  constructor(private readonly deps: ChipSoundDeps = defaultDeps) {
    this.muted = readStored(STORAGE_KEYS.soundMuted) === "1";
  }

  isMuted(): boolean {
    return this.muted;
  }

  setMuted(flag: boolean): void {
    this.muted = flag;
    writeStored(STORAGE_KEYS.soundMuted, flag ? "1" : null);
  }

  toggleMute(): boolean {
    this.setMuted(!this.muted);
    return this.muted;
  }

  setVolume(percent: number): void {
    const v = percent / 100;
    this.volume = Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
  }

  getVolume(): number {
    return this.volume;
  }

  /** Number of custom sounds still playing. */
  customPlayerCount(): number {
    return this.customPlayers.size;
  }

  custom(dataUrl: string): boolean {
    if (this.muted || dataUrl === "") return false;
    let audio: HTMLAudioElement;
    try {
      audio = this.deps.createAudio(dataUrl);
    } catch {
      return false;
    }
    const drop = () => this.customPlayers.delete(audio);
    this.customPlayers.add(audio);
    audio.volume = this.volume;
    audio.addEventListener("ended", drop);
    audio.addEventListener("error", drop);
    try {
      const started = audio.play();
      if (started && typeof started.catch === "function") started.catch(drop);
    } catch {
      drop();
    }
    return true;
  }

  permissionAlert(): void { this.play("permission"); }
  questionAlert(): void { this.play("question"); }
  tap(): void { this.play("tap"); }
  allow(): void { this.play("allow"); }
  complete(): void { this.play("complete"); }
  deny(): void { this.play("deny"); }
  error(): void { this.play("error"); }

  private play(kind: ChipSoundKind): void {
    // Volume 0 is silence: no tones and no host beep either.
    if (this.muted || this.volume === 0) return;
    this.deps.hostEffect(kind);
    const now = this.deps.now ? this.deps.now() : performance.now();
    if (now < (this.soundingUntil.get(kind) ?? -Infinity)) return;
    this.soundingUntil.set(kind, now + chimeLengthMs(kind));
    for (const tone of TONE_TABLE[kind]) this.tone(tone);
    this.scheduleRest();
  }

  private scheduleRest(): void {
    const ctx = this.context;
    if (!ctx) return;
    if (this.restTimer !== null) clearTimeout(this.restTimer);
    const wait = Math.max(0, (this.busyUntil - ctx.currentTime) * 1000) + AUDIO_REST_AFTER_MS;
    this.restTimer = setTimeout(() => {
      this.restTimer = null;
      // Not rendering now; a wake-up still under way schedules the rest again when it completes.
      if (ctx.state !== "running" || this.resting) return;
      if (ctx.currentTime < this.busyUntil) {
        this.scheduleRest();
        return;
      }
      this.resting = true;
      try {
        ctx.suspend().catch(() => {});
      } catch {
        // resting is best effort
      }
    }, wait);
  }

  private audioContext(): AudioContext | null {
    if (this.muted) return null;
    if (!this.context) {
      try {
        this.context = this.deps.createContext();
      } catch {
        return null;
      }
    }
    // A rest asked for and not yet done counts as suspended: the wake-up is queued behind it.
    if (this.context.state === "suspended" || this.resting) {
      this.resting = false;
      try {
        this.context.resume().then(
          () => this.scheduleRest(),
          () => {},
        );
      } catch {
        // resuming is best effort
      }
    }
    return this.context;
  }

  private tone({ frequency, durationMs, wave, gain, offsetMs }: Tone): void {
    const ctx = this.audioContext();
    if (!ctx) return;
    try {
      const start = ctx.currentTime + offsetMs / 1000;
      const stop = start + durationMs / 1000;
      const osc = ctx.createOscillator();
      const amp = ctx.createGain();
      osc.type = wave;
      osc.frequency.setValueAtTime(frequency, start);
      const level = gain * this.volume;
      if (level > 0.0001) {
        amp.gain.setValueAtTime(level, start);
        // An exponential fall cannot reach 0.
        amp.gain.exponentialRampToValueAtTime(0.0001, stop);
      } else {
        amp.gain.setValueAtTime(0, start);
      }
      osc.connect(amp);
      amp.connect(ctx.destination);
      osc.start(start);
      osc.stop(stop);
      this.busyUntil = Math.max(this.busyUntil, stop);
    } catch {
      // a tone that cannot be scheduled is dropped
    }
  }
}

export const chipSound = new ChipSound();
