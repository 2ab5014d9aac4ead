// Cover colours from real images drawn on the browser's own canvas.
"use strict";

const { after, before, describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { launchBrowser, openPage } = require("../support/browser.js");
const { pngDataUrl } = require("../support/png.js");
const { demoCover, uniformCover } = require("../support/covers.js");

let browser;
let view;
before(async () => {
  browser = await launchBrowser();
  view = await openPage(browser);
});
after(async () => {
  await view?.close();
  await browser?.close();
});

function coverColours(url) {
  return view.page.evaluate(async (src) => {
    const image = new Image();
    image.src = src;
    await image.decode();
    return { palette: auroraPalette(image), dominant: dominantColor(image) };
  }, url);
}

const RED = [255, 0, 0];
const BLUE = [0, 0, 255];
const GREY = [128, 128, 128];

describe("auroraPalette and dominantColor on real images", () => {
  const GREY_SKY = [19, 19, 19];
  const [GREY_122, GREY_142, GREY_158, GREY_178] = [122, 142, 158, 178].map((v) => [v, v, v]);
  for (const [name, url, colors, sky] of [
    ["black", uniformCover([0, 0, 0]), [GREY_122, GREY_142, GREY_142], GREY_SKY],
    ["white", uniformCover([255, 255, 255]), [GREY_158, GREY_178, GREY_178], GREY_SKY],
    ["pure red", uniformCover(RED), [[242, 13, 13], [244, 121, 52], [244, 52, 144]], [28, 11, 11]],
    [
      "[30, 60, 200]",
      uniformCover([30, 60, 200]),
      [[32, 64, 213], [90, 60, 226], [60, 169, 226]],
      [11, 14, 28],
    ],
    // Equal clusters: the lower index (red, seeded from the top rows) sets the sky.
    [
      "red over blue",
      pngDataUrl(48, 48, (x, y) => (y < 24 ? RED : BLUE)),
      [[242, 13, 13], [13, 13, 242], [244, 52, 144]],
      [28, 11, 11],
    ],
    // The grey cluster is no candidate but, being the largest, sets the sky.
    [
      "grey with a red square",
      pngDataUrl(48, 48, (x, y) => (x >= 18 && x < 30 && y >= 18 && y < 30 ? RED : GREY)),
      [[242, 13, 13], [244, 121, 52], [244, 52, 144]],
      GREY_SKY,
    ],
  ]) {
    test(`${name} cover`, async () => {
      const { palette } = await coverColours(url);
      assert.deepEqual(palette, { colors, sky });
    });
  }

  test("a pure red cover's dominant colour is pure red", async () => {
    const { dominant } = await coverColours(uniformCover(RED, 40));
    assert.deepEqual(dominant, RED);
  });

  test("grey art gives a grey dominant colour; colour pulls it toward its hue", async () => {
    const { dominant: grey } = await coverColours(uniformCover([90, 90, 90], 32));
    assert.deepEqual(grey, [90, 90, 90]);
    const { dominant } = await coverColours(
      pngDataUrl(32, 32, (x) => (x < 8 ? [0, 200, 0] : [100, 100, 100])),
    );
    // A quarter of green pixels weighs 1 + 6 × 200/255 against 1 for each grey one.
    const w = 1 + (6 * 200) / 255;
    const expected = [(3 * 100) / (3 + w), (3 * 100 + w * 200) / (3 + w), (3 * 100) / (3 + w)];
    dominant.forEach((v, i) => assert.ok(Math.abs(v - expected[i]) < 1e-9, `${dominant}`));
  });

  test("the same detailed cover always gives the same colours", async () => {
    const first = await coverColours(demoCover());
    const second = await coverColours(demoCover());
    assert.deepEqual(second, first);
    assert.equal(first.palette.colors.length, 3);
    for (const c of [...first.palette.colors, first.palette.sky]) {
      assert.ok(c.every((v) => Number.isInteger(v) && v >= 0 && v <= 255), `${c}`);
    }
  });
});
