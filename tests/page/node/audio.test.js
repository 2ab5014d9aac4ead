// The audio feed: level shaping, sound detection, kick detection and per-frame easing, driven
// by a fake page clock.
"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, evaluate } = require("../support/load-scripts.js");

function freshFeed({ gain = 1 } = {}) {
  const clock = { now: 0 };
  const ctx = loadScripts(["audio.js"], { performance: { now: () => clock.now } });
  const feed = evaluate(ctx, "audioFeed");
  feed.gain = gain;
  return { feed, clock };
}

const frame = (bass, mid = 0, treble = 0, bands = []) => ({ bands, bass, mid, treble });
const close = (actual, expected, message) =>
  assert.ok(Math.abs(actual - expected) < 1e-6, `${message}: ${actual} is not ${expected}`);

describe("shape", () => {
  for (const [gain, x, expected] of [
    [1, 0.5, 0.5],
    [1, 0.83, 0.83],
    [0.45, 0.5, 0.225],
    [0.7, 1, 0.7],
    [1.6, 0.5, 1 - Math.pow(0.5, 1.6)],
    [1.6, 0, 0],
    [1.6, 1, 1],
  ]) {
    test(`gain ${gain} maps ${x} to ${expected.toFixed(3)}`, () => {
      const { feed } = freshFeed({ gain });
      close(feed.shape(x), expected, "shaped level");
    });
  }

  test("wild gain exaggerates 0.5 to about 0.670", () => {
    const { feed } = freshFeed({ gain: 1.6 });
    assert.equal(feed.shape(0.5).toFixed(3), "0.670");
  });
});

describe("push", () => {
  test("with gain 1 the levels are copied unchanged and missing bands become 0", () => {
    const { feed } = freshFeed();
    feed.push(frame(0.1, 0, 0, Array.from({ length: 32 }, (_, i) => i / 40)));
    feed.push(frame(0.4, 0.2, 0.6, [0.25, 0.5, null]));
    assert.deepEqual(Array.from(feed.targetBands.slice(0, 4)), [0.25, 0.5, 0, 0]);
    assert.ok(feed.targetBands.every((v, i) => i < 2 || v === 0), "bands past the frame are 0");
    close(feed.bass, 0.4, "bass");
    close(feed.treble, 0.6, "treble");
  });

  test("the gain shapes bands, bass and treble", () => {
    const { feed } = freshFeed({ gain: 0.45 });
    feed.push(frame(0.5, 0, 1, [1, 0.5]));
    close(feed.targetBands[0], 0.45, "band 0");
    close(feed.targetBands[1], 0.225, "band 1");
    close(feed.bass, 0.225, "bass");
    close(feed.treble, 0.45, "treble");
  });

  test("only a level sum above 0.03 counts as sound", () => {
    for (const [levels, heard] of [
      [[0.03, 0, 0], false],
      [[0.031, 0, 0], true],
      [[0.01, 0.01, 0.01], false],
      [[0, 0, 0.04], true],
      [[null, null, null], false],
    ]) {
      const { feed, clock } = freshFeed();
      clock.now = 500;
      feed.push(frame(...levels));
      assert.equal(feed.lastHeardAt, heard ? 500 : -Infinity, `levels ${levels}`);
    }
  });

  test("a bass of 0.3 from silence is a kick", () => {
    const { feed, clock } = freshFeed();
    clock.now = 1000;
    feed.push(frame(0.3));
    close(feed.bassAverage, 0.024, "average");
    assert.equal(feed.beat, 1);
    assert.equal(feed.lastBeatAt, 1000);
  });

  // The average already includes the frame: from an average of 0.3, a bass b kicks when
  // b > 1.3 × (0.3 + (b - 0.3) × 0.08) + 0.04, that is above 0.44509.
  const thresholds = [
    { name: "0.22 floor: 0.22 from silence", average: 0, bass: 0.22, kick: false },
    { name: "0.22 floor: 0.2201 from silence", average: 0, bass: 0.2201, kick: true },
    { name: "1.3 × average + 0.04: 0.4450 over 0.3", average: 0.3, bass: 0.445, kick: false },
    { name: "1.3 × average + 0.04: 0.4452 over 0.3", average: 0.3, bass: 0.4452, kick: true },
  ];
  for (const { name, average, bass, kick } of thresholds) {
    test(`kick threshold, ${name}: ${kick ? "a kick" : "none"}`, () => {
      const { feed, clock } = freshFeed();
      feed.bassAverage = average;
      clock.now = 1000;
      feed.push(frame(bass));
      assert.equal(feed.beat, kick ? 1 : 0);
    });
  }

  test("a steady bass of 0.5 stops kicking once the average has caught up", () => {
    const { feed, clock } = freshFeed();
    const kicks = [];
    for (let i = 0; i < 200; i++) {
      clock.now = 1000 + i * 33;
      const before = feed.lastBeatAt;
      feed.push(frame(0.5));
      if (feed.lastBeatAt !== before) kicks.push(i);
    }
    assert.ok(kicks.length > 0 && kicks[0] === 0, "the first jump from silence kicks");
    assert.ok(kicks.at(-1) < 50, `kicks went on until frame ${kicks.at(-1)}`);
    assert.ok(feed.bassAverage * 1.3 + 0.04 >= 0.5, "0.5 is no longer above the threshold");
  });

  test("kicks need more than 220 ms between them", () => {
    for (const [gapMs, kicks] of [
      [200, 1],
      [220, 1],
      [221, 2],
    ]) {
      const { feed, clock } = freshFeed();
      let count = 0;
      for (const [at, bass] of [
        [1000, 0.6],
        [1000 + gapMs / 2, 0],
        [1000 + gapMs, 0.6],
      ]) {
        clock.now = at;
        const before = feed.lastBeatAt;
        feed.push(frame(bass));
        if (feed.lastBeatAt !== before) count++;
      }
      assert.equal(count, kicks, `${gapMs} ms apart`);
    }
  });

  test("no kick within 220 ms of page load", () => {
    const { feed, clock } = freshFeed();
    clock.now = 200;
    feed.push(frame(0.9));
    assert.equal(feed.beat, 0);
  });

  test("the kick pulse is the gain, at most 1", () => {
    for (const [gain, beat] of [
      [0.45, 0.45],
      [0.7, 0.7],
      [1, 1],
      [1.6, 1],
    ]) {
      const { feed, clock } = freshFeed({ gain });
      clock.now = 1000;
      feed.push(frame(0.8));
      assert.equal(feed.beat, beat, `gain ${gain}`);
    }
  });

  test("malformed frames count as silence and never poison the state", () => {
    const { feed, clock } = freshFeed({ gain: 1.6 });
    const bad = [
      null,
      undefined,
      42,
      "loud",
      {},
      { bands: "x", bass: "0.9" },
      { bands: [NaN, -1, 5, Infinity, "0.5", {}], bass: NaN, mid: -Infinity, treble: 7 },
      { bands: new Array(10000).fill(2), bass: 3, mid: 3, treble: 3 },
    ];
    for (const [i, payload] of bad.entries()) {
      clock.now = 1000 + i * 300;
      feed.push(payload);
      feed.update(0.1, clock.now);
    }
    for (const [name, value] of [
      ["bass", feed.bass],
      ["treble", feed.treble],
      ["mix", feed.mix],
      ["beat", feed.beat],
      ["bassAverage", feed.bassAverage],
      ...Array.from(feed.targetBands, (v, i) => [`target ${i}`, v]),
      ...Array.from(feed.bands, (v, i) => [`band ${i}`, v]),
    ]) {
      assert.ok(Number.isFinite(value) && value >= 0 && value <= 1, `${name} is ${value}`);
    }
    assert.equal(feed.bands.length, 32);
  });
});

describe("update", () => {
  test("mix holds its way to 1 for 1000 ms after the last sound, then falls at dt × 2.5", () => {
    const { feed, clock } = freshFeed();
    clock.now = 5000;
    feed.push(frame(0.5));
    feed.mix = 0.5;
    feed.update(0.1, 5999);
    close(feed.mix, 0.625, "999 ms after sound, still rising");
    feed.update(0.1, 6000);
    close(feed.mix, 0.625 - 0.625 * 0.25, "1000 ms after sound, falling");
    feed.update(0.5, 7000);
    assert.equal(feed.mix, 0, "a step of 0.4 s or more reaches 0 at once");
  });

  test("silence at load keeps the feed ambient", () => {
    const { feed } = freshFeed();
    feed.update(0.1, 0);
    assert.equal(feed.mix, 0);
  });

  test("bands ease toward their targets by min(1, dt × 18)", () => {
    for (const [dt, expected] of [
      [0.1, 1],
      [1 / 30, 0.6],
      [0.01, 0.18],
    ]) {
      const { feed } = freshFeed();
      feed.push(frame(0, 0, 0, [1, 0.5]));
      feed.update(dt, 0);
      close(feed.bands[0], expected, `band 0 at dt ${dt}`);
      close(feed.bands[1], expected / 2, `band 1 at dt ${dt}`);
    }
  });

  test("a full beat fades out in about 0.29 s", () => {
    const { feed } = freshFeed();
    feed.beat = 1;
    feed.update(0.1, 0);
    close(feed.beat, 0.65, "after 0.1 s");
    feed.update(0.1, 100);
    feed.update(0.08, 200);
    close(feed.beat, 0.02, "after 0.28 s");
    feed.update(0.1, 300);
    assert.equal(feed.beat, 0);
  });
});
