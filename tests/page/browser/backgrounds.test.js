// The three animated backgrounds in headless Chromium: real WebGL (SwiftShader) and a real 2D
// canvas, checked by reading the drawn pixels back.
"use strict";

const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { launchBrowser, openPage } = require("../support/browser.js");

const FIXTURES = path.join(__dirname, "..", "fixtures");
const VIEWPORT = { width: 640, height: 360 };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the fixture page (the background scripts on bare canvases) on the harness's origin;
// clock as for openPage.
async function openFixture(t, { viewport = VIEWPORT, clock } = {}) {
  const session = await openPage(browser, {
    snapshot: { settings: { background: "solid" }, track: null, artwork: null },
    viewport,
    clock,
  });
  t.after(() => session.close());
  const { page, url } = session;
  await page.route(`${url}fixtures/**`, (route) =>
    route.fulfill({
      path: path.join(FIXTURES, path.basename(new URL(route.request().url()).pathname)),
      contentType: "text/html; charset=utf-8",
    }),
  );
  await page.goto(`${url}fixtures/backgrounds.html`);
  session.errors.length = 0;
  t.after(() => assert.deepEqual(session.errors.map(String), [], "uncaught page errors"));
  return page;
}

// In the page: reads a WebGL background's drawing buffer, rows from the bottom, as base64 (far
// cheaper to hand over than an array of numbers), or with raw as the bytes, to use in the page.
function readShaderPixels(background, { raw = false } = {}) {
  const gl = background.gl;
  const width = gl.drawingBufferWidth;
  const height = gl.drawingBufferHeight;
  const pixels = new Uint8Array(width * height * 4);
  gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
  if (raw) return { width, height, pixels };
  let binary = "";
  for (let i = 0; i < pixels.length; i += 0x8000) {
    binary += String.fromCharCode(...pixels.subarray(i, i + 0x8000));
  }
  return { width, height, base64: btoa(binary) };
}

function decodePixels({ width, height, base64 }) {
  return { width, height, pixels: Buffer.from(base64, "base64") };
}

function pixelAt({ width, pixels }, x, y) {
  const i = (y * width + x) * 4;
  return [pixels[i], pixels[i + 1], pixels[i + 2]];
}

function luminance([r, g, b]) {
  return 0.299 * r + 0.587 * g + 0.114 * b;
}

function meanLuminance(image) {
  let sum = 0;
  const count = image.width * image.height;
  for (let i = 0; i < count; i++) sum += luminance(pixelAt(image, i, 0));
  return sum / count;
}

function distinctColours({ pixels }) {
  const seen = new Set();
  for (let i = 0; i < pixels.length; i += 4) {
    seen.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
  }
  return seen;
}

function assertClose(actual, expected, tolerance, message) {
  actual.forEach((value, i) =>
    assert.ok(
      Math.abs(value - expected[i]) <= tolerance,
      `${message}: [${actual}] is not within ${tolerance} of [${expected}]`,
    ),
  );
}

describe("aurora", () => {
  test("draws lit curtains over a dark sky at half the canvas's size, no NaN black", async (t) => {
    const page = await openFixture(t);
    const result = await page.evaluate(
      async ([readSource]) => {
        const read = new Function(`return ${readSource}`)();
        const palette = await demoPalette();
        const aurora = new Aurora(document.getElementById("aurora"));
        aurora.resize();
        aurora.setPalette(palette);
        aurora.energy = 1;
        aurora.time = 123.4;
        aurora.draw(0, 0);
        return { palette, image: read(aurora) };
      },
      [readShaderPixels.toString()],
    );
    const palette = result.palette;
    const image = decodePixels(result.image);
    assert.deepEqual([image.width, image.height], [320, 180]);

    const colours = distinctColours(image);
    assert.ok(colours.size > 500, `only ${colours.size} colours`);
    assert.ok(!colours.has(0), "pure black pixels: a NaN somewhere in the shader");

    // The bottom row shows only the darkened sky, tone-mapped: no ribbon light reaches it.
    const sky = palette.sky.map((c) => 255 * (1 - Math.exp(-1.3 * 0.35 * (c / 255))));
    for (let x = 0; x < image.width; x += 7) {
      assertClose(pixelAt(image, x, 0), sky, 1.5, `bottom row at x ${x}`);
    }
    // Curtains light the upper part of the screen well above the sky.
    let brightest = 0;
    for (let y = 60; y < image.height; y++) {
      for (let x = 0; x < image.width; x++) {
        brightest = Math.max(brightest, luminance(pixelAt(image, x, y)));
      }
    }
    assert.ok(brightest > 4 * luminance(sky) + 40, `brightest pixel ${brightest}`);
  });

  // In the page: draws the aurora at a fixed time once per audio state and returns the pictures.
  async function auroraShots(page, states) {
    const shots = await page.evaluate(
      async ([readSource, list]) => {
        const read = new Function(`return ${readSource}`)();
        const aurora = (window.testAurora ??= createBackground("aurora"));
        aurora.resize();
        aurora.setPalette(await demoPalette());
        aurora.energy = 1;
        return list.map(({ mix, level, beat }) => {
          audioFeed.mix = mix;
          audioFeed.bands.fill(level);
          audioFeed.beat = beat;
          aurora.time = 123.4;
          aurora.shimmer = 5;
          aurora.draw(0, 0);
          return read(aurora);
        });
      },
      [readShaderPixels.toString(), states],
    );
    return shots.map(decodePixels);
  }

  test("follows the spectrum only while music is heard", async (t) => {
    const page = await openFixture(t);
    const [ambientSilent, ambientLoud, musicSilent, musicLoud] = await auroraShots(page, [
      { mix: 0, level: 0, beat: 0 },
      { mix: 0, level: 1, beat: 0 },
      { mix: 1, level: 0, beat: 0 },
      { mix: 1, level: 1, beat: 0 },
    ]);
    assert.ok(
      ambientLoud.pixels.equals(ambientSilent.pixels),
      "the spectrum is ignored without music",
    );
    const silent = meanLuminance(musicSilent);
    const loud = meanLuminance(musicLoud);
    assert.ok(loud > 1.5 * silent, `loud ${loud} vs silent ${silent}`);

    // A level above 1 still fills its texel, and no more.
    const texels = await page.evaluate(() => {
      audioFeed.bands.fill(0.5);
      audioFeed.bands[3] = 1.7;
      window.testAurora.draw(0, 0);
      return Array.from(window.testAurora.texels.slice(2, 5));
    });
    assert.deepEqual(texels, [128, 255, 128]);
  });

  test("a kick lifts the light and flashes the edges, only while music is heard", async (t) => {
    const page = await openFixture(t);
    const [ambient, ambientKick, music, musicKick] = await auroraShots(page, [
      { mix: 0, level: 0.5, beat: 0 },
      { mix: 0, level: 0.5, beat: 1 },
      { mix: 1, level: 0.5, beat: 0 },
      { mix: 1, level: 0.5, beat: 1 },
    ]);
    assert.ok(ambientKick.pixels.equals(ambient.pixels), "a kick without music changes nothing");
    const calm = meanLuminance(music);
    const kicked = meanLuminance(musicKick);
    assert.ok(kicked > 1.1 * calm, `kick ${kicked} vs none ${calm}`);
  });
});

describe("glow", () => {
  // The cover frame sits at 80,60 (CSS px), 120 px square: in the half-size buffer (320 × 180,
  // y up) it spans x 40..100 and y 90..150.
  const PURE = {
    colors: [[255, 0, 0], [0, 255, 0], [0, 0, 255]],
    sky: [0, 0, 0],
    base: [40, 40, 40],
  };

  async function drawGlow(page, coverLeft) {
    const image = await page.evaluate(
      ([readSource, palette, left]) => {
        const read = new Function(`return ${readSource}`)();
        const cover = document.getElementById("cover");
        // Not window.glow: that names the canvas element.
        const glow = (window.testGlow ??= new Glow(document.getElementById("glow"), cover));
        cover.style.left = `${left}px`;
        glow.resize();
        glow.setPalette(palette);
        glow.energy = 1;
        glow.time = 0;
        glow.draw(0, 0);
        return read(glow);
      },
      [readShaderPixels.toString(), PURE, coverLeft],
    );
    return decodePixels(image);
  }

  test("blooms from the cover frame, each corner in its key colour, over the accent", async (t) => {
    const page = await openFixture(t);
    const image = await drawGlow(page, 80);
    assert.deepEqual([image.width, image.height], [320, 180]);
    assert.ok(!distinctColours(image).has(0), "pure black pixels");

    const corners = [
      { name: "bottom left", x: 36, y: 86, channel: 0 },
      { name: "top right", x: 104, y: 154, channel: 0 },
      { name: "bottom right", x: 104, y: 86, channel: 1 },
      { name: "top left", x: 36, y: 154, channel: 2 },
    ];
    for (const { name, x, y, channel } of corners) {
      const pixel = pixelAt(image, x, y);
      const others = pixel.filter((_, i) => i !== channel);
      assert.ok(pixel[channel] > Math.max(...others) + 60, `${name} corner is [${pixel}]`);
    }
    // Far from the cover only the accent remains.
    assertClose(pixelAt(image, 315, 5), PURE.base, 3, "far corner");
    // The light fades with the distance from the frame's edge.
    const lightAt = (x, y) => Math.max(...pixelAt(image, x, y)) - PURE.base[0];
    const fading = [152, 160, 170, 179].map((y) => lightAt(70, y));
    assert.ok(fading[0] > 40, `next to the edge: ${fading}`);
    for (let i = 1; i < fading.length; i++) assert.ok(fading[i] < fading[i - 1], `${fading}`);
  });

  test("follows the cover frame when it moves", async (t) => {
    const page = await openFixture(t);
    await drawGlow(page, 80);
    const moved = await drawGlow(page, 480);
    // The frame now spans x 240..300 in the buffer.
    assertClose(pixelAt(moved, 70, 160), PURE.base, 3, "the old place");
    const light = Math.max(...pixelAt(moved, 270, 160)) - PURE.base[0];
    assert.ok(light > 30, `the new place: ${light}`);
  });

  test("a kick widens and brightens the halo, only while music is heard", async (t) => {
    const page = await openFixture(t);
    const shots = await page.evaluate(
      ([readSource, palette]) => {
        const read = new Function(`return ${readSource}`)();
        const glow = createBackground("glow");
        glow.resize();
        glow.setPalette(palette);
        glow.energy = 1;
        audioFeed.bands.fill(0.5);
        const frame = (mix, beat) => {
          audioFeed.mix = mix;
          audioFeed.beat = beat;
          glow.time = 0;
          glow.draw(0, 0);
          return read(glow);
        };
        return [frame(0, 0), frame(0, 1), frame(1, 0), frame(1, 1)];
      },
      [readShaderPixels.toString(), PURE],
    );
    const [ambient, ambientKick, music, musicKick] = shots.map(decodePixels);
    assert.ok(ambientKick.pixels.equals(ambient.pixels), "a kick without music changes nothing");
    // Above the frame's top edge (y 150 in the buffer), out to a cover's half width (30 px).
    const lightAt = (image, y) => Math.max(...pixelAt(image, 70, y)) - PURE.base[0];
    for (const y of [151, 160, 170, 179]) {
      const calm = lightAt(music, y);
      const kicked = lightAt(musicKick, y);
      assert.ok(kicked > calm + 15, `${y - 150} px out: kick ${kicked} vs none ${calm}`);
    }
    // Far out the light fades nearly exponentially: the kick's halo reaches 0.1 of the half
    // width farther (0.56 instead of 0.46 of it per e-fold with these levels).
    const reach = (image) => 9 / Math.log(lightAt(image, 170) / lightAt(image, 179));
    assert.ok(reach(musicKick) > 1.1 * reach(music), `${reach(musicKick)} vs ${reach(music)}`);
  });
});

describe("wave", () => {
  // 640 × 360 at a ratio of 1: the strip is 94 px high, the screen counts 94 / 0.26 px, a step is
  // 10 px and a full bar 3 + 0.2 × 361.5 = 75.3 px tall.
  const PALETTE = {
    colors: [[200, 40, 40], [40, 200, 40], [40, 40, 200]],
    sky: [0, 0, 0],
    base: [30, 30, 30],
  };

  // Draws one frame and returns, for the given columns, the top of the bar (the first row, from
  // the bottom up, whose opacity falls below the bar's) and the opaque rows of the cap above it.
  async function drawWave(page, setup) {
    return page.evaluate(
      ([palette, setupSource]) => {
        const wave = (window.testWave ??= new Wave(document.getElementById("wave")));
        wave.resize();
        wave.setPalette(palette);
        wave.energy = 1;
        audioFeed.beat = 0;
        const { dt, columns } = new Function("audioFeed", setupSource)(audioFeed);
        wave.draw(dt);
        const { width, height } = wave.canvas;
        const data = wave.context.getImageData(0, 0, width, height).data;
        const alpha = (x, y) => data[(y * width + x) * 4 + 3];
        return {
          width,
          height,
          columns: columns.map((x) => {
            let y = height - 1;
            while (y >= 0 && alpha(x, y) > 60) y--;
            const barTop = y + 1;
            const capRows = [];
            for (let row = 0; row < barTop; row++) if (alpha(x, row) > 200) capRows.push(row);
            const i = (Math.min(height - 1, barTop + 1) * width + x) * 4;
            return { barTop, capRows, colour: Array.from(data.slice(i, i + 3)) };
          }),
        };
      },
      [PALETTE, setup],
    );
  }

  test("mirrors the spectrum with the lowest band in the middle and caps that fall", async (t) => {
    const page = await openFixture(t);
    // Band 0 and band 31 at full level, the rest silent; columns: the centres of band 0's pair,
    // of band 1's pair and of band 31's pair at the outer edges.
    const columns = [315, 325, 305, 335, 5, 635];
    const full = await drawWave(
      page,
      `audioFeed.mix = 1; audioFeed.bands.fill(0); audioFeed.bands[0] = 1; audioFeed.bands[31] = 1;
       return { dt: 0, columns: ${JSON.stringify(columns)} };`,
    );
    assert.equal(full.height, 94);
    const fullTop = 94 - (3 + 0.2 * (94 / 0.26));
    const [left0, right0, left1, right1, leftEdge, rightEdge] = full.columns;
    for (const column of [left0, right0, leftEdge, rightEdge]) {
      assert.ok(Math.abs(column.barTop - fullTop) <= 1, `bar top ${column.barTop}, not ${fullTop}`);
    }
    for (const column of [left1, right1]) {
      assert.equal(column.barTop, 94 - 3, "a silent band keeps 3 px");
    }
    // Key colours from the centre (c1) to the edges (c3).
    assertClose(left0.colour, PALETTE.colors[0], 3, "centre bar");
    assertClose(rightEdge.colour, PALETTE.colors[2], 3, "edge bar");
    // The cap rides 4 to 7 px above its bar.
    assert.ok(Math.abs(left0.capRows[0] - (fullTop - 7)) <= 1, `cap rows ${left0.capRows}`);

    // The band falls silent: the bar drops at once, the cap falls 0.18 screens per second.
    const dropped = await drawWave(
      page,
      `audioFeed.bands.fill(0); return { dt: 0.5, columns: [315] };`,
    );
    const peak = 3 + 0.2 * (94 / 0.26) - 0.5 * 0.18 * (94 / 0.26);
    assert.equal(dropped.columns[0].barTop, 94 - 3);
    assert.ok(
      Math.abs(dropped.columns[0].capRows[0] - (94 - peak - 7)) <= 1,
      `cap rows ${dropped.columns[0].capRows}, expected from ${94 - peak - 7}`,
    );
  });

  test("a kick makes the bars 12% taller, only while music is heard", async (t) => {
    const page = await openFixture(t);
    const setup = (mix, beat) =>
      `audioFeed.mix = ${mix}; audioFeed.beat = ${beat}; audioFeed.bands.fill(0);
       audioFeed.bands[0] = 1; return { dt: 0, columns: [315] };`;
    const tops = [];
    for (const [mix, beat] of [
      [0, 0],
      [0, 1],
      [1, 0],
      [1, 1],
    ]) {
      tops.push((await drawWave(page, setup(mix, beat))).columns[0].barTop);
    }
    assert.equal(tops[1], tops[0], "a kick without music changes nothing");
    const variable = 0.2 * (94 / 0.26);
    assert.ok(Math.abs(tops[2] - (94 - 3 - variable)) <= 1, `bar top ${tops[2]}`);
    assert.ok(Math.abs(tops[3] - (94 - 3 - 1.12 * variable)) <= 1, `kicked bar top ${tops[3]}`);
  });
});

describe("over weeks", () => {
  const DAY = 24 * 60 * 60;
  const PALETTE = {
    colors: [[230, 80, 60], [80, 200, 120], [90, 110, 240]],
    sky: [20, 24, 60],
    base: [60, 40, 70],
  };

  // In the page: runs the background's own frame loop for one second of the fake clock from
  // the animation time `days` in, and returns the mean change of a channel from each drawn
  // frame to the next.
  async function frameChanges(page, name, days) {
    await page.evaluate(
      ([which, readSource, seconds, palette]) => {
        const read = new Function(`return ${readSource}`)();
        if (!window.testBackground) {
          const background = createBackground(which);
          background.resize();
          background.setPalette(palette);
          background.setEnergy(1);
          background.energy = 1;
          const draw = background.draw.bind(background);
          background.draw = (dt, now) => {
            draw(dt, now);
            const { pixels } = read(background, { raw: true });
            if (window.lastPixels) {
              let sum = 0;
              for (let i = 0; i < pixels.length; i++) {
                if (i % 4 !== 3) sum += Math.abs(pixels[i] - window.lastPixels[i]);
              }
              window.changes.push(sum / ((pixels.length / 4) * 3));
            }
            window.lastPixels = pixels;
          };
          window.testBackground = background;
        }
        // At full energy and without music both clocks run at a steady pace: time at 1 per
        // second, the aurora's shimmer at 0.7.
        const background = window.testBackground;
        background.time = 300 + seconds;
        background.shimmer = 0.7 * seconds;
        window.changes = [];
        window.lastPixels = null;
        background.start();
      },
      [name, readShaderPixels.toString(), days * DAY, PALETTE],
    );
    await page.clock.runFor(1000);
    return page.evaluate(() => {
      window.testBackground.stop();
      return window.changes;
    });
  }

  // A 32-bit float holds 30 days of seconds in steps of 0.25 s: the picture would stand still
  // for several frames and then jump.
  for (const name of ["aurora", "glow"]) {
    test(`${name}: after 30 days every frame still moves as little as on the first`, async (t) => {
      const page = await openFixture(t, { clock: true });
      const first = await frameChanges(page, name, 0);
      const later = await frameChanges(page, name, 30);
      assert.ok(first.length >= 10, `${first.length} frames drawn in a second`);
      const low = Math.min(...first);
      const high = Math.max(...first);
      for (const change of later) {
        assert.ok(
          change > low / 2 && change < high * 2,
          `changes after 30 days [${later}] against [${first}] on the first day`,
        );
      }
    });
  }

  // The shaders get the time terms wrapped onto the periods they repeat on; where a term wraps,
  // the picture must go on without a seam. Handing every term one period further must draw the
  // same picture, but for the dither, which is new noise at every frame anyway (1 step at most).
  for (const name of ["aurora", "glow"]) {
    test(`${name}: time terms one period further draw the same picture`, async (t) => {
      const page = await openFixture(t);
      const { largest, changed } = await page.evaluate(
        ([which, readSource, seconds, palette]) => {
          const read = new Function(`return ${readSource}`)();
          const background = createBackground(which);
          background.resize();
          background.setPalette(palette);
          background.energy = 1;
          // Without music, where the glow's motion is all ambient.
          audioFeed.mix = 0;
          const frame = () => {
            background.time = 300 + seconds;
            background.shimmer = 0.7 * seconds;
            background.draw(0, 0);
            return read(background, { raw: true }).pixels;
          };
          const wrap = ShaderVisualizer.wrap;
          const plain = frame();
          ShaderVisualizer.wrap = (value, period) => wrap(value, period) + period;
          const shifted = frame();
          ShaderVisualizer.wrap = wrap;
          let largest = 0;
          let changed = 0;
          for (let i = 0; i < plain.length; i++) {
            const difference = Math.abs(plain[i] - shifted[i]);
            largest = Math.max(largest, difference);
            if (difference > 0) changed++;
          }
          return { largest, changed };
        },
        [name, readShaderPixels.toString(), 30 * DAY + 0.5, PALETTE],
      );
      assert.ok(changed > 0, "nothing was shifted");
      assert.ok(largest <= 1, `a channel moved by ${largest}`);
    });
  }
});

describe("running in the page", () => {
  test("animation frames draw and the buffer follows the canvas's own size", async (t) => {
    const page = await openFixture(t);
    await page.evaluate(() => {
      const aurora = new Aurora(document.getElementById("aurora"));
      window.drawnFrames = 0;
      const draw = aurora.draw.bind(aurora);
      aurora.draw = (dt, now) => {
        window.drawnFrames++;
        draw(dt, now);
      };
      aurora.start();
    });
    await page.waitForFunction(() => window.drawnFrames >= 3, null, { timeout: 30000 });
    // A smaller frame than the window, and a zero height: the buffer follows the canvas.
    await page.evaluate(() => {
      const canvas = document.getElementById("aurora");
      canvas.style.width = "200px";
      canvas.style.height = "0px";
    });
    await page.waitForFunction(() => document.getElementById("aurora").width === 100, null, {
      timeout: 30000,
    });
    const height = await page.evaluate(() => document.getElementById("aurora").height);
    assert.equal(height, 1, "a zero height gives a 1-pixel buffer");
  });

  // WEBGL_lose_context takes the context the way a GPU reset does and gives it back.
  for (const name of ["aurora", "glow"]) {
    test(`${name}: a lost WebGL context is restored and drawn on again`, async (t) => {
      const page = await openFixture(t);
      const result = await page.evaluate(
        async ([readSource, which]) => {
          const read = new Function(`return ${readSource}`)();
          const background = createBackground(which);
          const canvas = background.canvas;
          background.resize();
          background.setPalette(await demoPalette());
          background.energy = 1;
          const frame = () => {
            background.time = 42;
            background.draw(0, 0);
            return read(background);
          };
          const before = frame();

          const gl = background.gl;
          const extension = gl.getExtension("WEBGL_lose_context");
          // The background's own listeners were added first, so they have run when these run.
          const lost = new Promise((resolve) =>
            canvas.addEventListener("webglcontextlost", resolve, { once: true }),
          );
          extension.loseContext();
          const prevented = (await lost).defaultPrevented;
          // Without a prevented loss the context would never come back: no event to wait for.
          if (!prevented) return { prevented };
          let drawsWhileLost = 0;
          gl.drawArrays = () => drawsWhileLost++;
          background.draw(0, 0);
          delete gl.drawArrays;
          // The browser allows the restore only once the loss's dispatch has finished.
          await new Promise((resolve) => setTimeout(resolve));
          const restored = new Promise((resolve) =>
            canvas.addEventListener("webglcontextrestored", resolve, { once: true }),
          );
          extension.restoreContext();
          await restored;
          const after = frame();
          return { prevented, drawsWhileLost, before, after, error: gl.getError() };
        },
        [readShaderPixels.toString(), name],
      );
      assert.equal(result.prevented, true, "the loss must be prevented to get the context back");
      assert.equal(result.drawsWhileLost, 0, "drew on the lost context");
      assert.equal(result.error, 0, "GL error after the restore");
      const before = decodePixels(result.before);
      const after = decodePixels(result.after);
      assert.ok(meanLuminance(before) > 10, `nothing drawn: ${meanLuminance(before)}`);
      assert.ok(after.pixels.equals(before.pixels), "the same state draws the same picture");
    });
  }

  test("a fragment shader that does not compile throws the compiler's log", async (t) => {
    const page = await openFixture(t);
    const message = await page.evaluate(() => {
      try {
        const broken = "void main() { gl_FragColor = oops; }";
        new ShaderVisualizer(document.createElement("canvas"), broken);
        return "";
      } catch (error) {
        return error.message;
      }
    });
    assert.match(message, /oops/);
  });
});
