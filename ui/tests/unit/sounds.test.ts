import { beforeEach, describe, expect, test, vi } from "vitest";
import { AUDIO_REST_AFTER_MS, ChipSound, TONE_TABLE, type ChipSoundDeps, type ChipSoundKind } from "../../src/sounds";

interface Scheduled {
  type: string;
  frequency: number;
  start: number;
  stop: number;
  level: number;
}

function fakeAudio() {
  const tones: Scheduled[] = [];
  const ctx = {
    currentTime: 10,
    state: "running",
    destination: {},
    resume: vi.fn(() => {
      ctx.state = "running";
      return Promise.resolve();
    }),
    suspend: vi.fn(() => {
      ctx.state = "suspended";
      return Promise.resolve();
    }),
    createOscillator() {
      const t: Partial<Scheduled> = {};
      return {
        set type(v: string) {
          t.type = v;
        },
        frequency: { setValueAtTime: (f: number) => (t.frequency = f) },
        connect: () => {},
        start: (at: number) => (t.start = at),
        stop: (at: number) => {
          t.stop = at;
          tones.push(t as Scheduled);
        },
        _t: t,
      };
    },
    createGain() {
      return {
        gain: {
          setValueAtTime: (v: number) => (lastLevel = v),
          exponentialRampToValueAtTime: () => {},
        },
        connect: () => {},
      };
    },
  };
  let lastLevel = 0;
  const origCreate = ctx.createOscillator;
  ctx.createOscillator = function () {
    const osc = origCreate.call(ctx);
    const stop = osc.stop;
    osc.stop = (at: number) => {
      osc._t.level = lastLevel;
      stop(at);
    };
    return osc;
  };
  return { ctx, tones };
}

function make(clock = { ms: 0 }) {
  const audio = fakeAudio();
  const host: ChipSoundKind[] = [];
  const created = { contexts: 0 };
  const deps: ChipSoundDeps = {
    createContext: () => {
      created.contexts++;
      return audio.ctx as unknown as AudioContext;
    },
    createAudio: () => {
      throw new Error("no audio element");
    },
    hostEffect: (kind) => host.push(kind),
    now: () => clock.ms,
  };
  return { sound: new ChipSound(deps), tones: audio.tones, host, created, ctx: audio.ctx };
}

beforeEach(() => localStorage.clear());

describe("ChipSound", () => {
  test("allow: three rising square tones 60 ms apart, host asked first with its kind", () => {
    const { sound, tones, host } = make();
    sound.allow();
    expect(host).toEqual(["allow"]);
    expect(tones.map((t) => [t.frequency, t.type])).toEqual([
      [523.25, "square"],
      [659.25, "square"],
      [783.99, "square"],
    ]);
    expect(tones.map((t) => Math.round((t.start - 10) * 1000))).toEqual([0, 60, 120]);
    expect(Math.round((tones[2].stop - tones[2].start) * 1000)).toBe(110);
    expect(tones[0].level).toBeCloseTo(0.07 * 0.3);
  });

  test("every sound stays within 285 ms, error is one 280 ms sawtooth", () => {
    for (const [kind, list] of Object.entries(TONE_TABLE)) {
      const end = Math.max(...list.map((t) => t.offsetMs + t.durationMs));
      expect(end, kind).toBeLessThanOrEqual(285);
    }
    expect(TONE_TABLE.error).toEqual([{ frequency: 180, durationMs: 280, wave: "sawtooth", gain: 0.06, offsetMs: 0 }]);
  });

  test("a chime asked for again while it still sounds is not stacked on itself; the host is still asked", () => {
    const clock = { ms: 1000 };
    const { sound, tones, host } = make(clock);
    for (let i = 0; i < 50; i++) sound.complete(); // fifty sessions ending in the same instant
    sound.tap(); // another kind still plays
    expect(host).toHaveLength(51);
    expect(tones).toHaveLength(TONE_TABLE.complete.length + 1);
    clock.ms += 284; // the last complete tone ends at 285 ms
    sound.complete();
    expect(tones).toHaveLength(TONE_TABLE.complete.length + 1);
    clock.ms += 1;
    sound.complete();
    expect(tones).toHaveLength(2 * TONE_TABLE.complete.length + 1);
    expect(host).toHaveLength(53);
  });

  test("muted: no host call, no tones, no audio context, custom refused", () => {
    const { sound, tones, host, created } = make();
    sound.setMuted(true);
    sound.permissionAlert();
    sound.error();
    expect(host).toEqual([]);
    expect(tones).toEqual([]);
    expect(created.contexts).toBe(0);
    expect(sound.custom("data:audio/wav;base64,AA==")).toBe(false);
  });

  test("volume clamps to 0..1; at 0 nothing sounds, neither tones nor the host's beep", () => {
    const { sound, tones, host } = make();
    sound.setVolume(150);
    expect(sound.getVolume()).toBe(1);
    sound.setVolume(5);
    sound.tap();
    expect(host).toEqual(["tap"]);
    expect(tones[0].level).toBeCloseTo(0.045 * 0.05);
    sound.setVolume(-5);
    expect(sound.getVolume()).toBe(0);
    sound.tap();
    sound.permissionAlert();
    expect(host).toEqual(["tap"]);
    expect(tones).toHaveLength(1);
  });

  test("mute flag is kept in local storage; toggling twice restores the key", () => {
    localStorage.setItem("tn_sound_muted", "1");
    const { sound } = make();
    expect(sound.isMuted()).toBe(true);
    expect(sound.toggleMute()).toBe(false);
    expect(localStorage.getItem("tn_sound_muted")).toBeNull();
    expect(sound.toggleMute()).toBe(true);
    expect(localStorage.getItem("tn_sound_muted")).toBe("1");
  });

  test("custom: empty address or no audio element gives false", () => {
    const { sound } = make();
    expect(sound.custom("")).toBe(false);
    expect(sound.custom("data:audio/wav;base64,AA==")).toBe(false);
  });

  test("custom: a playing sound is held until it ends, at the current volume", () => {
    const listeners: Record<string, () => void> = {};
    const element = {
      volume: 1,
      addEventListener: (name: string, fn: () => void) => (listeners[name] = fn),
      play: () => Promise.resolve(),
    };
    const sound = new ChipSound({
      createContext: () => {
        throw new Error("unused");
      },
      createAudio: () => element as unknown as HTMLAudioElement,
      hostEffect: () => {},
    });
    sound.setVolume(50);
    expect(sound.custom("data:audio/wav;base64,AA==")).toBe(true);
    expect(element.volume).toBe(0.5);
    expect(sound.customPlayerCount()).toBe(1);
    listeners.ended();
    expect(sound.customPlayerCount()).toBe(0);
  });

  test("the audio context rests once the last tone is over and wakes for the next sound", async () => {
    vi.useFakeTimers();
    try {
      const { sound, ctx, tones } = make();
      const advance = async (ms: number) => {
        ctx.currentTime += ms / 1000;
        await vi.advanceTimersByTimeAsync(ms);
      };
      sound.allow(); // tones until 0.23 s on the audio clock
      await advance(AUDIO_REST_AFTER_MS);
      expect(ctx.suspend).not.toHaveBeenCalled(); // the last tone ended only 0.77 s ago
      // Another sound while the first would rest keeps it awake for the newer one.
      sound.tap();
      await advance(AUDIO_REST_AFTER_MS);
      expect(ctx.suspend).not.toHaveBeenCalled();
      await advance(300);
      expect(ctx.suspend).toHaveBeenCalledTimes(1);
      expect(ctx.state).toBe("suspended");
      await advance(10_000);
      expect(ctx.suspend).toHaveBeenCalledTimes(1); // nothing runs while it rests

      // The next sound wakes it, plays in full, and it rests again afterwards.
      const before = tones.length;
      sound.error();
      expect(ctx.resume).toHaveBeenCalledTimes(1);
      expect(tones.length).toBe(before + 1);
      await advance(280 + AUDIO_REST_AFTER_MS + 50);
      expect(ctx.suspend).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
