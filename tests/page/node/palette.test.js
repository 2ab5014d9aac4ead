// Colour conversions and the palette rules, on pixel lists handed in through a stand-in
// sampling canvas. Real images and canvases are covered by the browser tests.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, evaluate } = require("../support/load-scripts.js");

// The "image" carries its pixels as a function of (x, y) over a size by size sample, which the
// stand-in canvas hands back as RGBA bytes.
function paletteScripts() {
  const document = {
    createElement: () => {
      const canvas = { width: 0, height: 0 };
      canvas.getContext = () => ({
        drawImage(image) {
          canvas.image = image;
        },
        getImageData(x, y, w, h) {
          const data = new Uint8ClampedArray(w * h * 4);
          for (let row = 0; row < h; row++) {
            for (let col = 0; col < w; col++) {
              data.set([...canvas.image.pixel(col, row, w), 255], (row * w + col) * 4);
            }
          }
          return { data };
        },
      });
      return canvas;
    },
  };
  return loadScripts(["palette.js"], { document, Uint8ClampedArray });
}

const ctx = paletteScripts();
const call = (name, ...args) => evaluate(ctx, name)(...args);
const plain = (value) => JSON.parse(JSON.stringify(value));

describe("rgbToHsl and hslToRgb", () => {
  test("known conversions, one per hue sector and both saturation formulas", () => {
    for (const [rgb, hsl] of [
      [[255, 0, 0], [0, 1, 0.5]],
      [[0, 255, 0], [1 / 3, 1, 0.5]],
      [[0, 0, 255], [2 / 3, 1, 0.5]],
      [[255, 0, 128], [(6 - 128 / 255) / 6, 1, 0.5]],
      [[255, 191, 191], [0, 1, (255 + 191) / 510]],
      [[51, 102, 51], [1 / 3, 51 / 153, 153 / 510]],
      [[128, 128, 128], [0, 0, 128 / 255]],
    ]) {
      const actual = call("rgbToHsl", ...rgb);
      actual.forEach((v, i) => assert.ok(Math.abs(v - hsl[i]) < 1e-12, `${rgb}: ${actual}`));
      assert.ok(actual[0] >= 0 && actual[0] < 1, `hue of ${rgb} in [0, 1)`);
    }
  });

  test("every 8-bit colour on a coarse grid survives a round trip", () => {
    const failures = [];
    for (let r = 0; r <= 255; r += 15) {
      for (let g = 0; g <= 255; g += 15) {
        for (let b = 0; b <= 255; b += 15) {
          const back = call("hslToRgb", ...call("rgbToHsl", r, g, b));
          if (back.join() !== [r, g, b].join()) failures.push(`${[r, g, b]} -> ${back}`);
        }
      }
    }
    assert.deepEqual(failures, []);
  });

  test("channels are whole numbers, halves rounded upward", () => {
    for (const [hsl, rgb] of [
      [[0, 0, 0.5], [128, 128, 128]], // 127.5
      [[0, 0, 0.075], [19, 19, 19]], // 19.125
      [[0, 0.9, 0.5], [242, 13, 13]], // 242.25 and 12.75
      [[0, 0.55, 0.34], [134, 39, 39]],
      [[0.99, 1, 0.5], [255, 0, 15]], // hue wraps past the red end
      [[1.5, 1, 0.5], [0, 255, 255]], // and whole turns
    ]) {
      assert.deepEqual(plain(call("hslToRgb", ...hsl)), rgb, `hsl ${hsl}`);
    }
  });
});

describe("toGlow and colorDistance", () => {
  test("saturation is clamped only for colours, lightness always", () => {
    for (const [input, expected, why] of [
      [[0, 0, 0], [122, 122, 122], "black: lightness lifted to 0.48, stays grey"],
      [[255, 255, 255], [158, 158, 158], "white: lightness cut to 0.62"],
      [[255, 0, 0], [242, 13, 13], "pure red: saturation cut to 0.9"],
      [[150, 120, 120], [207, 63, 63], "dull red (s 0.125): saturation lifted to 0.6"],
      [[135, 125, 125], [135, 125, 125], "nearly grey (s 0.04): left alone"],
    ]) {
      assert.deepEqual(plain(call("toGlow", input)), expected, why);
    }
  });

  test("distance is Euclidean in RGB", () => {
    assert.equal(call("colorDistance", [0, 0, 0], [3, 4, 0]), 5);
    assert.equal(call("colorDistance", [10, 20, 30], [10, 20, 30]), 0);
  });
});

describe("auroraPalette rules", () => {
  const palette = (pixel) => plain(call("auroraPalette", { pixel }));

  test("colours all within 70 of the best give one pick and two derived shades", () => {
    // Two close blues: distance about 40, so the second is not picked.
    const result = palette((x, y) => (y < 24 ? [40, 60, 200] : [60, 90, 220]));
    const [first] = result.colors;
    const [h, s, l] = call("rgbToHsl", ...first);
    const derived = (shift) =>
      plain(call("hslToRgb", (h + shift + 1) % 1, s, Math.min(0.75, l + 0.08)));
    assert.deepEqual(result.colors.slice(1), [derived(0.06), derived(-0.08)]);
  });

  test("greyscale art gives greys only; one grey pick makes two equal derived greys", () => {
    const result = palette((x) => (x < 24 ? [30, 30, 30] : [60, 60, 60]));
    for (const c of [...result.colors, result.sky]) {
      assert.ok(c[0] === c[1] && c[1] === c[2], `${c}`);
    }
    assert.deepEqual(result.colors[1], result.colors[2]);
  });

  test("distant greys are both picked when nothing is saturated", () => {
    const result = palette((x) => (x < 24 ? [20, 20, 20] : [230, 230, 230]));
    assert.deepEqual(result.colors.slice(0, 2).map((c) => c[0]).sort(), [122, 158]);
  });

  test("the same pixels twice give the same palette", () => {
    const pixel = (x, y) => [(x * 37 + y * 11) % 256, (x * y) % 256, (y * 53) % 256];
    assert.deepEqual(palette(pixel), palette(pixel));
  });
});

// Each constant of the palette rules between two inputs just either side of it, so that moving
// the constant (or its strictness) changes one of the two results.
describe("auroraPalette constants at their boundaries", () => {
  const palette = (pixel) => plain(call("auroraPalette", { pixel }));
  const halves = (top, bottom) => (x, y) => (y < 24 ? top : bottom);
  const RED = [242, 13, 13];
  const GREY = [128, 128, 128];
  const first = (result) => result.colors[0];
  const second = (result) => result.colors[1];
  const cases = [
    // 18 pixels are a share of 0.0078, 19 of 0.0082.
    {
      name: "share 0.008: 18 red pixels on grey are dropped",
      pixel: (x, y) => (y === 0 && x < 18 ? [255, 0, 0] : GREY),
      read: first,
      expected: GREY,
    },
    {
      name: "share 0.008: 19 red pixels on grey are kept",
      pixel: (x, y) => (y === 0 && x < 19 ? [255, 0, 0] : GREY),
      read: first,
      expected: RED,
    },
    // Beside a dark grey: while the brown is not saturated, the grey is a candidate too and is
    // picked second; once it is, the second colour is derived from the first.
    {
      name: "saturation 0.18: a brown of saturation 0.1799 leaves the grey a candidate",
      pixel: halves([141, 120, 98], [20, 20, 20]),
      read: second,
      expected: [122, 122, 122],
    },
    {
      name: "saturation 0.18: a brown of saturation 0.1801 is the only candidate",
      pixel: halves([95, 80, 66], [20, 20, 20]),
      read: second,
      expected: [210, 189, 76],
    },
    {
      name: "distance 70: a second red exactly 70 away is not picked",
      pixel: halves([200, 0, 0], [200, 70, 0]),
      read: second,
      expected: [244, 115, 42],
    },
    {
      name: "distance 70: a second red 70.007 away is picked",
      pixel: halves([200, 0, 0], [200, 70, 1]),
      read: second,
      expected: [233, 89, 12],
    },
    // The lightness factor never falls below 0.2 (at lightness 0 or 1), so its floor of 0.15
    // never applies. Pinned instead: a near-black red (factor 0.203) against a mid-light colour
    // (factor 1) whose saturation puts its score just below, then just above; a floor raised
    // into reach would keep the dark red first in both.
    {
      name: "lightness floor: near-black red outscores a mid-light brown of saturation 0.404",
      pixel: halves([1, 0, 0], [179, 128, 76]),
      read: first,
      expected: [233, 12, 12],
    },
    {
      name: "lightness floor: a mid-light brown of saturation 0.412 outscores near-black red",
      pixel: halves([1, 0, 0], [180, 128, 75]),
      read: first,
      expected: [204, 128, 51],
    },
    // Every seed is the black left column of a horizontal grey ramp: each iteration brings one
    // more cluster into play, and the eight have not settled after ten. Nine iterations give
    // [122, 158, 122] as the greys, eleven [133, 122, 158].
    {
      name: "10 iterations: a horizontal grey ramp",
      pixel: (x) => {
        const v = Math.round((255 * x) / 47);
        return [v, v, v];
      },
      read: (result) => result.colors,
      expected: [[128, 128, 128], [158, 158, 158], [122, 122, 122]],
    },
  ];
  for (const { name, pixel, read, expected } of cases) {
    test(name, () => assert.deepEqual(read(palette(pixel)), expected));
  }
});

describe("dominantColor", () => {
  test("saturated pixels weigh seven times a grey one", () => {
    // Half pure red (weight 7), half mid grey (weight 1), sampled at 32 by 32.
    const pixel = (x) => (x < 16 ? [255, 0, 0] : [128, 128, 128]);
    const result = call("dominantColor", { pixel });
    const expected = [(7 * 255 + 128) / 8, 128 / 8, 128 / 8];
    result.forEach((v, i) => assert.ok(Math.abs(v - expected[i]) < 1e-9, `${result}`));
  });
});
