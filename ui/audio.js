// The page's side of the music reaction: the latest levels from the "audio" event, scaled by
// the motion gain, eased once per drawn frame, plus the music/ambient mix and bass kicks.
"use strict";

const AUDIO_BANDS = 32;

// Levels arrive as parsed JSON; anything but a number counts as silence, and out-of-range
// values are clamped so that the gain curve cannot turn them into NaN.
function audioLevel(value) {
  return typeof value === "number" && value > 0 ? Math.min(value, 1) : 0;
}

class AudioFeed {
  constructor() {
    this.bands = new Float32Array(AUDIO_BANDS);
    this.targetBands = new Float32Array(AUDIO_BANDS);
    this.bass = 0;
    this.treble = 0;
    this.lastHeardAt = -Infinity;
    this.mix = 0;
    this.beat = 0;
    this.bassAverage = 0;
    this.lastBeatAt = 0;
    this.gain = 1;
  }

  // Below 1 a linear shrink; above 1 an ease-out that exaggerates while staying within 0..1.
  shape(x) {
    return this.gain <= 1 ? x * this.gain : 1 - Math.pow(1 - x, this.gain);
  }

  push(frame) {
    const levels = frame && typeof frame === "object" ? frame : {};
    const bands = Array.isArray(levels.bands) ? levels.bands : [];
    for (let i = 0; i < AUDIO_BANDS; i++) this.targetBands[i] = this.shape(audioLevel(bands[i]));

    const bass = audioLevel(levels.bass);
    const mid = audioLevel(levels.mid);
    const treble = audioLevel(levels.treble);
    this.treble = this.shape(treble);

    const now = performance.now();
    if (bass + mid + treble > 0.03) this.lastHeardAt = now;

    // Kicks are judged on the unshaped bass against its own running average.
    this.bassAverage += (bass - this.bassAverage) * 0.08;
    if (bass > 0.22 && bass > this.bassAverage * 1.3 + 0.04 && now - this.lastBeatAt > 220) {
      this.beat = Math.min(1, this.gain);
      this.lastBeatAt = now;
    }
    this.bass = this.shape(bass);
  }

  update(dt, now) {
    const hearing = now - this.lastHeardAt < 1000 ? 1 : 0;
    this.mix += (hearing - this.mix) * Math.min(1, dt * 2.5);
    const k = Math.min(1, dt * 18);
    for (let i = 0; i < AUDIO_BANDS; i++) {
      this.bands[i] += (this.targetBands[i] - this.bands[i]) * k;
    }
    this.beat = Math.max(0, this.beat - dt * 3.5);
  }
}

const audioFeed = new AudioFeed();
