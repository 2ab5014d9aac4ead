// The wave background: a bar spectrum along the bottom of the screen, mirrored about the centre
// line with the lowest band in the middle, drawn on a 2D canvas over the accent backdrop.
"use strict";

// The wave canvas's height as a fraction of the screen's; equals its 26vh in the stylesheet.
const WAVE_STRIP = 0.26;

class Wave extends Visualizer {
  constructor(canvas) {
    super(canvas, { fps: 30 });
    this.context = canvas.getContext("2d");
    this.peaks = new Float32Array(AUDIO_BANDS);
    this.time = 0;
    this.dpr = 1;
    this.viewH = 0;
  }

  resize() {
    this.dpr = Math.min(2, globalThis.devicePixelRatio || 1);
    const rect = this.canvas.getBoundingClientRect();
    const width = Math.round(rect.width * this.dpr);
    const height = Math.round(rect.height * this.dpr);
    Visualizer.sizeCanvas(this.canvas, width, height);
    // The strip sits at the bottom of the screen; bar heights are measured against the screen.
    this.viewH = this.canvas.height / WAVE_STRIP;
  }

  // t runs from 0 (centre) to 1 (edge); channels 0..255.
  barColor(t) {
    const { c1, c2, c3 } = this.colors;
    const from = t < 0.5 ? c1 : c2;
    const to = t < 0.5 ? c2 : c3;
    const k = t < 0.5 ? 2 * t : 2 * (t - 0.5);
    return [0, 1, 2].map((channel) =>
      Math.round((from[channel] + (to[channel] - from[channel]) * k) * 255),
    );
  }

  draw(dt) {
    const context = this.context;
    const width = this.canvas.width;
    const height = this.canvas.height;
    const dpr = this.dpr;
    context.clearRect(0, 0, width, height);
    this.time += dt;

    const step = width / (2 * AUDIO_BANDS);
    const barW = 0.62 * step;
    const maxH = 0.2 * this.viewH;
    const minH = 3 * dpr;
    const radius = Math.min(barW / 2, 6 * dpr);
    const mix = audioFeed.mix;
    const kick = audioFeed.beat * mix;

    for (let i = 0; i < AUDIO_BANDS; i++) {
      const t = i / (AUDIO_BANDS - 1);
      // A slow ripple travelling outward, half as tall at the edges.
      const ambient = (0.1 + 0.06 * Math.sin(this.time * 1.6 - i * 0.35)) * (1 - t * 0.5);
      const level = ambient + (audioFeed.bands[i] - ambient) * mix;
      const h =
        minH + Math.pow(level, 1.15) * maxH * (0.55 + 0.45 * this.energy) * (1 + kick * 0.12);
      this.peaks[i] = Math.max(h, this.peaks[i] - dt * this.viewH * 0.18);

      const [r, g, b] = this.barColor(t);
      const fill = context.createLinearGradient(0, height - h, 0, height);
      fill.addColorStop(0, `rgba(${r}, ${g}, ${b}, 0.95)`);
      fill.addColorStop(1, `rgba(${r}, ${g}, ${b}, 0.35)`);
      const bloom = `rgba(${r}, ${g}, ${b}, ${0.1 + 0.12 * kick})`;
      const lighter = (channel) => Math.min(255, channel + 60);
      const cap = `rgba(${lighter(r)}, ${lighter(g)}, ${lighter(b)}, 0.9)`;
      const capY = height - this.peaks[i] - 7 * dpr;

      for (let side = -1; side <= 1; side += 2) {
        const cx = width / 2 + side * (i + 0.5) * step;
        const x = cx - barW / 2;

        // A translucent rectangle is a cheaper bloom than canvas shadows.
        context.fillStyle = bloom;
        context.fillRect(x - 0.35 * barW, height - 1.08 * h, 1.7 * barW, 1.08 * h);

        // Rounded on top only; the extra radius lies below the canvas so the foot is square.
        const top = height - h;
        const bottom = height + radius;
        context.fillStyle = fill;
        context.beginPath();
        context.moveTo(x, bottom);
        context.lineTo(x, top + radius);
        context.arcTo(x, top, x + radius, top, radius);
        context.lineTo(x + barW - radius, top);
        context.arcTo(x + barW, top, x + barW, top + radius, radius);
        context.lineTo(x + barW, bottom);
        context.closePath();
        context.fill();

        context.fillStyle = cap;
        context.fillRect(x, capY, barW, 3 * dpr);
      }
    }
  }
}
