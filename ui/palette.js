// Colours from cover art: the accent's source colour, the backgrounds' key colours and sky, and
// the RGB/HSL conversions the controller shares. Pure functions: the same image always gives
// the same colours.
"use strict";

// The image's pixels at size by size (aspect not kept), row by row from the top left.
function samplePixels(image, size = 48) {
  const canvas = document.createElement("canvas");
  canvas.width = size;
  canvas.height = size;
  // Read back on the CPU: the sample is tiny and a GPU round trip would cost more.
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(image, 0, 0, size, size);
  const data = context.getImageData(0, 0, size, size).data;
  const pixels = [];
  for (let i = 0; i < data.length; i += 4) pixels.push([data[i], data[i + 1], data[i + 2]]);
  return pixels;
}

// Weighted mean in which saturated pixels count up to seven times as much as grey ones, so
// colourful details pull the result toward the art's main hue.
function dominantColor(image) {
  let r = 0;
  let g = 0;
  let b = 0;
  let total = 0;
  for (const [pr, pg, pb] of samplePixels(image, 32)) {
    const weight = 1 + (6 * (Math.max(pr, pg, pb) - Math.min(pr, pg, pb))) / 255;
    r += pr * weight;
    g += pg * weight;
    b += pb * weight;
    total += weight;
  }
  return [r / total, g / total, b / total];
}

const PALETTE_CLUSTERS = 8;
const PALETTE_ITERATIONS = 10;
const PALETTE_MIN_SHARE = 0.008;
const PALETTE_MIN_SATURATION = 0.18;
const PALETTE_MIN_DISTANCE = 70;

function squaredDistance(a, b) {
  const dr = a[0] - b[0];
  const dg = a[1] - b[1];
  const db = a[2] - b[2];
  return dr * dr + dg * dg + db * db;
}

// k-means from fixed seeds, so the same pixels always give the same clusters.
function clusterPixels(pixels) {
  const n = pixels.length;
  const centres = [];
  for (let i = 0; i < PALETTE_CLUSTERS; i++) {
    centres.push(pixels[Math.floor(((i + 0.5) / PALETTE_CLUSTERS) * n)].slice());
  }
  const counts = new Array(PALETTE_CLUSTERS).fill(0);
  for (let iteration = 0; iteration < PALETTE_ITERATIONS; iteration++) {
    const sums = centres.map(() => [0, 0, 0]);
    counts.fill(0);
    for (const pixel of pixels) {
      let best = 0;
      let bestDistance = squaredDistance(pixel, centres[0]);
      for (let i = 1; i < PALETTE_CLUSTERS; i++) {
        const distance = squaredDistance(pixel, centres[i]);
        if (distance < bestDistance) {
          best = i;
          bestDistance = distance;
        }
      }
      counts[best]++;
      sums[best][0] += pixel[0];
      sums[best][1] += pixel[1];
      sums[best][2] += pixel[2];
    }
    for (let i = 0; i < PALETTE_CLUSTERS; i++) {
      if (counts[i] > 0) centres[i] = sums[i].map((sum) => sum / counts[i]);
    }
  }
  return centres.map((centre, index) => ({ index, centre, count: counts[index] }));
}

// Three luminous key colours and a very dark sky tint for the animated backgrounds.
function auroraPalette(image) {
  const pixels = samplePixels(image, 48);
  const clusters = clusterPixels(pixels);
  for (const cluster of clusters) {
    const [, s, l] = rgbToHsl(...cluster.centre);
    cluster.share = cluster.count / pixels.length;
    cluster.saturation = s;
    // Coverage counts by its square root, so a small vivid splash beats a large neutral area.
    const lightness = 1 - Math.abs(l - 0.5) * 1.6;
    cluster.score = Math.sqrt(cluster.share) * (0.05 + s * s) * Math.max(0.15, lightness);
  }

  // Array sort is stable, so equal scores keep the lower cluster index first.
  const kept = clusters
    .filter((c) => c.share > PALETTE_MIN_SHARE)
    .sort((a, b) => b.score - a.score);
  const saturated = kept.filter((c) => c.saturation > PALETTE_MIN_SATURATION);
  const candidates = saturated.length > 0 ? saturated : kept;

  const picked = [];
  for (const candidate of candidates) {
    if (picked.length === 3) break;
    if (picked.every((p) => colorDistance(p, candidate.centre) > PALETTE_MIN_DISTANCE)) {
      picked.push(candidate.centre);
    }
  }

  const colors = picked.map(toGlow);
  while (colors.length < 3) {
    const [h, s, l] = rgbToHsl(...colors[0]);
    const shift = colors.length === 1 ? 0.06 : -0.08;
    colors.push(hslToRgb((h + shift + 1) % 1, s, Math.min(0.75, l + 0.08)));
  }

  let largest = clusters[0];
  for (const cluster of clusters) if (cluster.count > largest.count) largest = cluster;
  const [skyHue, skySaturation] = rgbToHsl(...largest.centre);
  return { colors, sky: hslToRgb(skyHue, Math.min(skySaturation, 0.45), 0.075) };
}

// Pushes a colour into the vivid, mid-light range; greys stay grey.
function toGlow(rgb) {
  let [h, s, l] = rgbToHsl(...rgb);
  if (s > 0.12) s = Math.min(0.9, Math.max(0.6, s));
  l = Math.min(0.62, Math.max(0.48, l));
  return hslToRgb(h, s, l);
}

function colorDistance(a, b) {
  return Math.sqrt(squaredDistance(a, b));
}

function rgbToHsl(r, g, b) {
  r /= 255;
  g /= 255;
  b /= 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const l = (max + min) / 2;
  if (max === min) return [0, 0, l];
  const d = max - min;
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  let h;
  if (max === r) h = (g - b) / d + (g < b ? 6 : 0);
  else if (max === g) h = (b - r) / d + 2;
  else h = (r - g) / d + 4;
  return [h / 6, s, l];
}

function hslToRgb(h, s, l) {
  // Math.round rounds halves upward, which is the rounding wanted for channels.
  if (s === 0) {
    const v = Math.round(l * 255);
    return [v, v, v];
  }
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const channel = (t) => {
    t = (t + 1) % 1;
    if (t < 1 / 6) return p + (q - p) * 6 * t;
    if (t < 1 / 2) return q;
    if (t < 2 / 3) return p + (q - p) * (2 / 3 - t) * 6;
    return p;
  };
  return [channel(h + 1 / 3), channel(h), channel(h - 1 / 3)].map((v) => Math.round(v * 255));
}
