// The controller's pure rules and its settings handling, with stand-in backgrounds and a
// minimal document. The DOM behaviour in a real browser is covered by the browser tests.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, evaluate } = require("../support/load-scripts.js");

const plain = (value) => JSON.parse(JSON.stringify(value));

function fakeElement() {
  const classes = new Set();
  const attributes = new Map();
  return {
    textContent: "",
    style: { setProperty() {} },
    classList: {
      add: (name) => classes.add(name),
      remove: (name) => classes.delete(name),
      contains: (name) => classes.has(name),
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)),
    },
    setAttribute: (name, value) => attributes.set(name, String(value)),
    getAttribute: (name) => (attributes.has(name) ? attributes.get(name) : null),
    addEventListener() {},
  };
}

// Loads the controller with backgrounds that record what they are told; `failing` names the
// backgrounds whose constructor throws. The snapshot never answers unless `snapshot` is given,
// so only what a test calls changes the state. `hidden` is the document's visibility; `timers`
// holds the intervals running, by id, and `changeVisibility` tells the page it changed.
function loadController({ failing = [], snapshot, hidden = false } = {}) {
  const elements = new Map();
  const byId = (id) => {
    if (!elements.has(id)) elements.set(id, fakeElement());
    return elements.get(id);
  };
  const body = fakeElement();
  body.classList.add("idle");
  const arts = [fakeElement(), fakeElement()];
  const visibilityListeners = [];
  const document = {
    body,
    hidden,
    documentElement: fakeElement(),
    getElementById: byId,
    querySelectorAll: (selector) => (selector.includes("img.art") ? arts : []),
    addEventListener: (name, listener) => {
      if (name === "visibilitychange") visibilityListeners.push(listener);
    },
  };
  const changeVisibility = (nowHidden) => {
    document.hidden = nowHidden;
    for (const listener of visibilityListeners) listener();
  };
  const timers = new Map();
  let nextTimer = 1;
  const created = {};
  const background = (name) =>
    class {
      constructor() {
        if (failing.includes(name)) throw new Error(`${name} unavailable`);
        this.running = false;
        this.speed = 1;
        this.palettes = [];
        created[name] = this;
      }
      setPalette(palette) {
        this.palettes.push(palette);
      }
      setEnergy(value) {
        this.energy = value;
      }
      start() {
        this.running = true;
      }
      stop() {
        this.running = false;
      }
    };
  const warnings = [];
  const ctx = loadScripts(["palette.js", "audio.js", "app.js"], {
    document,
    console: { ...console, warn: (...args) => warnings.push(args.join(" ")) },
    performance: { now: () => 0 },
    setTimeout: () => 0,
    clearTimeout() {},
    setInterval: (fn, ms) => {
      timers.set(nextTimer, { fn, ms });
      return nextTimer++;
    },
    clearInterval: (id) => timers.delete(id),
    nativeBridge: {
      core: {
        invoke: () => (snapshot ? Promise.resolve(snapshot) : new Promise(() => {})),
      },
      event: { listen: () => Promise.resolve() },
    },
    Aurora: background("aurora"),
    Glow: background("glow"),
    Wave: background("wave"),
  });
  return {
    ctx,
    body,
    created,
    warnings,
    timers,
    changeVisibility,
    byId,
    run: (expression) => evaluate(ctx, expression),
  };
}

describe("fmt", () => {
  const { run } = loadController();
  for (const [ms, expected] of [
    [0, "0:00"],
    [999, "0:00"],
    [59999, "0:59"],
    [61000, "1:01"],
    [3600000, "60:00"],
    [3725000, "62:05"],
    [-5000, "0:00"],
    [NaN, "0:00"],
    [Infinity, "0:00"],
  ]) {
    test(`${ms} ms reads ${expected}`, () => assert.equal(run("fmt")(ms), expected));
  }
});

describe("limitColors", () => {
  const { run } = loadController();
  const a = [242, 13, 13]; // lightness 0.5
  const b = [13, 13, 242];
  const c = [244, 52, 144];
  const palette = { colors: [a, b, c], sky: [28, 11, 11], base: [134, 39, 39] };
  const shade = (rgb, lightness) => {
    const [h, s] = run("rgbToHsl")(...rgb);
    return plain(run("hslToRgb")(h, s, lightness));
  };

  test("three or more colours hand the palette on unchanged", () => {
    for (const count of [3, 4, 255]) assert.equal(run("limitColors")(palette, count), palette);
  });

  test("two colours repeat the first", () => {
    assert.deepEqual(plain(run("limitColors")(palette, 2)), { ...palette, colors: [a, b, a] });
  });

  test("any other count gives the first colour with a lighter and a darker shade", () => {
    const expected = { ...palette, colors: [a, shade(a, 0.64), shade(a, 0.4)] };
    for (const count of [1, 0, -1, 2.5, NaN]) {
      assert.deepEqual(plain(run("limitColors")(palette, count)), expected, `count ${count}`);
    }
  });

  test("the shades stop at lightness 0.78 and 0.3", () => {
    for (const [first, lighter, darker] of [
      [[230, 200, 200], 0.78, 430 / 510 - 0.1], // lightness 0.843
      [[90, 20, 20], 110 / 510 + 0.14, 0.3], // lightness 0.216
    ]) {
      const limited = plain(run("limitColors")({ ...palette, colors: [first, b, c] }, 1));
      assert.deepEqual(limited.colors, [first, shade(first, lighter), shade(first, darker)]);
    }
  });
});

describe("applySettings", () => {
  test("missing keys take the defaults; no background name means solid", () => {
    const { run, body, created } = loadController();
    run("applySettings")({});
    assert.equal(body.getAttribute("data-background"), "solid");
    assert.ok(body.classList.contains("idle"), "controls stay hidden");

    // Away from every default first, so that only the defaults can bring the values back.
    run("applySettings")({ background: "glow", colors: 2, motion: "wild", showControls: true });
    run("applySettings")({});
    assert.equal(run("audioFeed.gain"), 1);
    assert.equal(run("colorCount"), 3);
    assert.equal(run("pinControls"), false);
    assert.equal(body.getAttribute("data-background"), "solid");
    assert.equal(run("activeBackground"), "solid");
    for (const [name, bg] of Object.entries(created)) {
      assert.equal(bg.running, false, `${name} runs`);
      assert.equal(bg.speed, 1, `${name} speed`);
    }
  });

  test("motion sets the feed's gain and every background's speed; unknown is normal", () => {
    for (const [motion, gain, speed] of [
      ["subtle", 0.45, 0.5],
      ["calm", 0.7, 0.75],
      ["normal", 1, 1],
      ["wild", 1.6, 1.35],
      ["turbo", 1, 1],
      ["constructor", 1, 1],
      ["__proto__", 1, 1],
      [5, 1, 1],
    ]) {
      const { run, created } = loadController();
      run("applySettings")({ motion: "wild" });
      run("applySettings")({ motion });
      assert.equal(run("audioFeed.gain"), gain, `gain for ${motion}`);
      for (const bg of Object.values(created)) assert.equal(bg.speed, speed, `speed for ${motion}`);
    }
  });

  test("only a created background can be active; every other choice is solid", () => {
    for (const [background, failing, active] of [
      ["aurora", [], "aurora"],
      ["glow", [], "glow"],
      ["wave", [], "wave"],
      ["glow", ["glow"], "solid"],
      ["solid", [], "solid"],
      ["sparkles", [], "solid"],
      ["constructor", [], "solid"],
      [null, [], "solid"],
      [["aurora"], [], "solid"],
    ]) {
      const { run, body, created, warnings } = loadController({ failing });
      run("applySettings")({ background });
      const why = `${JSON.stringify(background)} with ${failing} failing`;
      assert.equal(body.getAttribute("data-background"), active, why);
      for (const [name, bg] of Object.entries(created)) {
        assert.equal(bg.running, name === active, `${name} running, ${why}`);
      }
      for (const name of failing) {
        assert.ok(
          warnings.some((w) => w.startsWith(`${name} background disabled:`)),
          `warning for ${name}: ${warnings}`,
        );
      }
    }
  });

  test("switching backgrounds stops the previous one", () => {
    const { run, created } = loadController();
    run("applySettings")({ background: "aurora" });
    run("applySettings")({ background: "wave" });
    assert.deepEqual(
      Object.entries(created).map(([name, bg]) => [name, bg.running]),
      [
        ["aurora", false],
        ["glow", false],
        ["wave", true],
      ],
    );
  });

  test("a new colour count re-sends the last palette at once, limited", () => {
    const { run, created } = loadController();
    const a = [200, 40, 40];
    const b = [40, 40, 200];
    run("setPalette")({ colors: [a, b, [40, 200, 40]], sky: [10, 10, 10], base: [80, 30, 30] });
    run("applySettings")({ colors: 3 });
    assert.equal(created.aurora.palettes.length, 1, "an unchanged count sends nothing");
    run("applySettings")({ colors: 2 });
    for (const bg of Object.values(created)) {
      assert.deepEqual(plain(bg.palettes.at(-1).colors), [a, b, a]);
      assert.deepEqual(plain(bg.palettes.at(-1).sky), [10, 10, 10]);
    }
    run("applySettings")({});
    assert.equal(created.glow.palettes.length, 3, "back to the default of 3");
    assert.equal(created.glow.palettes.at(-1).colors.length, 3);
  });

  test("a colour count before any palette sends nothing", () => {
    const { run, created } = loadController();
    run("applySettings")({ colors: 1 });
    assert.equal(run("colorCount"), 1);
    assert.equal(created.aurora.palettes.length, 0);
  });

  test("showControls pins the controls; turning it off does not hide them by itself", () => {
    const { run, body } = loadController();
    run("applySettings")({ showControls: true });
    assert.equal(body.classList.contains("idle"), false);
    run("applySettings")({ showControls: false });
    assert.equal(body.classList.contains("idle"), false);
    assert.equal(run("pinControls"), false);
    run("applySettings")({ showControls: "yes" });
    assert.equal(run("pinControls"), false, "only true pins");
  });

  test("a payload that is not a settings object changes nothing", () => {
    const { run, body, created } = loadController();
    run("applySettings")({ background: "glow", motion: "wild", colors: 2 });
    for (const payload of [null, undefined, "aurora", 3, [], true]) {
      run("applySettings")(payload);
      assert.equal(body.getAttribute("data-background"), "glow", JSON.stringify(payload));
      assert.equal(run("audioFeed.gain"), 1.6);
      assert.equal(run("colorCount"), 2);
      assert.equal(created.glow.running, true);
    }
  });

  test("while occluded no background starts; it starts when uncovered", () => {
    const { run, created } = loadController();
    run("setOccluded")(true);
    run("applySettings")({ background: "aurora" });
    assert.equal(created.aurora.running, false);
    run("setOccluded")(false);
    assert.equal(created.aurora.running, true);
    run("setOccluded")(true);
    assert.equal(created.aurora.running, false);
  });
});

describe("progress timer", () => {
  // Lets the controller's start-up (listeners, then the snapshot) run to its end.
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  const playing = { title: "Song", playing: true, positionMs: 30000, durationMs: 120000 };

  test("ticks every 250 ms only while the page is seen", async () => {
    const { timers, changeVisibility, byId } = loadController({
      snapshot: { settings: { showControls: true }, track: playing },
    });
    await settle();
    assert.deepEqual([...timers.values()].map((timer) => timer.ms), [250]);
    changeVisibility(true);
    assert.equal(timers.size, 0, "no timer while the page is not seen");
    byId("elapsed").textContent = "stale";
    changeVisibility(false);
    assert.equal(timers.size, 1);
    assert.equal(byId("elapsed").textContent, "0:30", "seen again, it catches up at once");
    changeVisibility(false);
    assert.equal(timers.size, 1, "never two timers");
  });

  test("a page not seen from the start starts no timer until it is seen", async () => {
    const { timers, changeVisibility } = loadController({ snapshot: {}, hidden: true });
    await settle();
    assert.equal(timers.size, 0);
    changeVisibility(false);
    assert.equal(timers.size, 1);
  });
});
