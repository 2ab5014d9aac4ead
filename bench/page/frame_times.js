// Frame times of the animated backgrounds and the cost of a cover's palette, in headless
// Chromium with software WebGL (SwiftShader): the slowest drawing the page will meet.
// Run by hand: node bench/page/frame_times.js [frames]
"use strict";

const path = require("node:path");
const { launchBrowser, openPage } = require("../../tests/page/support/browser.js");

const FIXTURE = path.join(__dirname, "..", "..", "tests", "page", "fixtures", "backgrounds.html");
const SCREEN = { width: 1920, height: 1080 };
const FRAMES = Number(process.argv[2]) || 60;

// In the page: times `count` frames of each background and `count` palettes of a 600 × 600
// cover. Each frame is forced to finish (a one-pixel read) so the time covers the GPU work too.
async function measure([count]) {
  const palette = await demoPalette();
  const cover = document.getElementById("cover");
  cover.style.cssText = "left: 720px; top: 200px; width: 480px; height: 480px;";
  audioFeed.mix = 1;
  audioFeed.beat = 0.5;
  for (let i = 0; i < AUDIO_BANDS; i++) audioFeed.bands[i] = 0.4 + 0.4 * Math.sin(i * 0.7);

  const pixel = new Uint8Array(4);
  const finishGl = ({ gl }) => gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
  const finish2d = (background) => background.context.getImageData(0, 0, 1, 1);
  const backgrounds = [
    ["aurora", new Aurora(document.getElementById("aurora")), finishGl],
    ["glow", new Glow(document.getElementById("glow"), cover), finishGl],
    ["wave", new Wave(document.getElementById("wave")), finish2d],
  ];

  const stats = (times) => {
    const sorted = times.slice().sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    return { median: at(0.5), p95: at(0.95), min: sorted[0] };
  };
  const results = {};
  for (const [name, background, finish] of backgrounds) {
    background.resize();
    background.setPalette(palette);
    background.energy = 1;
    // Warm-up: shader compilation and first-use costs are not frame costs.
    for (let i = 0; i < 3; i++) {
      background.draw(1 / 30, performance.now());
      finish(background);
    }
    const times = [];
    for (let i = 0; i < count; i++) {
      const start = performance.now();
      background.draw(1 / 30, start);
      finish(background);
      times.push(performance.now() - start);
    }
    const { width, height } = background.canvas;
    results[name] = { buffer: `${width}×${height}`, ...stats(times) };
  }

  const image = await demoCover(600);
  auroraPalette(image);
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = performance.now();
    auroraPalette(image);
    times.push(performance.now() - start);
  }
  results.auroraPalette = { buffer: "600×600 cover", ...stats(times) };
  return results;
}

async function main() {
  const browser = await launchBrowser();
  try {
    const session = await openPage(browser, {
      snapshot: { settings: { background: "solid" }, track: null, artwork: null },
      viewport: SCREEN,
    });
    try {
      const { page, url } = session;
      await page.route(`${url}fixtures/**`, (route) =>
        route.fulfill({ path: FIXTURE, contentType: "text/html; charset=utf-8" }),
      );
      await page.goto(`${url}fixtures/backgrounds.html`);
      const results = await page.evaluate(measure, [FRAMES]);
      console.log(`${FRAMES} runs each, screen ${SCREEN.width}×${SCREEN.height}, SwiftShader`);
      for (const [name, { buffer, median, p95, min }] of Object.entries(results)) {
        const ms = (value) => `${value.toFixed(2).padStart(7)} ms`;
        const figures = `median ${ms(median)}  p95 ${ms(p95)}  min ${ms(min)}`;
        console.log(`${name.padEnd(14)} ${buffer.padEnd(14)} ${figures}`);
      }
    } finally {
      await session.close();
    }
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
