// Chromium harness for the page tests: Debian's chromium driven by playwright-core, the ui/
// folder served from a loopback HTTP server, and a fake nativeBridge that records every call
// and lets a test fire native events.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { chromium } = require("playwright-core");
const { UI } = require("./load-scripts.js");

const CHROMIUM = "/usr/bin/chromium";

// Software rendering keeps WebGL available on machines without a GPU and makes pixels repeatable.
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--use-angle=swiftshader",
  "--enable-unsafe-swiftshader",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// chromium.launch gives every browser a fresh temporary profile and deletes it on close.
async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: apt-get install -y chromium`);
  }
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".svg": "image/svg+xml",
};

// Serves only files inside ui/: a request path that resolves outside it gets 404.
function serveUi() {
  const root = path.resolve(UI);
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    let relative;
    try {
      relative = decodeURIComponent(url.pathname);
    } catch {
      relative = "";
    }
    if (relative === "/") relative = "/index.html";
    const file = path.resolve(root, "." + relative);
    const inside = file.startsWith(root + path.sep);
    fs.readFile(inside ? file : "", (error, body) => {
      if (error) {
        response.writeHead(404, { "content-type": "text/plain" });
        response.end("not found");
        return;
      }
      const type = CONTENT_TYPES[path.extname(file)] || "application/octet-stream";
      response.writeHead(200, { "content-type": type, "cache-control": "no-store" });
      response.end(body);
    });
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// Runs in the page before its own scripts. Kept free of outside references: Playwright sends
// its source text.
function installFakeBridge(config) {
  const invokes = [];
  const handlers = new Map();
  const answer = (cmd) => {
    if (cmd === "snapshot") {
      if (config.reject !== undefined) return Promise.reject(new Error(config.reject));
      return Promise.resolve(config.snapshot);
    }
    if (cmd === "control") return Promise.resolve(null);
    return Promise.reject(new Error(`command ${cmd} not found`));
  };
  const bridge = {
    core: {
      invoke(cmd, args) {
        invokes.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        return answer(cmd);
      },
    },
    event: {
      listen(name, handler) {
        if (!handlers.has(name)) handlers.set(name, []);
        handlers.get(name).push(handler);
        return Promise.resolve(() => {});
      },
    },
  };
  Object.defineProperty(window, "nativeBridge", { value: bridge, configurable: false });
  Object.defineProperty(window, "__fakeBridge", {
    value: {
      invokes: () => invokes.slice(),
      listening: () => [...handlers.keys()],
      // Like the real bridge, an exception in one handler does not stop the others; it
      // surfaces as an uncaught page error.
      emit(name, payload) {
        for (const handler of handlers.get(name) || []) {
          try {
            handler({ event: name, payload });
          } catch (error) {
            setTimeout(() => {
              throw error;
            });
          }
        }
        return (handlers.get(name) || []).length;
      },
    },
  });
}

function bridgeConfig(snapshot) {
  if (snapshot instanceof Error) return { reject: snapshot.message || "snapshot failed" };
  if (snapshot === "reject") return { reject: "snapshot failed" };
  return { snapshot: snapshot === undefined ? null : snapshot };
}

// options: snapshot (the answer to "snapshot"; an Error or "reject" makes it reject), viewport
// ({ width, height }), query (string or object, appended to index.html), clock (true or
// { time }: Playwright's fake clock, installed paused before the page's scripts run).
// Returns { page, url, errors, messages, invokes(), emit(name, payload), close() }; errors
// collects every uncaught page error, messages every console message as { type, text }.
async function openPage(browser, options = {}) {
  const { snapshot, viewport = { width: 1280, height: 720 }, query, clock } = options;
  const server = await serveUi();
  const base = `http://127.0.0.1:${server.address().port}/`;
  const context = await browser.newContext({ viewport });
  const close = async () => {
    await context.close().catch(() => {});
    await new Promise((resolve) => server.close(resolve));
  };
  try {
    const page = await context.newPage();
    const errors = [];
    const messages = [];
    page.on("pageerror", (error) => errors.push(error));
    page.on("console", (message) => messages.push({ type: message.type(), text: message.text() }));
    await page.addInitScript(installFakeBridge, bridgeConfig(snapshot));
    if (clock) {
      // Paused from the start: page time moves only by page.clock.runFor / fastForward, so no
      // real time leaks into timer tests.
      // The installed clock runs in real time until it is paused, so the pause lies far enough
      // ahead that a slow machine has not passed it yet (nothing runs before the page loads).
      const time = typeof clock === "object" && clock.time !== undefined ? clock.time : Date.now();
      await page.clock.install({ time });
      await page.clock.pauseAt(time + 60_000);
    }
    let search = "";
    if (typeof query === "string") search = query.replace(/^\?*/, "?");
    else if (query && typeof query === "object") search = "?" + new URLSearchParams(query);
    if (search === "?") search = "";
    await page.goto(`${base}index.html${search}`);
    return {
      page,
      url: base,
      errors,
      messages,
      invokes: () => page.evaluate(() => window.__fakeBridge.invokes()),
      emit: (name, payload) =>
        page.evaluate(([n, p]) => window.__fakeBridge.emit(n, p), [name, payload]),
      close,
    };
  } catch (error) {
    await close();
    throw error;
  }
}

module.exports = { launchBrowser, openPage, CHROMIUM_ARGS };
