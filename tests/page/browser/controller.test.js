// The page controller in Chromium: the page's states as the user sees them, driven through the
// fake bridge, with Playwright's fake clock wherever time has to pass.
"use strict";

const { after, afterEach, before, describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { launchBrowser, openPage } = require("../support/browser.js");
const { demoCover, uniformCover } = require("../support/covers.js");
const { encodePng, uniform } = require("../support/png.js");

const settingsOf = (overrides = {}) => ({
  background: "solid",
  colors: 3,
  motion: "normal",
  showControls: false,
  ...overrides,
});
const trackOf = (overrides = {}) => ({
  album: "Album",
  artist: "The Quiet Machines",
  durationMs: 215000,
  key: "track-1",
  player: "Player",
  playing: true,
  positionMs: 61000,
  title: "Midnight Harbour Lights",
  ...overrides,
});
const snapshotOf = (overrides = {}) => ({
  artwork: null,
  settings: settingsOf(),
  track: null,
  ...overrides,
});

const RED_COVER = uniformCover([255, 0, 0]);
const BLACK_COVER = uniformCover([0, 0, 0]);
const WHITE_COVER = uniformCover([255, 255, 255]);

let browser;
const opened = [];
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
// Every page must have stayed free of uncaught errors, whatever the test did to it.
afterEach(async () => {
  while (opened.length > 0) {
    const view = opened.pop();
    const errors = view.errors.map((e) => e.message);
    await view.close();
    assert.deepEqual(errors, [], "uncaught page errors");
  }
});

// Transitions off, so computed styles show the end state at once.
async function open(options = {}) {
  const view = await openPage(browser, { snapshot: snapshotOf(), ...options });
  opened.push(view);
  await view.page.emulateMedia({ reducedMotion: "reduce" });
  await view.page.waitForFunction(() => window.__fakeBridge.listening().length === 5);
  return view;
}

// Waits until the snapshot's state is applied (or init gave up).
const settled = (view) =>
  view.page.waitForFunction(() => document.body.hasAttribute("data-background"));

function pageState(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      idle: document.body.classList.contains("idle"),
      paused: document.body.classList.contains("paused"),
      background: document.body.getAttribute("data-background"),
      accent: getComputedStyle(document.documentElement).getPropertyValue("--accent").trim(),
      shown: [...document.querySelectorAll("#cover .art")].map((image) =>
        image.classList.contains("shown"),
      ),
      title: text("title"),
      artist: text("artist"),
      player: text("player"),
      elapsed: text("elapsed"),
      total: text("total"),
      fill: document.getElementById("fill").style.width,
    };
  });
}

// Records every palette each background is handed, in order.
const spyOnPalettes = (page) =>
  page.evaluate(() => {
    window.__palettes = {};
    for (const [name, background] of backgrounds) {
      window.__palettes[name] = [];
      const original = background.setPalette.bind(background);
      background.setPalette = (palette) => {
        window.__palettes[name].push(JSON.parse(JSON.stringify(palette)));
        original(palette);
      };
    }
  });

const shownSource = (page) =>
  page.evaluate(() => document.querySelector("#cover .art.shown")?.src ?? null);

async function showArtwork(view, artwork) {
  await view.emit("artwork", artwork);
  await view.page.waitForFunction(
    (url) => document.querySelector("#cover .art.shown")?.src === url,
    artwork.url,
  );
}

// Serves a cover under the page's origin only when the test releases it.
async function heldCover(view, name, body) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const requested = new Promise((resolve) => {
    view.page.route(`${view.url}${name}`, async (route) => {
      resolve();
      await released;
      await route.fulfill({ body, contentType: "image/png" }).catch(() => {});
    });
  });
  return { url: `${view.url}${name}`, release, requested };
}

// Starts watching cover image `index`; the returned function waits for its next load or error
// event and tells which it was.
async function watchImage(page, index) {
  await page.evaluate((i) => {
    window.__imageEvent = null;
    const image = document.querySelectorAll("#cover .art")[i];
    const seen = (event) => (window.__imageEvent = event.type);
    image.addEventListener("load", seen, { once: true });
    image.addEventListener("error", seen, { once: true });
  }, index);
  return async () => (await page.waitForFunction(() => window.__imageEvent)).jsonValue();
}

describe("start-up", () => {
  test("listens to the five events in order, then asks for the snapshot once", async () => {
    const view = await open({ snapshot: snapshotOf({ track: trackOf() }) });
    await view.page.waitForFunction(() => document.getElementById("title").textContent !== "");
    assert.deepEqual(await view.page.evaluate(() => window.__fakeBridge.listening()), [
      "now-playing",
      "artwork",
      "settings",
      "occluded",
      "audio",
    ]);
    assert.deepEqual(await view.invokes(), [{ cmd: "snapshot", args: null }]);
  });

  test("applies the snapshot's settings, track and artwork", async () => {
    const url = RED_COVER;
    const view = await open({
      snapshot: snapshotOf({
        settings: settingsOf({ background: "wave" }),
        track: trackOf({ playing: false }),
        artwork: { key: "red", url },
      }),
    });
    await view.page.waitForFunction(() => document.querySelector("#cover .art.shown"));
    const state = await pageState(view.page);
    assert.equal(state.background, "wave");
    assert.equal(state.paused, true);
    assert.equal(state.title, "Midnight Harbour Lights");
    assert.equal(state.total, "3:35");
    assert.equal(state.accent, "rgb(134, 39, 39)");
  });

  test("a rejected snapshot leaves the page at its load state with working listeners", async () => {
    for (const snapshot of ["reject", new Error("state missing")]) {
      const view = await open({ snapshot });
      // The rejection is handled in the same task as the call, so it has been by the time the
      // call is seen.
      await view.page.waitForFunction(() => window.__fakeBridge.invokes().length === 1);
      assert.ok(view.messages.some((m) => m.type === "warning"), "start-up failure is reported");
      const state = await pageState(view.page);
      assert.equal(state.background, null, "no settings applied");
      assert.equal(state.idle, true);
      await view.emit("settings", settingsOf({ background: "glow" }));
      await view.emit("now-playing", trackOf({ title: "Late" }));
      const later = await pageState(view.page);
      assert.equal(later.background, "glow");
      assert.equal(later.title, "Late");
    }
  });
});

describe("track", () => {
  test("renders texts, the paused look and the play icon", async () => {
    const view = await open();
    await settled(view);
    await view.emit("now-playing", trackOf({ playing: false, player: "Rhythmbox" }));
    const looks = await view.page.evaluate(() => {
      const cover = getComputedStyle(document.getElementById("cover"));
      const display = (sel) => getComputedStyle(document.querySelector(sel)).display;
      return {
        transform: cover.transform,
        filter: cover.filter,
        play: display(".icon-play"),
        pause: display(".icon-pause"),
      };
    });
    assert.deepEqual(looks, {
      transform: "matrix(0.97, 0, 0, 0.97, 0, 0)",
      filter: "saturate(0.6) brightness(0.8)",
      play: "inline",
      pause: "none",
    });
    const state = await pageState(view.page);
    assert.equal(state.paused, true);
    assert.equal(state.player, "Rhythmbox");
    assert.equal(state.artist, "The Quiet Machines");

    await view.emit("now-playing", trackOf({ playing: true }));
    const playing = await view.page.evaluate(() => ({
      paused: document.body.classList.contains("paused"),
      transform: getComputedStyle(document.getElementById("cover")).transform,
      play: getComputedStyle(document.querySelector(".icon-play")).display,
    }));
    assert.deepEqual(playing, { paused: false, transform: "none", play: "none" });
  });

  test("a null track keeps the last texts on screen", async () => {
    const view = await open();
    await settled(view);
    await view.emit("now-playing", trackOf({ playing: false }));
    await view.emit("now-playing", null);
    const state = await pageState(view.page);
    assert.deepEqual([state.title, state.artist, state.player, state.total, state.paused], [
      "Midnight Harbour Lights",
      "The Quiet Machines",
      "Player",
      "3:35",
      true,
    ]);
  });

  test("the same track again changes nothing in the document", async () => {
    const view = await open();
    await settled(view);
    await view.emit("now-playing", trackOf({ playing: false }));
    await view.page.evaluate(() => {
      window.mutations = 0;
      new MutationObserver((records) => {
        window.mutations += records.length;
      }).observe(document.body, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
    });
    await view.emit("now-playing", trackOf({ playing: false }));
    await view.emit("now-playing", trackOf({ playing: false, positionMs: 62000 }));
    // Records are delivered before the next task; a changed track shows they would be seen.
    assert.equal(await view.page.evaluate(() => window.mutations), 0);
    await view.emit("now-playing", trackOf({ playing: false, player: "Rhythmbox" }));
    assert.ok((await view.page.evaluate(() => window.mutations)) > 0);
  });

  test("energy goes to every background: 1 playing, 0.15 paused", async () => {
    const view = await open();
    await settled(view);
    for (const [playing, energy] of [
      [false, 0.15],
      [true, 1],
    ]) {
      await view.emit("now-playing", trackOf({ playing }));
      const targets = await view.page.evaluate(() =>
        [...backgrounds.values()].map((b) => b.targetEnergy),
      );
      assert.ok(targets.length > 0, "backgrounds were created");
      assert.deepEqual(targets, targets.map(() => energy), `playing ${playing}`);
    }
  });
});

describe("controls, progress and idle (fake clock)", () => {
  const openWithClock = async (snapshot) => {
    const view = await open({ snapshot, clock: true });
    await settled(view);
    return view;
  };

  test("controls show on pointer movement and hide 3000 ms after the last one", async () => {
    const view = await openWithClock(snapshotOf());
    const { page } = view;
    const idle = () => page.evaluate(() => document.body.classList.contains("idle"));
    assert.equal(await idle(), true, "hidden at load");
    await page.mouse.move(100, 100);
    assert.equal(await idle(), false);
    await page.clock.runFor(2000);
    await page.mouse.move(120, 100);
    await page.clock.runFor(2999);
    assert.equal(await idle(), false, "a movement restarts the wait");
    await page.clock.runFor(1);
    assert.equal(await idle(), true);
    const hidden = await page.evaluate(() =>
      ["transport", "player"].map((id) => {
        const style = getComputedStyle(document.getElementById(id));
        return [style.opacity, style.pointerEvents];
      }),
    );
    assert.deepEqual(hidden, [
      ["0", "none"],
      ["0", "none"],
    ]);
  });

  test("pinned controls never hide; unpinned they hide after the next movement", async () => {
    const view = await openWithClock(snapshotOf({ settings: settingsOf({ showControls: true }) }));
    const { page } = view;
    const idle = () => page.evaluate(() => document.body.classList.contains("idle"));
    assert.equal(await idle(), false, "shown at once");
    await page.mouse.move(50, 50);
    await page.clock.runFor(10000);
    assert.equal(await idle(), false);
    await view.emit("settings", settingsOf({ showControls: false }));
    await page.clock.runFor(10000);
    assert.equal(await idle(), false, "unpinning alone does not hide");
    await page.mouse.move(60, 50);
    await page.clock.runFor(3000);
    assert.equal(await idle(), true);
  });

  test("progress follows a playing track, holds a paused one and stops at the end", async () => {
    const view = await openWithClock(snapshotOf({ track: trackOf({ positionMs: 61000 }) }));
    const { page } = view;
    await page.mouse.move(10, 10); // shows the controls and ticks at once
    let state = await pageState(page);
    assert.equal(state.elapsed, "1:01");
    assert.equal(state.total, "3:35");

    await page.clock.runFor(2000);
    state = await pageState(page);
    assert.equal(state.elapsed, "1:03");
    assert.equal(parseFloat(state.fill).toFixed(2), ((63000 / 215000) * 100).toFixed(2));

    await view.emit("now-playing", trackOf({ playing: false, positionMs: 90000 }));
    await page.mouse.move(20, 10);
    await page.clock.runFor(2000);
    assert.equal((await pageState(page)).elapsed, "1:30", "a paused track does not advance");

    await view.emit("now-playing", trackOf({ positionMs: 214000 }));
    await page.mouse.move(30, 10);
    await page.clock.runFor(2000);
    state = await pageState(page);
    assert.equal(state.elapsed, "3:35");
    assert.equal(state.fill, "100%");
  });

  test("no progress while idle, occluded, without a track or without a duration", async () => {
    const view = await openWithClock(snapshotOf({ track: trackOf({ positionMs: 0 }) }));
    const { page } = view;
    await page.clock.runFor(5000);
    assert.equal((await pageState(page)).elapsed, "0:00", "idle at load");

    await page.mouse.move(10, 10);
    assert.equal((await pageState(page)).elapsed, "0:05");
    for (const [label, change] of [
      ["occluded", () => view.emit("occluded", true)],
      ["null track", () => view.emit("now-playing", null)],
      ["zero duration", () => view.emit("now-playing", trackOf({ durationMs: 0 }))],
    ]) {
      await view.emit("occluded", false);
      await view.emit("now-playing", trackOf({ positionMs: 5000 }));
      await page.mouse.move(10, 20);
      await page.clock.runFor(250);
      const before = await pageState(page);
      await change();
      await page.mouse.move(10, 30);
      await page.clock.runFor(2000);
      const after = await pageState(page);
      assert.deepEqual([after.elapsed, after.fill], [before.elapsed, before.fill], label);
      if (label === "zero duration") assert.equal(after.total, "0:00");
    }
  });

  test("play/pause flips the look at once and sends control; other buttons only send", async () => {
    const view = await openWithClock(snapshotOf({ track: trackOf({ positionMs: 10000 }) }));
    const { page } = view;
    await page.mouse.move(10, 10);
    await page.clock.runFor(3000 - 1);
    await page.click("#playpause");
    assert.equal((await pageState(page)).paused, true);
    // The paused copy holds the position reached when clicked.
    await page.clock.runFor(5000);
    await page.mouse.move(11, 10);
    assert.equal((await pageState(page)).elapsed, "0:12");
    await page.click('[data-action="next"]');
    await page.click('[data-action="previous"]');
    assert.deepEqual((await view.invokes()).slice(1), [
      { cmd: "control", args: { action: "playpause" } },
      { cmd: "control", args: { action: "next" } },
      { cmd: "control", args: { action: "previous" } },
    ]);
  });

  test("play/pause without a track only sends control", async () => {
    const view = await openWithClock(snapshotOf());
    const { page } = view;
    await page.mouse.move(10, 10);
    await page.click("#playpause");
    assert.equal((await pageState(page)).paused, false);
    assert.deepEqual((await view.invokes()).slice(1), [
      { cmd: "control", args: { action: "playpause" } },
    ]);
  });
});

describe("cover and colours", () => {
  test("accent of a cover", async () => {
    for (const [name, url, accent] of [
      ["pure red", RED_COVER, "rgb(134, 39, 39)"],
      ["black", BLACK_COVER, "rgb(66, 66, 66)"],
      ["white", WHITE_COVER, "rgb(87, 87, 87)"],
    ]) {
      const view = await open();
      await settled(view);
      await spyOnPalettes(view.page);
      await showArtwork(view, { key: name, url });
      assert.equal((await pageState(view.page)).accent, accent, name);
      const backdrop = await view.page.evaluate(
        () => getComputedStyle(document.getElementById("backdrop")).backgroundColor,
      );
      assert.equal(backdrop, accent, `${name} backdrop`);
      const palettes = await view.page.evaluate(() => window.__palettes);
      const base = accent.match(/\d+/g).map(Number);
      for (const [bg, received] of Object.entries(palettes)) {
        assert.equal(received.length, 1, `${bg} got one palette`);
        assert.deepEqual(received[0].base, base, `${bg} base for ${name}`);
      }
    }
  });

  test("a new cover cross-fades: the other image shows, the old one fades", async () => {
    const view = await open();
    await settled(view);
    const first = demoCover();
    await showArtwork(view, { key: "a", url: first });
    assert.deepEqual((await pageState(view.page)).shown, [false, true]);
    await showArtwork(view, { key: "b", url: RED_COVER });
    assert.deepEqual((await pageState(view.page)).shown, [true, false]);
    assert.equal(await view.page.evaluate(() => frontArt), 0);
  });

  test("of two quick artworks only the newest is shown", async () => {
    const view = await open();
    await settled(view);
    await showArtwork(view, { key: "start", url: BLACK_COVER });
    const slow = await heldCover(view, "slow.png", encodePng(32, 32, uniform([0, 0, 255])));
    await view.emit("artwork", { key: "slow", url: slow.url });
    await slow.requested;
    await showArtwork(view, { key: "quick", url: RED_COVER });
    slow.release();
    // Another cover after the release: had the slow one still been pending, it would have
    // shown by the time this one has.
    await showArtwork(view, { key: "last", url: WHITE_COVER });
    const state = await pageState(view.page);
    assert.deepEqual(state.shown, [false, true]);
    assert.equal(state.accent, "rgb(87, 87, 87)");
    assert.equal(await shownSource(view.page), WHITE_COVER);
  });

  test("an artwork without url shows the dark frame, grey accent and grey palette", async () => {
    for (const url of [null, ""]) {
      const view = await open();
      await settled(view);
      await showArtwork(view, { key: "red", url: RED_COVER });
      await spyOnPalettes(view.page);
      await view.emit("artwork", { key: "none", url });
      const state = await pageState(view.page);
      assert.deepEqual(state.shown, [false, false], `url ${url}`);
      assert.equal(state.accent, "rgb(83, 83, 83)");
      const opacities = await view.page.evaluate(() =>
        [...document.querySelectorAll("#cover .art")].map((i) => getComputedStyle(i).opacity),
      );
      assert.deepEqual(opacities, ["0", "0"]);
      const palettes = await view.page.evaluate(() => window.__palettes);
      for (const received of Object.values(palettes)) {
        assert.deepEqual(received, [
          {
            colors: [
              [150, 150, 150],
              [120, 130, 140],
              [170, 165, 160],
            ],
            sky: [16, 16, 18],
            base: [83, 83, 83],
          },
        ]);
      }
    }
  });

  test("a cover still loading when an artwork without url arrives never shows", async () => {
    const view = await open();
    await settled(view);
    const slow = await heldCover(view, "late.png", encodePng(32, 32, uniform([0, 200, 0])));
    await view.emit("artwork", { key: "late", url: slow.url });
    await slow.requested;
    await view.emit("artwork", { key: "none", url: null });
    const loaded = await watchImage(view.page, 1);
    slow.release();
    assert.equal(await loaded(), "load");
    const state = await pageState(view.page);
    assert.deepEqual(state.shown, [false, false]);
    assert.equal(state.accent, "rgb(83, 83, 83)");
  });

  test("the same artwork twice is handled once; another cover of the same key shows", async () => {
    const view = await open();
    await settled(view);
    await showArtwork(view, { key: "k", url: RED_COVER });
    await spyOnPalettes(view.page);
    await view.emit("artwork", { key: "k", url: RED_COVER });
    const palettes = await view.page.evaluate(() => window.__palettes);
    assert.deepEqual(palettes, { aurora: [], glow: [], wave: [] }, "the same cover again");
    // A cover published after its track's title comes with the same key.
    await showArtwork(view, { key: "k", url: WHITE_COVER });
    assert.equal((await pageState(view.page)).accent, "rgb(87, 87, 87)");
    await view.emit("artwork", { key: "k", url: null });
    assert.deepEqual((await pageState(view.page)).shown, [false, false]);
  });

  // Bytes that do not decode (a text page, an SVG the native side let through, a broken
  // picture) must not leave the previous track's cover under the new title.
  test("a cover that fails to load shows no cover and is not tried again", async () => {
    const truncated = RED_COVER.slice(0, 60);
    for (const url of ["data:text/plain,hello", "not a url at all", truncated]) {
      const view = await open();
      await settled(view);
      await showArtwork(view, { key: "black", url: BLACK_COVER });
      await spyOnPalettes(view.page);
      const failed = await watchImage(view.page, 0);
      await view.emit("artwork", { key: "bad", url });
      assert.equal(await failed(), "error", url);
      await view.page.waitForFunction(() => !document.querySelector("#cover .art.shown"));
      const state = await pageState(view.page);
      assert.deepEqual(state.shown, [false, false], url);
      assert.equal(state.accent, "rgb(83, 83, 83)");
      const tried = await watchImage(view.page, 0);
      await view.emit("artwork", { key: "bad", url });
      await view.emit("artwork", { key: "black", url: BLACK_COVER });
      assert.equal(await tried(), "load", "only the next cover is loaded");
      const palettes = await view.page.evaluate(() => window.__palettes);
      for (const received of Object.values(palettes)) {
        assert.equal(received.length, 2, url);
        assert.deepEqual(received[0].base, [83, 83, 83], url);
        assert.deepEqual(received[1].base, [66, 66, 66], url);
      }
    }
  });
});

describe("backgrounds", () => {
  const running = (page) =>
    page.evaluate(() => Object.fromEntries([...backgrounds].map(([n, b]) => [n, b.running])));
  const canvasOpacity = (page) =>
    page.evaluate(() =>
      ["aurora", "glow", "wave"].map((id) => getComputedStyle(document.getElementById(id)).opacity),
    );

  test("data-background shows one canvas and runs only that background", async () => {
    const view = await open();
    await settled(view);
    for (const [background, shown, opacity] of [
      ["aurora", "aurora", ["1", "0", "0"]],
      ["glow", "glow", ["0", "1", "0"]],
      ["wave", "wave", ["0", "0", "1"]],
      ["solid", "solid", ["0", "0", "0"]],
      ["plasma", "solid", ["0", "0", "0"]],
    ]) {
      await view.emit("settings", settingsOf({ background }));
      assert.equal((await pageState(view.page)).background, shown, background);
      assert.deepEqual(await canvasOpacity(view.page), opacity, background);
      assert.deepEqual(await running(view.page), {
        aurora: shown === "aurora",
        glow: shown === "glow",
        wave: shown === "wave",
      });
    }
  });

  test("before any settings no canvas is visible", async () => {
    const view = await open({ snapshot: "reject" });
    await view.page.waitForFunction(() => window.__fakeBridge.invokes().length === 1);
    assert.deepEqual(await canvasOpacity(view.page), ["0", "0", "0"]);
    assert.deepEqual(await running(view.page), { aurora: false, glow: false, wave: false });
  });

  test("a background that cannot be created falls back to solid with a warning", async () => {
    const view = await open();
    await view.page.route(`${view.url}glow.js`, (route) => route.fulfill({ status: 404 }));
    await view.page.reload();
    await view.page.emulateMedia({ reducedMotion: "reduce" });
    await settled(view);
    await view.emit("settings", settingsOf({ background: "glow" }));
    assert.equal((await pageState(view.page)).background, "solid");
    assert.deepEqual(await canvasOpacity(view.page), ["0", "0", "0"]);
    assert.ok(
      view.messages.some(
        (m) => m.type === "warning" && m.text.startsWith("glow background disabled:"),
      ),
      JSON.stringify(view.messages),
    );
    await view.emit("settings", settingsOf({ background: "wave" }));
    assert.deepEqual(await running(view.page), { aurora: false, wave: true });
  });

  test("occluded stops the active background and uncovered starts it again", async () => {
    const view = await open({
      snapshot: snapshotOf({ settings: settingsOf({ background: "aurora" }) }),
    });
    await settled(view);
    assert.equal((await running(view.page)).aurora, true);
    await view.emit("occluded", true);
    assert.equal((await running(view.page)).aurora, false);
    await view.emit("occluded", false);
    assert.equal((await running(view.page)).aurora, true);
  });

  test("a switch while occluded stays stopped until uncovered", async () => {
    const view = await open();
    await settled(view);
    await view.emit("occluded", true);
    await view.emit("settings", settingsOf({ background: "wave" }));
    assert.deepEqual(await running(view.page), { aurora: false, glow: false, wave: false });
    await view.emit("occluded", false);
    assert.deepEqual(await running(view.page), { aurora: false, glow: false, wave: true });
  });

  test("motion sets the audio gain and every background's speed", async () => {
    const view = await open();
    await settled(view);
    for (const [motion, gain, speed] of [
      ["subtle", 0.45, 0.5],
      ["wild", 1.6, 1.35],
      ["ludicrous", 1, 1],
    ]) {
      await view.emit("settings", settingsOf({ motion }));
      const actual = await view.page.evaluate(() => [
        audioFeed.gain,
        ...[...backgrounds.values()].map((b) => b.speed),
      ]);
      assert.deepEqual(actual, [gain, speed, speed, speed], motion);
    }
  });

  test("the colour count limits the palette at once", async () => {
    const view = await open();
    await settled(view);
    await showArtwork(view, { key: "red", url: RED_COVER });
    await spyOnPalettes(view.page);
    await view.emit("settings", settingsOf({ colors: 2 }));
    const palettes = await view.page.evaluate(() => window.__palettes);
    for (const received of Object.values(palettes)) {
      assert.deepEqual(received.at(-1).colors, [
        [242, 13, 13],
        [244, 121, 52],
        [242, 13, 13],
      ]);
    }
  });

  test("audio frames reach the audio feed", async () => {
    const view = await open();
    await settled(view);
    await view.emit("audio", { bands: [0.5, 0.25], bass: 0.4, mid: 0.1, treble: 0.3 });
    const feed = await view.page.evaluate(() => [
      audioFeed.targetBands[0],
      audioFeed.targetBands[1],
      audioFeed.targetBands[2],
      audioFeed.bass,
      audioFeed.treble,
    ]);
    assert.deepEqual(feed.map((v) => Math.round(v * 1000) / 1000), [0.5, 0.25, 0, 0.4, 0.3]);
  });
});

describe("bad input", () => {
  const BAD_EVENTS = [
    ["now-playing", null],
    ["now-playing", 42],
    ["now-playing", "a title"],
    ["now-playing", []],
    ["now-playing", {}],
    [
      "now-playing",
      { title: 5, artist: null, player: {}, playing: "yes", positionMs: "x", durationMs: -5 },
    ],
    ["now-playing", { title: "t", playing: true, positionMs: NaN, durationMs: Infinity }],
    ["artwork", null],
    ["artwork", 7],
    ["artwork", {}],
    ["artwork", { key: "no url" }],
    ["artwork", { key: "number url", url: 12 }],
    ["artwork", { key: ["array key"], url: { href: "x" } }],
    ["settings", null],
    ["settings", "aurora"],
    ["settings", []],
    ["settings", { background: 5, colors: "many", motion: {}, showControls: "yes" }],
    ["settings", { background: "constructor", colors: NaN, motion: "__proto__" }],
    ["occluded", null],
    ["occluded", "yes"],
    ["occluded", {}],
    ["audio", null],
    ["audio", "loud"],
    ["audio", { bands: "x", bass: "0.5" }],
    ["audio", { bands: [NaN, -1, 5, null, "0.5", {}], bass: NaN, mid: Infinity, treble: -3 }],
    ["audio", { bands: new Array(10000).fill(0.7), bass: 2, mid: 2, treble: 2 }],
  ];

  test("malformed events leave the page drawing and responsive", async () => {
    const view = await open({
      snapshot: snapshotOf({ settings: settingsOf({ background: "aurora", motion: "wild" }) }),
    });
    await settled(view);
    for (const [name, payload] of BAD_EVENTS) await view.emit(name, payload);
    // A 20 MB data URL, built in the page to keep the transfer small.
    await view.page.evaluate(() =>
      window.__fakeBridge.emit("artwork", {
        key: "huge",
        url: `data:image/png;base64,${"A".repeat(20 * 1024 * 1024)}`,
      }),
    );

    const feed = await view.page.evaluate(() => [
      ...audioFeed.targetBands,
      audioFeed.bass,
      audioFeed.treble,
      audioFeed.bassAverage,
    ]);
    assert.ok(feed.every((v) => Number.isFinite(v) && v >= 0 && v <= 1), `feed: ${feed}`);

    // Still responsive: valid events after the bad ones are shown.
    await view.emit("settings", settingsOf({ background: "aurora" }));
    await view.emit("occluded", false);
    await view.emit("now-playing", trackOf({ title: "Still here" }));
    await showArtwork(view, { key: "good", url: RED_COVER });
    const state = await pageState(view.page);
    assert.equal(state.title, "Still here");
    assert.equal(state.accent, "rgb(134, 39, 39)");

    // Still drawing: the active background keeps taking frames.
    const frame = await view.page.evaluate(() => backgrounds.get("aurora").lastFrame);
    await view.page.waitForFunction(
      (before) => backgrounds.get("aurora").lastFrame > before,
      frame,
    );
  });
});

describe("page layout", () => {
  const box = (page, selector) =>
    page.evaluate((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height, bottom: r.bottom };
    }, selector);

  test("centred cover; with the wave it shrinks and all clears the bottom 24vh", async () => {
    const view = await open({ viewport: { width: 1280, height: 720 } });
    await settled(view);
    // Layout positions come in 1/64 px steps.
    const near = (actual, expected, what) =>
      assert.ok(Math.abs(actual - expected) < 0.1, `${what}: ${actual} is not ${expected}`);
    let cover = await box(view.page, "#cover");
    near(cover.width, Math.min(0.58 * 720, 0.42 * 1280), "cover size");
    near(cover.left + cover.width / 2, 640, "cover centre x");
    near(cover.top + cover.height / 2, 360, "cover centre y");
    near((await box(view.page, "#meta")).bottom, 720 - 0.05 * 720, "texts 5vh above the bottom");

    await view.emit("settings", settingsOf({ background: "wave" }));
    cover = await box(view.page, "#cover");
    near(cover.width, Math.min(0.5 * 720, 0.38 * 1280), "wave cover size");
    near(cover.top + cover.height / 2, (720 - 0.24 * 720) / 2, "centred above the bottom 24vh");
    const wave = await box(view.page, "#wave");
    near(wave.height, 0.26 * 720, "wave strip height");
    near(wave.bottom, 720, "wave strip bottom");
    // The footer's content now sits 24vh above the bottom edge instead of 5vh.
    const meta = await box(view.page, "#meta");
    near(meta.bottom, 720 - 0.24 * 720, "texts above the strip");
  });

  test("long texts stay on one line, cut with an ellipsis", async () => {
    const view = await open();
    await settled(view);
    const long = "A very long title that goes on and on ".repeat(8);
    await view.emit("now-playing", trackOf({ title: long, artist: long }));
    const lines = await view.page.evaluate(() =>
      ["title", "artist"].map((id) => {
        const el = document.getElementById(id);
        const style = getComputedStyle(el);
        return [
          el.scrollWidth > el.clientWidth,
          el.getBoundingClientRect().height < parseFloat(style.fontSize) * 2,
          style.textOverflow,
        ];
      }),
    );
    assert.deepEqual(lines, [
      [true, true, "ellipsis"],
      [true, true, "ellipsis"],
    ]);
  });
});
