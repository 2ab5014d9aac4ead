// Loads the page's classic scripts into one vm context, in the order the page loads them, with
// only the few browser globals a test hands in. Top-level const, let and class declarations of
// classic scripts live in the shared global scope but are not properties of the global object,
// so read them with evaluate().
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const UI = path.join(__dirname, "..", "..", "..", "ui");

function loadScripts(files, globals = {}) {
  const context = vm.createContext({ console, Math, JSON, Float32Array, Uint8Array, ...globals });
  for (const file of files) {
    const source = fs.readFileSync(path.join(UI, file), "utf8");
    vm.runInContext(source, context, { filename: file });
  }
  return context;
}

function evaluate(context, expression) {
  return vm.runInContext(expression, context);
}

module.exports = { UI, loadScripts, evaluate };
