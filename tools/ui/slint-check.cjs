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

// Some faults (layout constraints, for example) show only where a component
// is used: place every exported component once in a throw-away window.
function instantiateAll(slint, file) {
  const text = fs.readFileSync(file, "utf8").replace(/\/\*[\s\S]*?\*\//g, " ").replace(/\/\/[^\n]*/g, " ");
  const names = [];
  for (const m of text.matchAll(/export\s+component\s+([\w-]+)\s*(inherits\s+([\w-]+))?/g))
    if (m[3] !== "Window" && m[3] !== "Dialog" && m[3] !== "PopupWindow") names.push(m[1]);
  if (names.length === 0) return [];
  const source =
    `import { ${names.join(", ")} } from "${path.resolve(file)}";\n` +
    `export component ZzCheckEach inherits Window {\n${names.map((n) => `    ${n} {}\n`).join("")}}\n`;
  const compiler = newCompiler(slint);
  compiler.buildFromSource(source, path.join(path.dirname(path.resolve(file)), "zz-check-each.slint"));
  // Faults of the wrapper itself (none expected) would point at a file that does not exist.
  return compiler.diagnostics.filter((d) => !String(d.fileName).endsWith("zz-check-each.slint"));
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
    const diagnostics = [...compiler.diagnostics, ...instantiateAll(slint, file)];
    for (const d of diagnostics) {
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
