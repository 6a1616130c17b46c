// Shared set-up of the Slint compiler for the build tools and the host:
// one place that knows the style and where the material library lives.
"use strict";
const path = require("path");

const root = path.resolve(__dirname, "..", "..");

function loadSlint() {
  // The program's own node_modules first, so a build never picks up another copy.
  return require(require.resolve("slint-ui", { paths: [root] }));
}

function newCompiler(slint) {
  const compiler = new slint.private_api.ComponentCompiler();
  compiler.style = process.env.SLINT_STYLE || "material";
  // The material library always comes from the program's own ui/ folder, so
  // test windows outside it can use it too.
  compiler.libraryPaths = { material: path.join(root, "ui", "material", "material.slint") };
  return compiler;
}

// "file:line:col: error: message", the form editors and CI logs understand.
function formatDiagnostic(d) {
  const level = d.level === 0 ? "error" : d.level === 1 ? "warning" : "note";
  return `${d.fileName || "<unknown>"}:${d.lineNumber}:${d.columnNumber}: ${level}: ${d.message}`;
}

module.exports = { root, loadSlint, newCompiler, formatDiagnostic };
