#!/usr/bin/env node
// Generates the typed C++ accessors of one interface module from its .slint
// files: a class per root window (set_x/get_x/on_x/invoke_x, global<G>()),
// a class per exported global, the exported structs (with ==) and enums.
//
// usage: slint-gen.cjs --ui-root DIR --module NAME [--namespace NS] --out FILE
//
// Names and coarse kinds come from the compiler's introspection. Exact types
// come from the real compiler too: a probe component reads each member into a
// property of a type nothing converts to, and the compiler's message names the
// member's type. Callback and function signatures are read from the source.
// Anything unexpected stops the build with a message.
"use strict";
const fs = require("fs");
const path = require("path");
const { root, loadSlint, newCompiler, formatDiagnostic } = require("./slint-common.cjs");

function fail(message) {
  console.error(`slint-gen: ${message}`);
  process.exit(1);
}

const snake = (name) => name.replace(/-/g, "_");
const pascal = (name) => snake(name).split("_").map((s) => s.charAt(0).toUpperCase() + s.slice(1)).join("");

function listSlint(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...listSlint(p));
    else if (e.name.endsWith(".slint")) out.push(p);
  }
  return out.sort();
}

function stripComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, " ").replace(/\/\/[^\n]*/g, " ");
}

// The body of `component NAME` or `global NAME` (between its outer braces).
function findBlock(text, kind, name) {
  const re = new RegExp(`\\b${kind}\\s+${name.replace(/[-]/g, "[-_]")}\\b[^{]*\\{`, "g");
  const m = re.exec(text);
  if (!m) return null;
  let depth = 1;
  let i = m.index + m[0].length;
  const start = i;
  for (; i < text.length && depth > 0; ++i) {
    if (text[i] === "{") ++depth;
    else if (text[i] === "}") --depth;
  }
  const header = m[0];
  const inherits = /inherits\s+([\w-]+)/.exec(header);
  return { body: text.slice(start, i - 1), inherits: inherits ? inherits[1] : null };
}

// The body's own top-level text (nested element blocks removed).
function topLevel(body) {
  let depth = 0;
  let out = "";
  for (const c of body) {
    if (c === "{") ++depth;
    if (depth === 0) out += c;
    if (c === "}") --depth;
  }
  return out;
}

function splitTop(list) {
  const parts = [];
  let depth = 0;
  let cur = "";
  for (const c of list) {
    if ("[{(".includes(c)) ++depth;
    if ("]})".includes(c)) --depth;
    if (c === "," && depth === 0) {
      parts.push(cur);
      cur = "";
    } else cur += c;
  }
  if (cur.trim()) parts.push(cur);
  return parts.map((s) => s.trim()).filter((s) => s);
}

const argType = (a) => {
  const m = /^[\w-]+\s*:\s*([\s\S]+)$/.exec(a);
  return (m ? m[1] : a).trim();
};

class Sources {
  constructor(files) {
    this.texts = files.map((f) => stripComments(fs.readFileSync(f, "utf8")));
  }
  block(kind, name) {
    for (const t of this.texts) {
      const b = findBlock(t, kind, name);
      if (b) return b;
    }
    return null;
  }
  // Signature of a callback or function of a component (following inherits) or global.
  signature(kind, owner, member) {
    const b = this.block(kind, owner);
    if (!b) return null;
    const top = topLevel(b.body);
    const name = member.replace(/[-_]/g, "[-_]");
    const cb = new RegExp(`callback\\s+${name}\\s*(\\(([^)]*)\\))?\\s*(->\\s*([^;]+))?;`).exec(top);
    if (cb) return { args: splitTop(cb[2] || "").map(argType), ret: cb[4] ? cb[4].trim() : "void" };
    const fn = new RegExp(`function\\s+${name}\\s*\\(([^)]*)\\)\\s*(->\\s*([^{]+))?\\{`).exec(b.body);
    if (fn) return { args: splitTop(fn[1]).map(argType), ret: fn[3] ? fn[3].trim() : "void" };
    if (b.inherits && kind === "component") return this.signature(kind, b.inherits, member);
    return null;
  }
  // Field names of a struct in declaration order, or null.
  structFields(name) {
    const b = this.block("struct", name);
    if (!b) return null;
    return splitTop(b.body).map((f) => snake(f.split(":")[0].trim()));
  }
  // "in", "out" or "in-out" of a property (following inherits); in-out when not declared here.
  direction(kind, owner, member) {
    const b = this.block(kind, owner);
    if (!b) return "in-out";
    const name = member.replace(/[-_]/g, "[-_]");
    const m = new RegExp(`\\b(in-out|in|out|private)?\\s*property\\s*(<[^;]*?>)?\\s*${name}\\s*[:;<]`).exec(topLevel(b.body));
    if (m) return m[1] || "private";
    if (b.inherits && kind === "component") return this.direction(kind, b.inherits, member);
    return "in-out";
  }
}

function main(argv) {
  const opt = {};
  for (let i = 0; i < argv.length; i += 2) opt[argv[i].replace(/^--/, "")] = argv[i + 1];
  if (!opt["ui-root"] || !opt.module || !opt.out) fail("usage: --ui-root DIR --module NAME [--namespace NS] --out FILE");
  const uiRoot = path.resolve(opt["ui-root"]);
  const moduleDir = path.join(uiRoot, opt.module);
  const ns = opt.namespace || "";
  const slint = loadSlint();
  const files = fs.existsSync(moduleDir) ? listSlint(moduleDir) : [];
  // Signatures are looked up in the module first, then anywhere under the
  // given root and the program's ui/ (test windows import from there).
  const others = [...new Set([...listSlint(uiRoot), ...listSlint(path.join(root, "ui"))])];
  const sources = new Sources([...files, ...others.filter((f) => !files.includes(f))]);

  const windows = [];
  const globals = new Map();
  const structs = new Map();
  const enums = new Map();
  for (const file of files) {
    const text = stripComments(fs.readFileSync(file, "utf8"));
    if (!/export\s+component\s+[\w-]+\s+inherits\s+Window\b/.test(text)) continue;
    const compiler = newCompiler(slint);
    const defs = compiler.buildFromPath(file);
    const errors = compiler.diagnostics.filter((d) => d.level === 0);
    if (errors.length) fail(errors.map(formatDiagnostic).join("\n"));
    // Introspection spells variants in snake_case; the binding takes and gives the markup's kebab-case.
    for (const [name, values] of Object.entries(compiler.enums))
      enums.set(name, Object.keys(values).map((k) => [k, k.replace(/_/g, "-")]));
    // Only the structs this file exports (the compiler lists every struct it
    // met), with their fields in declaration order where the source shows it.
    const exported = new Set();
    for (const m of text.matchAll(/export\s+struct\s+([\w-]+)/g)) exported.add(m[1]);
    for (const m of text.matchAll(/export\s*\{([^}]*)\}/g))
      for (const n of m[1].split(",")) exported.add(n.trim().split(/\s+as\s+/).pop());
    const fileStructs = Object.entries(compiler.structs).filter(([n]) => exported.has(n)).map(([n, v]) => {
      const declared = sources.structFields(n);
      const keys = Object.keys(v);
      const same = declared && declared.length === keys.length && keys.every((k) => declared.includes(k));
      return [n, same ? declared : keys];
    });
    const rel = path.relative(uiRoot, file).split(path.sep).join("/");
    const probes = [];
    const probe = (expr, sink) => probes.push({ expr, sink });
    for (const [name, def] of Object.entries(defs)) {
      if (!def.isWindow) continue;
      const w = { name, file: rel, props: [], callbacks: [], functions: [], globals: def.globals.slice() };
      for (const p of def.properties) {
        const prop = { name: p.name, dir: sources.direction("component", name, p.name) };
        w.props.push(prop);
        probe(`w-${windows.length}.${p.name}`, (t) => (prop.type = t));
      }
      for (const kind of ["callbacks", "functions"]) {
        for (const c of def[kind]) {
          const sig = sources.signature("component", name, c);
          if (!sig) fail(`${rel}: cannot find the signature of ${kind.slice(0, -1)} ${name}.${c}`);
          w[kind].push({ name: c, ...sig });
        }
      }
      for (const g of def.globals) {
        if (globals.has(g)) continue;
        const gl = { name: g, props: [], callbacks: [], functions: [] };
        globals.set(g, gl);
        for (const p of def.globalProperties(g)) {
          const prop = { name: p.name, dir: sources.direction("global", g, p.name) };
          gl.props.push(prop);
          probe(`${g}.${p.name}`, (t) => (prop.type = t));
        }
        for (const kind of ["callbacks", "functions"]) {
          for (const c of def[kind === "callbacks" ? "globalCallbacks" : "globalFunctions"](g)) {
            const sig = sources.signature("global", g, c);
            if (!sig) fail(`${rel}: cannot find the signature of ${g}.${c}`);
            gl[kind].push({ name: c, ...sig });
          }
        }
      }
      w.index = windows.length;
      windows.push(w);
    }
    for (const [s, fields] of fileStructs) {
      if (structs.has(s)) continue;
      const st = { name: s, fields: fields.map((f) => ({ name: f })) };
      structs.set(s, st);
      st.fields.forEach((f, k) => probe(`zzs-${s}.${f.name}`, (t) => (f.type = t)));
    }
    runProbes(slint, uiRoot, file, windows.filter((w) => w.file === rel), [...globals.keys()], fileStructs.map(([s]) => s), probes);
  }
  const header = emit({ ns, windows, globals, structs, enums, module: opt.module });
  fs.mkdirSync(path.dirname(opt.out), { recursive: true });
  if (!fs.existsSync(opt.out) || fs.readFileSync(opt.out, "utf8") !== header) fs.writeFileSync(opt.out, header);
}

function runProbes(slint, uiRoot, file, wins, globalNames, structNames, probes) {
  if (probes.length === 0) return;
  const names = [...new Set([...wins.map((w) => w.name), ...globalNames, ...structNames])];
  let src = `import { ${names.join(", ")} } from "${file}";\nexport component ZzProbe inherits Window {\n`;
  for (const w of wins) src += `  w-${w.index} := ${w.name} {}\n`;
  for (const s of structNames) src += `  property <${s}> zzs-${s};\n`;
  const firstLine = src.split("\n").length;
  probes.forEach((p, k) => (src += `  out property <{zz-probe: int}> zzp-${k}: ${p.expr};\n`));
  src += "}\n";
  const compiler = newCompiler(slint);
  compiler.buildFromSource(src, path.join(path.dirname(file), "zz-probe.slint"));
  const seen = new Set();
  for (const d of compiler.diagnostics) {
    if (d.level !== 0) continue;
    const k = d.lineNumber - firstLine;
    const m = /^Cannot convert (.+) to \{ zz-probe: int,\}$/.exec(d.message);
    if (k < 0 || k >= probes.length || !m) fail(`unexpected probe message for ${file}: line ${d.lineNumber}: ${d.message}`);
    probes[k].sink(m[1]);
    seen.add(k);
  }
  if (seen.size !== probes.length) fail(`${file}: the compiler named the type of ${seen.size} of ${probes.length} members`);
}

function cppType(t, ctx) {
  t = t.trim();
  const scalar = {
    int: "int", float: "float", string: "tolm::ui::SharedString", bool: "bool", color: "tolm::ui::Color",
    brush: "tolm::ui::Color", image: "tolm::ui::Image", length: "float", "physical-length": "float",
    "relative-font-size": "float", angle: "float", percent: "float", duration: "std::int64_t",
  };
  if (scalar[t]) return scalar[t];
  const list = /^\[(.+)\]$/.exec(t);
  if (list) return `std::shared_ptr<tolm::ui::Model<${cppType(list[1], ctx)}>>`;
  if (ctx.enums.has(t)) return ctx.q(pascal(t));
  if (ctx.structs.has(t)) return ctx.q(pascal(t));
  fail(`no C++ type for the interface type '${t}'`);
}

function emit({ ns, windows, globals, structs, enums, module }) {
  const q = (n) => (ns ? `${ns}::${n}` : `::${n}`);
  const ctx = { enums, structs, q };
  const L = [];
  L.push(`// Generated from ui/${module} by tools/ui/slint-gen.cjs. Do not edit.`);
  L.push("#pragma once", "", "#include <cstdint>", "#include <memory>", "", '#include "app/ui/runtime/runtime.h"', "");
  const open = () => ns && L.push(`namespace ${ns} {`, "");
  const close = () => ns && L.push(`}  // namespace ${ns}`, "");
  open();
  for (const [name, values] of enums) {
    L.push(`enum class ${pascal(name)} { ${values.map(([k]) => snake(k)).join(", ")} };`, "");
  }
  // Structs in dependency order.
  const order = [];
  const visit = (s, stack = []) => {
    if (order.includes(s) || stack.includes(s)) return;
    for (const f of structs.get(s).fields) {
      const inner = /^\[?([\w-]+)\]?$/.exec(f.type || "");
      if (inner && structs.has(inner[1])) visit(inner[1], [...stack, s]);
    }
    order.push(s);
  };
  for (const s of structs.keys()) visit(s);
  for (const s of order) {
    L.push(`struct ${pascal(s)} {`);
    for (const f of structs.get(s).fields) L.push(`    ${cppType(f.type, ctx)} ${snake(f.name)}{};`);
    L.push(`    friend bool operator==(const ${pascal(s)}&, const ${pascal(s)}&) = default;`, "};", "");
  }
  close();
  L.push("namespace tolm::ui {", "");
  for (const [name, values] of enums) {
    const T = q(pascal(name));
    L.push(`template <>`, `struct ValueTraits<${T}> {`);
    L.push(`    static Value to_value(${T} v) {`, `        switch (v) {`);
    for (const [k, v] of values) L.push(`        case ${T}::${snake(k)}: return Value(EnumValue{"${v}"});`);
    L.push(`        }`, `        return Value(EnumValue{"${values[0][1]}"});`, `    }`);
    L.push(`    static ${T} from_value(const Value& v) {`, `        const auto name = detail::enum_name(v);`);
    for (const [k, v] of values) {
      const alt = [...new Set([k, k.replace(/_/g, "-")])].filter((n) => n !== v).map((n) => ` || name == "${n}"`).join("");
      L.push(`        if (name == "${v}"${alt}) return ${T}::${snake(k)};`);
    }
    L.push(`        return ${T}::${snake(values[0][0])};`, `    }`, `};`, "");
  }
  for (const s of order) {
    const T = q(pascal(s));
    const fields = structs.get(s).fields;
    L.push(`template <>`, `struct ValueTraits<${T}> {`);
    L.push(`    static Value to_value(const ${T}& v) {`);
    L.push(`        return Value(StructFields{${fields.map((f) => `{"${snake(f.name)}", tolm::ui::to_value(v.${snake(f.name)})}`).join(", ")}});`);
    L.push(`    }`, `    static ${T} from_value(const Value& v) {`, `        ${T} out;`);
    for (const f of fields) L.push(`        detail::read_field(v, "${snake(f.name)}", out.${snake(f.name)});`);
    L.push(`        return out;`, `    }`, `};`, "");
  }
  L.push("}  // namespace tolm::ui", "");
  open();
  const members = (m, get, set, on, call) => {
    for (const p of m.props) {
      const T = cppType(p.type, ctx);
      L.push(`    ${T} get_${snake(p.name)}() const { return tolm::ui::from_value<${T}>(${get}("${p.name}")); }`);
      if (p.dir === "out") continue;
      L.push(`    void set_${snake(p.name)}(const ${T}& value) const { ${set}("${p.name}", tolm::ui::to_value(value)); }`);
    }
    const sig = (c) => {
      const R = c.ret === "void" ? "void" : cppType(c.ret, ctx);
      const A = c.args.map((a) => cppType(a, ctx));
      return { R, A };
    };
    for (const c of m.callbacks) {
      const { R, A } = sig(c);
      L.push(`    template <class F>`, `    void on_${snake(c.name)}(F&& handler) const {`);
      L.push(`        ${on}("${c.name}", tolm::ui::make_callback<${[R, ...A].join(", ")}>("${c.name}", std::forward<F>(handler)));`, `    }`);
    }
    for (const c of [...m.callbacks, ...m.functions]) {
      const { R, A } = sig(c);
      const params = A.map((t, k) => `const ${t}& a${k}`).join(", ");
      const args = A.map((t, k) => `tolm::ui::to_value(a${k})`).join(", ");
      L.push(`    ${R} invoke_${snake(c.name)}(${params}) const {`);
      L.push(`        return tolm::ui::result_as<${R}>(${call}("${c.name}", {${args}}));`, `    }`);
    }
  };
  for (const g of globals.values()) {
    L.push(`class ${pascal(g.name)} : public tolm::ui::GlobalBase {`, "public:");
    L.push(`    explicit ${pascal(g.name)}(std::shared_ptr<tolm::ui::ComponentInstance> instance)`);
    L.push(`        : GlobalBase(std::move(instance), "${g.name}") {}`);
    members(g, "get", "set", "on", "call");
    L.push("};", "");
  }
  for (const w of windows) {
    const W = pascal(w.name);
    L.push(`class ${W} : public tolm::ui::ComponentBase {`, "public:");
    L.push(`    static constexpr const char* file = "${w.file}";`);
    L.push(`    explicit ${W}(std::shared_ptr<tolm::ui::ComponentInstance> instance) : ComponentBase(std::move(instance)) {}`);
    L.push(`    static tolm::ui::ComponentHandle<${W}> create() {`);
    L.push(`        return tolm::ui::ComponentHandle<${W}>(`);
    L.push(`            std::make_shared<${W}>(tolm::ui::create_component_instance(file, "${w.name}")));`, `    }`);
    L.push(`    template <class G>`, `    G global() const;`);
    members(w, "instance().get_property", "instance().set_property", "instance().set_callback", "instance().invoke");
    L.push("};", "");
    for (const g of w.globals) {
      L.push(`template <>`, `inline ${pascal(g)} ${W}::global<${pascal(g)}>() const { return ${pascal(g)}(instance_ptr()); }`);
    }
    L.push("");
  }
  close();
  return L.join("\n");
}

main(process.argv.slice(2));
