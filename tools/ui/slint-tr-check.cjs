#!/usr/bin/env node
// Checks that every translatable text (@tr) of the interface has its Japanese
// and Korean entries in the module's catalogues (the context of a text is the
// component or global that holds it).
// usage: slint-tr-check.cjs UI_ROOT
"use strict";
const fs = require("fs");
const path = require("path");

function listFiles(dir, ext) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...listFiles(p, ext));
    else if (e.name.endsWith(ext)) out.push(p);
  }
  return out;
}

const unquote = (s) => JSON.parse(s.replace(/\\u\{([0-9a-fA-F]+)\}/g, (_, h) => String.fromCodePoint(parseInt(h, 16))));

// [context, text] of every @tr("...") in a file.
function translatable(file) {
  const text = fs.readFileSync(file, "utf8").replace(/\/\/[^\n]*/g, "");
  const found = [];
  const owner = /\b(?:component|global)\s+([\w-]+)/g;
  const marks = [...text.matchAll(/@tr\(\s*("(?:[^"\\]|\\.)*")(\s*=>\s*("(?:[^"\\]|\\.)*"))?/g)];
  for (const m of marks) {
    let context = null;
    owner.lastIndex = 0;
    for (const o of text.matchAll(owner)) if (o.index < m.index) context = o[1];
    // `@tr("context" => "text")` names its context explicitly.
    if (m[3]) found.push([unquote(m[1]), unquote(m[3])]);
    else found.push([context, unquote(m[1])]);
  }
  return found;
}

function catalogue(file) {
  const entries = new Set();
  if (!fs.existsSync(file)) return entries;
  const body = fs.readFileSync(file, "utf8");
  const str = (block, key) => {
    const m = new RegExp(`^${key} ((?:"(?:[^"\\\\]|\\\\.)*"\\s*)+)`, "m").exec(block);
    if (!m) return null;
    return [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => JSON.parse(`"${x[1]}"`)).join("");
  };
  for (const block of body.split(/\n\s*\n/)) {
    const id = str(block, "msgid");
    const value = str(block, "msgstr");
    if (id && value) entries.add(`${str(block, "msgctxt") || ""}\u0004${id}`);
  }
  return entries;
}

function main(uiRoot) {
  let missing = 0;
  for (const module of fs.readdirSync(uiRoot, { withFileTypes: true }).filter((e) => e.isDirectory())) {
    const dir = path.join(uiRoot, module.name);
    const texts = listFiles(dir, ".slint").flatMap(translatable);
    if (texts.length === 0) continue;
    for (const lang of ["ja", "ko"]) {
      const entries = new Set(
        listFiles(dir, `${lang}.po`).filter((f) => path.basename(path.dirname(f)) === "translations")
          .flatMap((f) => [...catalogue(f)]));
      for (const [context, text] of texts) {
        if (!entries.has(`${context}\u0004${text}`)) {
          console.error(`${module.name}: no ${lang} entry for ${JSON.stringify(text)} (context ${context})`);
          ++missing;
        }
      }
    }
  }
  if (missing) console.error(`${missing} missing entries`);
  return missing ? 1 : 0;
}

process.exitCode = main(process.argv[2]);
