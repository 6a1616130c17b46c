#!/usr/bin/env node
// Host of the windowed roles: loads the interface addon, hands it the Slint
// binding, and runs the addon's entry with the program's arguments.
// usage: host.cjs --addon FILE.node [--ui-root DIR]... [--locale-dir DIR] [--] ARGS...
// Window files are looked up in each --ui-root in turn (default: the program's ui/).
"use strict";
const fs = require("fs");
const path = require("path");
const { root, loadSlint, newCompiler, formatDiagnostic } = require("./slint-common.cjs");

function parse(argv) {
  const opt = { addon: null, uiRoots: [], localeDir: null, args: [] };
  let i = 0;
  for (; i < argv.length; ++i) {
    if (argv[i] === "--addon") opt.addon = argv[++i];
    else if (argv[i] === "--ui-root") opt.uiRoots.push(argv[++i]);
    else if (argv[i] === "--locale-dir") opt.localeDir = argv[++i];
    else if (argv[i] === "--") { ++i; break; }
    else break;
  }
  opt.args = argv.slice(i);
  if (opt.uiRoots.length === 0) opt.uiRoots.push(path.join(root, "ui"));
  return opt;
}

// Translations are gettext catalogues; gettext ignores the language choice
// under the plain C locale, so messages use its UTF-8 twin then.
function prepareMessagesLocale() {
  const effective = process.env.LC_ALL || process.env.LC_MESSAGES || process.env.LANG || "C";
  if (effective === "C" || effective === "POSIX") {
    if (process.env.LC_ALL) process.env.LC_ALL = "C.UTF-8";
    else process.env.LC_MESSAGES = "C.UTF-8";
  }
}

function main() {
  const opt = parse(process.argv.slice(2));
  if (!opt.addon) {
    console.error("host: --addon is required");
    return 64;
  }
  const slint = loadSlint();
  // The binding's own processEvents turns Slint's loop once.
  const binding = require(require.resolve("slint-ui/binding.cjs", { paths: [root] }));
  const addon = require(path.resolve(opt.addon));
  const definitions = new Map();

  // Compiles a window file when it is first shown; later windows reuse it.
  function load(file, component) {
    const candidates = opt.uiRoots.map((r) => path.resolve(r, file));
    const full = candidates.find((f) => fs.existsSync(f)) || candidates[0];
    let defs = definitions.get(full);
    if (!defs) {
      const compiler = newCompiler(slint);
      defs = compiler.buildFromPath(full);
      const errors = compiler.diagnostics.filter((d) => d.level === 0);
      if (errors.length) throw new Error(errors.map(formatDiagnostic).join("\n"));
      definitions.set(full, defs);
    }
    const def = defs[component];
    if (!def) throw new Error(`${file} has no component ${component}`);
    return def.create();
  }

  class NativeModel extends slint.Model {
    constructor(handle) { super(); this.handle = handle; }
    rowCount() { return addon.modelRowCount(this.handle); }
    rowData(row) { return addon.modelRowData(this.handle, row); }
    setRowData(row, value) { addon.modelSetRowData(this.handle, row, value); }
  }

  prepareMessagesLocale();
  const knownLanguages = ["en", "ja", "ko"];
  // Selects one catalogue for the whole process; every translated text of
  // every window is evaluated again.
  function selectLanguage(language) {
    if (!opt.localeDir || !knownLanguages.includes(language)) return false;
    process.env.LANGUAGE = language;
    slint.initTranslations("pellaro-ui", opt.localeDir);
    return true;
  }

  addon.init({
    load,
    makeModel: (handle) => new NativeModel(handle),
    processEvents: () => binding.processEvents(),
    selectLanguage,
  });
  let code;
  try {
    code = addon.main(opt.args);
  } finally {
    addon.shutdown();
  }
  return code;
}

process.exit(main());
