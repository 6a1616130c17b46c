#!/usr/bin/env node
// Compile-checks .slint files without a display.
// usage: slint-check.cjs [--stamp FILE] FILE...
// Prints every diagnostic as file:line:col and exits 1 when any is an error.
"use strict";
const fs = require("fs");
const path = require("path");
const { loadSlint, newCompiler, formatDiagnostic } = require("./slint-common.cjs");

// Files of components and globals that hold no window are checked all the
// same; only the compiler's remarks that they hold no window are dropped.
function isLibraryFileNotice(d) {
  return (
    d.message === "No component found" ||
    /^Exported component '.*' doesn't inherit Window/.test(d.message) ||
    /^No component is exported/.test(d.message)
  );
}

function main(argv) {
  let stamp = null;
  const files = [];
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === "--stamp") stamp = argv[++i];
    else files.push(argv[i]);
  }
  if (files.length === 0) {
    console.error("slint-check: no files given");
    return 64;
  }
  const slint = loadSlint();
  let errors = 0;
  const seen = new Set();
  for (const file of files) {
    const compiler = newCompiler(slint);
    compiler.buildFromPath(file);
    for (const d of compiler.diagnostics) {
      if (isLibraryFileNotice(d)) continue;
      const line = formatDiagnostic({ ...d, fileName: path.resolve(d.fileName || file) });
      if (seen.has(line)) continue; // an imported file's fault shows once
      seen.add(line);
      console.error(line);
      if (d.level === 0) ++errors;
    }
  }
  if (errors > 0) {
    console.error(`slint-check: ${errors} error(s)`);
    return 1;
  }
  if (stamp) fs.writeFileSync(stamp, files.join("\n") + "\n");
  return 0;
}

process.exitCode = main(process.argv.slice(2));
