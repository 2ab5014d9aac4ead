// The backgrounds' shared frame loop and easing, driven by a fake page clock and fake animation
// frames, plus the parts of the backgrounds that need no drawing surface.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, evaluate } = require("../support/load-scripts.js");

const FRAME_30 = 1000 / 30;

// Values from the scripts' own realm, as plain data of this one, for deep comparisons.
const plain = (value) => JSON.parse(JSON.stringify(value));

// A page with a controllable clock, animation-frame queue and size observers.
function fakePage({ devicePixelRatio } = {}) {
  const clock = { now: 0 };
  let queue = [];
  const observers = [];
  class ResizeObserver {
    constructor(callback) {
      this.callback = callback;
      this.targets = [];
      observers.push(this);
    }
    observe(target) {
      this.targets.push(target);
    }
    disconnect() {
      this.targets = [];
    }
  }
  const globals = {
    performance: { now: () => clock.now },
    requestAnimationFrame: (callback) => queue.push(callback),
    ResizeObserver,
  };
  if (devicePixelRatio !== undefined) globals.devicePixelRatio = devicePixelRatio;
  const ctx = loadScripts(
    ["palette.js", "audio.js", "visualizer.js", "aurora.js", "glow.js", "wave.js"],
    globals,
  );
  return {
    ctx,
    clock,
    pendingFrames: () => queue.length,
    // Delivers the animation frames due at `now`, as the browser does once per display refresh.
    frameAt(now) {
      clock.now = now;
      const due = queue;
      queue = [];
      for (const callback of due) callback(now);
    },
    // Tells every observer still watching the canvas that its size changed.
    resizeCanvas(canvas) {
      for (const observer of observers) {
        if (observer.targets.includes(canvas)) observer.callback([{ target: canvas }]);
      }
    },
  };
}

function stubCanvas({ width = 1280, height = 720, context = null } = {}) {
  return {
    width: 300,
    height: 150,
    getBoundingClientRect: () => ({ left: 0, top: 0, width, height, right: width, bottom: height }),
    getContext: () => context,
  };
}

// A stand-in for a drawing context that accepts every call and property: each call answers
// with another such stand-in, which is truthy, as WebGL's success checks want.
function permissiveContext() {
  const target = function () {};
  return new Proxy(target, {
    get: (object, name) => (name in object ? object[name] : permissiveContext()),
    apply: () => permissiveContext(),
  });
}

// A permissive WebGL stand-in that also keeps the last value handed to each uniform, by name.
function uniformRecorder() {
  const values = {};
  const record = (location, ...args) => {
    const last = args.at(-1);
    values[location] = ArrayBuffer.isView(last) ? Array.from(last) : args;
  };
  const overrides = {
    getUniformLocation: (program, name) => name,
    uniform1f: record,
    uniform3f: record,
    uniform4f: record,
    uniformMatrix4fv: record,
  };
  const gl = new Proxy(permissiveContext(), {
    get: (target, name) => (name in overrides ? overrides[name] : target[name]),
  });
  return { gl, values };
}

// A canvas that records every assignment of its drawing buffer's size; `display` is the size
// the layout reports and can be changed.
function recordingCanvas({ width = 1280, height = 720, context = permissiveContext() } = {}) {
  const buffer = { width: 300, height: 150 };
  const canvas = {
    display: { width, height },
    sizeWrites: [],
    get width() {
      return buffer.width;
    },
    set width(value) {
      canvas.sizeWrites.push(["width", value]);
      buffer.width = value;
    },
    get height() {
      return buffer.height;
    },
    set height(value) {
      canvas.sizeWrites.push(["height", value]);
      buffer.height = value;
    },
    getBoundingClientRect: () => {
      const { width: w, height: h } = canvas.display;
      return { left: 0, top: 0, width: w, height: h, right: w, bottom: h };
    },
    getContext: () => context,
    addEventListener() {},
  };
  return canvas;
}

// A base Visualizer that records what its draw hook receives.
function recordingVisualizer(page, options) {
  const Visualizer = evaluate(page.ctx, "Visualizer");
  const visualizer = new Visualizer(stubCanvas(), options);
  visualizer.draws = [];
  visualizer.draw = (dt, now) => visualizer.draws.push({ dt, now });
  return visualizer;
}

// Runs frames every `interval` ms after `from` until `count` frames have been delivered.
function runFrames(page, from, interval, count) {
  let now = from;
  for (let i = 0; i < count; i++) {
    now += interval;
    page.frameAt(now);
  }
  return now;
}

const PALETTE_A = {
  colors: [[255, 0, 0], [0, 255, 0], [0, 0, 255]],
  sky: [0, 0, 51],
  base: [102, 0, 0],
};
const PALETTE_B = {
  colors: [[0, 0, 255], [255, 0, 0], [0, 255, 0]],
  sky: [51, 0, 0],
  base: [0, 102, 0],
};

describe("frame loop", () => {
  // drawn: the 1-based numbers of the frames that draw; dt: the step each of them gets.
  const rates = [
    { name: "60 Hz: every second", interval: 16.7, frames: 8, drawn: [2, 4, 6, 8], dt: 0.0334 },
    // A display running a little fast still draws every second frame, thanks to the 1 ms slack.
    { name: "16.6 ms: every second", interval: 16.6, frames: 4, drawn: [2, 4], dt: 0.0332 },
    { name: "30 ms: every second", interval: 30, frames: 6, drawn: [2, 4, 6], dt: 0.06 },
    { name: "40 ms: every one", interval: 40, frames: 4, drawn: [1, 2, 3, 4], dt: 0.04 },
    { name: "144 Hz: every fifth", interval: 1000 / 144, frames: 10, drawn: [5, 10], dt: 5 / 144 },
  ];
  for (const { name, interval, frames, drawn, dt } of rates) {
    test(`caps drawing at about 30 frames a second — ${name}`, () => {
      const page = fakePage();
      const visualizer = recordingVisualizer(page);
      visualizer.start();
      for (let i = 1; i <= frames; i++) page.frameAt(i * interval);
      assert.deepEqual(
        visualizer.draws.map(({ now }) => Math.round(now / interval)),
        drawn,
      );
      for (const draw of visualizer.draws) {
        assert.ok(Math.abs(draw.dt - dt) < 1e-9, `dt ${draw.dt}`);
      }
      // Every callback asks for the next frame, drawn or not.
      assert.equal(page.pendingFrames(), 1);
    });
  }

  test("a 5 s stall yields one step of 0.1 s, to the easing and to the audio feed", () => {
    const page = fakePage();
    const visualizer = recordingVisualizer(page);
    const feed = evaluate(page.ctx, "audioFeed");
    const updates = [];
    const realUpdate = feed.update.bind(feed);
    feed.update = (dt, now) => {
      updates.push(dt);
      realUpdate(dt, now);
    };
    visualizer.setEnergy(1);
    visualizer.start();
    page.frameAt(40);
    const before = visualizer.energy;
    page.frameAt(5040);
    assert.deepEqual(visualizer.draws.map(({ dt }) => dt), [0.04, 0.1]);
    assert.deepEqual(updates, [0.04, 0.1]);
    // One 0.1 s easing step: 15% of the way, not all of it.
    assert.ok(Math.abs(visualizer.energy - (before + (1 - before) * 0.15)) < 1e-12);
  });

  test("stop lets the pending frame arrive without drawing or asking for another", () => {
    const page = fakePage();
    const visualizer = recordingVisualizer(page);
    visualizer.start();
    page.frameAt(40);
    visualizer.stop();
    page.frameAt(80);
    assert.equal(visualizer.draws.length, 1);
    assert.equal(page.pendingFrames(), 0);
  });

  test("stop followed at once by start keeps one frame chain at about 30 frames a second", () => {
    const page = fakePage();
    const visualizer = recordingVisualizer(page);
    visualizer.start();
    visualizer.start();
    assert.equal(page.pendingFrames(), 1, "a second start while running asks for nothing");
    let now = 0;
    for (let cycle = 0; cycle < 5; cycle++) {
      visualizer.stop();
      visualizer.start();
      now = runFrames(page, now, 1000 / 120, 24);
      assert.equal(page.pendingFrames(), 1);
    }
    // 1 s of 120 Hz frames with five restarts: never more than 30 drawn.
    assert.ok(visualizer.draws.length <= 30, `${visualizer.draws.length} frames drawn`);
    assert.ok(visualizer.draws.length >= 25, `${visualizer.draws.length} frames drawn`);
  });

  test("the first step after a restart is measured from the restart", () => {
    const page = fakePage();
    const visualizer = recordingVisualizer(page);
    visualizer.start();
    page.frameAt(40);
    visualizer.stop();
    page.frameAt(80);
    page.clock.now = 10000;
    visualizer.start();
    page.frameAt(10040);
    assert.deepEqual(visualizer.draws.map(({ dt }) => dt), [0.04, 0.04]);
  });

  test("the Motion speed scales only the step handed to draw", () => {
    const runAt = (speed) => {
      const page = fakePage();
      const visualizer = recordingVisualizer(page);
      const feed = evaluate(page.ctx, "audioFeed");
      const updates = [];
      feed.update = (dt) => updates.push(dt);
      visualizer.speed = speed;
      visualizer.setPalette(PALETTE_A);
      visualizer.setPalette(PALETTE_B);
      visualizer.setEnergy(1);
      visualizer.start();
      runFrames(page, 0, 40, 10);
      return { visualizer, updates };
    };
    const normal = runAt(1);
    const half = runAt(0.5);
    assert.deepEqual(half.visualizer.draws.map(({ dt }) => dt), new Array(10).fill(0.02));
    assert.deepEqual(half.updates, new Array(10).fill(0.04));
    assert.equal(half.visualizer.energy, normal.visualizer.energy);
    assert.deepEqual(plain(half.visualizer.colors), plain(normal.visualizer.colors));
  });
});

describe("palette easing", () => {
  test("starts grey, takes the first palette at once and in order", () => {
    const page = fakePage();
    const visualizer = recordingVisualizer(page);
    assert.deepEqual(plain(visualizer.colors.c1), [0.4, 0.4, 0.4]);
    assert.deepEqual(plain(visualizer.colors.sky), [0.05, 0.05, 0.05]);
    assert.deepEqual(plain(visualizer.colors.base), [0.3, 0.3, 0.3]);
    visualizer.setPalette(PALETTE_A);
    const expected = {
      c1: [1, 0, 0],
      c2: [0, 1, 0],
      c3: [0, 0, 1],
      sky: [0, 0, 0.2],
      base: [0.4, 0, 0],
    };
    assert.deepEqual(plain(visualizer.colors), expected);
    assert.deepEqual(plain(visualizer.targetColors), expected);
    assert.equal(visualizer.hasPalette, true);
  });

  test("a later palette waits for drawing, then covers about 60% of the way in one second", () => {
    const page = fakePage();
    const visualizer = recordingVisualizer(page);
    visualizer.setPalette(PALETTE_A);
    visualizer.setPalette(PALETTE_B);
    assert.deepEqual(plain(visualizer.colors.c1), [1, 0, 0], "colours move only while drawing");
    visualizer.start();
    runFrames(page, 0, FRAME_30, 30);
    assert.equal(visualizer.draws.length, 30);
    const covered = 1 - Math.pow(0.97, 30); // about 0.599
    const expectations = [
      ["c1", [1 - covered, 0, covered]],
      ["c2", [covered, 1 - covered, 0]],
      ["c3", [0, covered, 1 - covered]],
      ["sky", [0.2 * covered, 0, 0.2 * (1 - covered)]],
      ["base", [0.4 * (1 - covered), 0.4 * covered, 0]],
    ];
    for (const [key, channels] of expectations) {
      channels.forEach((value, channel) =>
        assert.ok(
          Math.abs(visualizer.colors[key][channel] - value) < 1e-9,
          `${key}[${channel}] = ${visualizer.colors[key][channel]}, expected ${value}`,
        ),
      );
    }
  });
});

describe("energy", () => {
  // Settles the energy on its target, then hands over a palette and records the next 6 s.
  function boostAfterPalette(target, { withPalette = true } = {}) {
    const page = fakePage();
    const visualizer = recordingVisualizer(page);
    visualizer.setEnergy(target);
    visualizer.start();
    let now = runFrames(page, 0, FRAME_30, 600);
    if (withPalette) visualizer.setPalette(PALETTE_A);
    const energies = [];
    const boosts = [];
    for (let i = 0; i < 180; i++) {
      now += FRAME_30;
      page.frameAt(now);
      energies.push(visualizer.energy);
      boosts.push(visualizer.energyBoost);
    }
    return { energies, boosts };
  }

  test("a palette while paused swells the energy for about 1.43 s, then it settles back", () => {
    const { energies, boosts } = boostAfterPalette(0.15);
    assert.ok(Math.abs(energies[0] - 0.15) < 0.03, "starts from the paused level");
    // 0.5 - 0.35 × 1.4 s is still above 0; 43 frames (1.433 s) use it up.
    assert.ok(Math.abs(boosts[29] - (0.5 - 0.35)) < 1e-9);
    assert.ok(boosts[41] > 0);
    assert.equal(boosts[42], 0);
    const peak = Math.max(...energies);
    assert.ok(peak > 0.3, `peak ${peak}`);
    const peakAt = energies.indexOf(peak);
    assert.ok(peakAt > 10 && peakAt < 60, `peak at frame ${peakAt}`);
    assert.ok(Math.abs(energies.at(-1) - 0.15) < 0.01, `settles at ${energies.at(-1)}`);
  });

  test("while playing the boost changes nothing: the goal is capped at 1", () => {
    const boosted = boostAfterPalette(1);
    const plain = boostAfterPalette(1, { withPalette: false });
    assert.deepEqual(boosted.energies, plain.energies);
  });
});

describe("restart", () => {
  // A size assignment clears the drawing buffer, which would show until the first frame.
  for (const [name, create, scale] of [
    ["aurora", (ctx, canvas) => new (evaluate(ctx, "Aurora"))(canvas), 0.5],
    ["wave", (ctx, canvas) => new (evaluate(ctx, "Wave"))(canvas), 1],
  ]) {
    test(`${name}: a restart at the same size leaves the drawing buffer alone`, () => {
      const page = fakePage();
      const canvas = recordingCanvas();
      const background = create(page.ctx, canvas);
      page.resizeCanvas(canvas);
      const sized = [
        ["width", 1280 * scale],
        ["height", 720 * scale],
      ];
      assert.deepEqual(canvas.sizeWrites, sized);
      background.start();
      page.frameAt(40);
      background.stop();
      background.start();
      assert.deepEqual(canvas.sizeWrites, sized, "the same size was assigned again");

      background.stop();
      canvas.display = { width: 1280, height: 800 };
      background.start();
      assert.deepEqual(canvas.sizeWrites.slice(2), [["height", 800 * scale]]);
    });
  }
});

describe("over weeks", () => {
  const DAY = 24 * 60 * 60;
  // The values handed to a shader go through 32-bit floats: they must stay small to stay
  // precise, and every time term must move on each frame, also after 30 days.
  for (const [name, uniforms] of [
    ["aurora", ["u_time", "u_shimmer", "u_ribbon1", "u_ribbon2", "u_ribbon3"]],
    ["glow", ["u_time"]],
  ]) {
    test(`${name}: after 30 days every time term handed over is small and moves`, () => {
      const page = fakePage();
      const { gl, values } = uniformRecorder();
      const canvas = recordingCanvas({ context: gl });
      const create = {
        aurora: () => new (evaluate(page.ctx, "Aurora"))(canvas),
        glow: () => new (evaluate(page.ctx, "Glow"))(canvas, canvas),
      }[name];
      const background = create();
      background.time = 300 + 30 * DAY;
      background.shimmer = 0.7 * 30 * DAY;
      background.start();
      const frames = [];
      for (const now of [40, 80]) {
        page.frameAt(now);
        frames.push(uniforms.flatMap((uniform) => values[uniform].map((v, i) => [uniform, i, v])));
      }
      const [first, second] = frames;
      first.forEach(([uniform, index, value], i) => {
        assert.ok(value >= 0 && value < 100, `${uniform}[${index}] = ${value}`);
        assert.notEqual(second[i][2], value, `${uniform}[${index}] stands still`);
      });
    });
  }
});

describe("shader background without WebGL", () => {
  test("throws 'WebGL unavailable' and stays inert toward size changes", () => {
    const page = fakePage();
    const Aurora = evaluate(page.ctx, "Aurora");
    // The failed object is out of reach after the throw; a derived class sees its size hook.
    let resizes = 0;
    class Probe extends Aurora {
      resize() {
        resizes++;
        super.resize();
      }
    }
    const canvas = stubCanvas();
    assert.throws(() => new Probe(canvas), { message: "WebGL unavailable" });
    page.resizeCanvas(canvas);
    assert.equal(resizes, 0, "a size change still reached the failed background");
    assert.deepEqual([canvas.width, canvas.height], [300, 150], "the buffer was left alone");
  });
});

describe("wave size", () => {
  const ratios = [
    { name: "ratio 1", ratio: 1, dpr: 1 },
    { name: "ratio 1.5", ratio: 1.5, dpr: 1.5 },
    { name: "ratio 3 draws as 2", ratio: 3, dpr: 2 },
    { name: "missing ratio draws as 1", ratio: undefined, dpr: 1 },
    { name: "zero ratio draws as 1", ratio: 0, dpr: 1 },
  ];
  for (const { name, ratio, dpr } of ratios) {
    test(`sizes the buffer from the displayed size — ${name}`, () => {
      const page = fakePage({ devicePixelRatio: ratio });
      const Wave = evaluate(page.ctx, "Wave");
      // The strip of a 1080-pixel screen: 26% of it.
      const canvas = stubCanvas({ width: 1920, height: 280.8, context: {} });
      const wave = new Wave(canvas);
      page.resizeCanvas(canvas);
      assert.equal(wave.dpr, dpr);
      assert.equal(canvas.width, Math.round(1920 * dpr));
      assert.equal(canvas.height, Math.round(280.8 * dpr));
      assert.ok(Math.abs(wave.viewH - 1080 * dpr) < 2, `viewH ${wave.viewH}`);
    });
  }
});
