// The page controller: the only link to the native half. Renders the track and its progress,
// cross-fades the cover, derives the accent and palette from it, drives the backgrounds and the
// audio feed, and hides the controls while the pointer rests.
"use strict";

const MOTION = {
  subtle: { gain: 0.45, speed: 0.5 },
  calm: { gain: 0.7, speed: 0.75 },
  normal: { gain: 1, speed: 1 },
  wild: { gain: 1.6, speed: 1.35 },
};

// For an artwork that comes without a link.
const GREY_PALETTE = {
  colors: [
    [150, 150, 150],
    [120, 130, 140],
    [170, 165, 160],
  ],
  sky: [16, 16, 18],
};

const NO_COVER_ACCENT = [83, 83, 83];
const IDLE_AFTER_MS = 3000;
const TICK_MS = 250;

const bridge = globalThis.nativeBridge;
const pageBody = document.body;
const byId = (id) => document.getElementById(id);
const arts = Array.from(document.querySelectorAll("#cover img.art"));

let track = null;
let receivedAt = performance.now();
let artKey = null;
let artUrl = null;
let frontArt = 0;
let fullPalette = null;
let colorCount = 3;
let occluded = false;
let activeBackground = null;
let pinControls = false;
let idleTimer;
let tickTimer = null;

// A background whose script is missing or whose WebGL set-up fails is left out; choosing it
// shows the solid backdrop instead.
const backgrounds = new Map();
for (const [name, create] of [
  ["aurora", () => new Aurora(byId("aurora"))],
  ["glow", () => new Glow(byId("glow"), byId("cover"))],
  ["wave", () => new Wave(byId("wave"))],
]) {
  try {
    backgrounds.set(name, create());
  } catch (error) {
    console.warn(name, "background disabled:", error);
  }
}

function forEachBackground(fn) {
  for (const background of backgrounds.values()) fn(background);
}

function fmt(ms) {
  const s = Number.isFinite(ms) ? Math.max(0, Math.floor(ms / 1000)) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

const trackText = (value) => (typeof value === "string" ? value : "");
const trackMillis = (value) => (Number.isFinite(value) && value > 0 ? value : 0);

// Events carry parsed JSON from another process; a payload that is not an object means "no
// track", and fields of the wrong type read as empty so that no handler can throw on them.
function readTrack(t) {
  if (!t || typeof t !== "object") return null;
  return {
    player: trackText(t.player),
    title: trackText(t.title),
    artist: trackText(t.artist),
    playing: t.playing === true,
    positionMs: trackMillis(t.positionMs),
    durationMs: trackMillis(t.durationMs),
  };
}

function renderTrack(t) {
  track = readTrack(t);
  receivedAt = performance.now();
  if (!track) return;
  pageBody.classList.toggle("paused", !track.playing);
  forEachBackground((background) => background.setEnergy(track.playing ? 1 : 0.15));
  // The same track comes every second: rewriting unchanged text would restart layout (and wake
  // the engine, even while nobody sees the page) and lose any selection, for nothing.
  setText("title", track.title);
  setText("artist", track.artist);
  setText("player", track.player);
  setText("total", fmt(track.durationMs));
}

function setText(id, text) {
  const element = byId(id);
  if (element.textContent !== text) element.textContent = text;
}

function currentPosition() {
  if (!track) return 0;
  return track.positionMs + (track.playing ? performance.now() - receivedAt : 0);
}

function tick() {
  if (pageBody.classList.contains("idle") || occluded) return;
  if (!track || !track.durationMs) return;
  const position = Math.min(currentPosition(), track.durationMs);
  byId("fill").style.width = `${(position / track.durationMs) * 100}%`;
  byId("elapsed").textContent = fmt(position);
}

// Nobody sees the progress of a page that is not seen (its window hidden, or the desktop covered):
// its timer stops then, and the first tick after it is seen again brings it up to date.
function followVisibility() {
  if (document.hidden) {
    clearInterval(tickTimer);
    tickTimer = null;
  } else if (tickTimer === null) {
    tick();
    tickTimer = setInterval(tick, TICK_MS);
  }
}

function setAccent(rgb) {
  const [h, s, l] = rgbToHsl(...rgb);
  const accent = hslToRgb(h, Math.min(s, 0.55), Math.min(0.34, Math.max(0.26, l)));
  document.documentElement.style.setProperty("--accent", `rgb(${accent.join(", ")})`);
  return accent;
}

function limitColors(palette, count) {
  if (count >= 3) return palette;
  const [a, b] = palette.colors;
  if (count === 2) return { ...palette, colors: [a, b, a] };
  // One colour keeps its depth through a lighter and a darker shade of itself.
  const [h, s, l] = rgbToHsl(...a);
  const lighter = hslToRgb(h, s, Math.min(0.78, l + 0.14));
  const darker = hslToRgb(h, s, Math.max(0.3, l - 0.1));
  return { ...palette, colors: [a, lighter, darker] };
}

function setPalette(palette) {
  fullPalette = palette;
  const limited = limitColors(palette, colorCount);
  forEachBackground((background) => background.setPalette(limited));
}

// The dark frame, grey accent and grey palette of a track without a cover.
function showNoCover() {
  arts[frontArt].classList.remove("shown");
  const base = setAccent(NO_COVER_ACCENT);
  setPalette({ ...GREY_PALETTE, base });
}

function renderArtwork(artwork) {
  if (!artwork || typeof artwork !== "object") return;
  const url = typeof artwork.url === "string" ? artwork.url : "";
  // The same cover again (the snapshot's and an event's) changes nothing; another cover of the
  // same track (one its player published after the title) replaces the one shown.
  if (artwork.key === artKey && url === artUrl) return;
  artKey = artwork.key;
  artUrl = url;
  const front = arts[frontArt];
  const next = arts[1 - frontArt];

  if (url === "") {
    // A cover still loading would otherwise appear over the newer "no cover" state.
    next.onload = null;
    next.onerror = null;
    showNoCover();
    return;
  }

  // A newer artwork replaces the source and the handlers, so only the newest cover shows. One
  // that does not decode shows no cover: the previous track's must not stay under this one.
  next.onerror = () => {
    next.onload = null;
    next.onerror = null;
    showNoCover();
  };
  next.onload = () => {
    next.onload = null;
    next.onerror = null;
    next.classList.add("shown");
    front.classList.remove("shown");
    frontArt = 1 - frontArt;
    try {
      const base = setAccent(dominantColor(next));
      setPalette({ ...auroraPalette(next), base });
    } catch (error) {
      // An image whose pixels cannot be read keeps the previous colours.
      console.warn("cover colours unavailable:", error);
    }
  };
  next.src = artwork.url;
}

function setOccluded(hidden) {
  occluded = hidden === true;
  const background = backgrounds.get(activeBackground);
  if (!background) return;
  if (occluded) background.stop();
  else background.start();
}

function applySettings(settings) {
  if (!settings || typeof settings !== "object" || Array.isArray(settings)) return;

  pinControls = settings.showControls === true;
  if (pinControls) pageBody.classList.remove("idle");

  const motion = Object.hasOwn(MOTION, settings.motion) ? MOTION[settings.motion] : MOTION.normal;
  audioFeed.gain = motion.gain;
  forEachBackground((background) => (background.speed = motion.speed));

  const colors = Number.isFinite(settings.colors) ? settings.colors : 3;
  if (colors !== colorCount) {
    colorCount = colors;
    if (fullPalette) setPalette(fullPalette);
  }

  activeBackground = backgrounds.has(settings.background) ? settings.background : "solid";
  pageBody.setAttribute("data-background", activeBackground);
  for (const [name, background] of backgrounds) {
    if (name === activeBackground && !occluded) background.start();
    else background.stop();
  }
}

function onPointerMove() {
  if (pageBody.classList.contains("idle")) {
    pageBody.classList.remove("idle");
    tick();
  }
  clearTimeout(idleTimer);
  idleTimer = setTimeout(() => {
    if (!pinControls) pageBody.classList.add("idle");
  }, IDLE_AFTER_MS);
}

// Also turns a missing bridge or a synchronous throw into a rejected promise.
function invokeNative(command, args) {
  return Promise.resolve().then(() => bridge.core.invoke(command, args));
}

function onControl(action) {
  if (action === "playpause" && track) {
    renderTrack({ ...track, playing: !track.playing, positionMs: currentPosition() });
  }
  invokeNative("control", { action }).catch((error) => console.warn("control failed:", error));
}

document.addEventListener("mousemove", onPointerMove);
for (const button of document.querySelectorAll("button[data-action]")) {
  button.addEventListener("click", () => onControl(button.dataset.action));
}

async function init() {
  try {
    const handlers = [
      ["now-playing", renderTrack],
      ["artwork", renderArtwork],
      ["settings", applySettings],
      ["occluded", setOccluded],
      ["audio", (frame) => audioFeed.push(frame)],
    ];
    for (const [name, handler] of handlers) {
      await bridge.event.listen(name, (event) => handler(event ? event.payload : null));
    }
    const snapshot = (await invokeNative("snapshot")) || {};
    applySettings(snapshot.settings);
    if (snapshot.track != null) renderTrack(snapshot.track);
    if (snapshot.artwork != null) renderArtwork(snapshot.artwork);
    document.addEventListener("visibilitychange", followVisibility);
    followVisibility();
  } catch (error) {
    // The listeners already in place keep working; the snapshot's state is simply not applied.
    console.warn("start-up incomplete:", error);
  }
}

init();
