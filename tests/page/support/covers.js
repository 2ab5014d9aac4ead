// Test covers as PNG data URLs.
"use strict";

const { pngDataUrl, uniform } = require("./png.js");

// A detailed cover: a gradient, a disc and stripes, so that every step of the palette matters.
const demoCover = () =>
  pngDataUrl(240, 240, (x, y) => {
    if (Math.hypot(x - 120, y - 105) < 55) return [250, 200, 60];
    if (y > 190 && x % 24 < 12) return [20, 180, 170];
    return [Math.round(40 + x / 2.4), 30, Math.round(90 + y / 2.4)];
  });

const uniformCover = (rgb, size = 64) => pngDataUrl(size, size, uniform(rgb));

module.exports = { demoCover, uniformCover };
