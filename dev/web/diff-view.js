// A proposed file change as a table: one row per line, its line numbers in
// cells of that row (so they scroll with it), old and new side by side on a
// wide screen and one column on a narrow one, highlighted by the file's
// language, folding per file. The diff library is loaded on first use. All
// text is set as text; only the highlighter's escaped HTML is parsed.

import { highlighted, languageOfPath } from "/app/code.js";
import { el } from "/app/dom.js";

const wide = matchMedia("(min-width: 1000px)");
const shown = new Set(); // views to lay out again when the screen changes
wide.addEventListener("change", () => {
  for (const v of [...shown]) {
    if (v.box.isConnected) v.draw();
    else shown.delete(v);
  }
});

const maxRows = 1500;
let library = null;

function loadLibrary() {
  library ??= new Promise((resolve, reject) => {
    if (globalThis.Diff) return resolve(globalThis.Diff);
    const s = document.createElement("script");
    s.src = "/vendor/diff.js";
    s.onload = () => resolve(globalThis.Diff);
    s.onerror = () => {
      library = null;
      reject(new Error("the diff library did not load"));
    };
    document.head.append(s);
  });
  return library;
}

// The hunks of a change as rows: { kind: "hunk"|"ctx"|"del"|"add", old, new, text }.
export function diffRows(Diff, d) {
  const patch = Diff.structuredPatch(d.path, d.path, d.old_text ?? "", d.new_text ?? "", "", "", { context: 3 });
  const rows = [];
  for (const h of patch.hunks) {
    rows.push({ kind: "hunk", text: `@@ -${h.oldStart},${h.oldLines} +${h.newStart},${h.newLines} @@` });
    let o = h.oldStart;
    let n = h.newStart;
    for (const line of h.lines) {
      const sign = line[0];
      const text = line.slice(1);
      if (sign === " ") rows.push({ kind: "ctx", old: o++, new: n++, text });
      else if (sign === "-") rows.push({ kind: "del", old: o++, text });
      else if (sign === "+") rows.push({ kind: "add", new: n++, text });
    }
  }
  return rows;
}

// Side-by-side pairs of rows: a run of removed lines faces the added lines
// that follow it.
function pairRows(rows) {
  const pairs = [];
  for (let i = 0; i < rows.length; ) {
    const r = rows[i];
    if (r.kind !== "del" && r.kind !== "add") {
      pairs.push(r.kind === "hunk" ? { hunk: r } : { left: r, right: r });
      i++;
      continue;
    }
    const dels = [];
    const adds = [];
    while (i < rows.length && rows[i].kind === "del") dels.push(rows[i++]);
    while (i < rows.length && rows[i].kind === "add") adds.push(rows[i++]);
    for (let k = 0; k < Math.max(dels.length, adds.length); k++) pairs.push({ left: dels[k] ?? null, right: adds[k] ?? null });
  }
  return pairs;
}

class DiffView {
  // `onDrawn()` after each drawing: the view's height changed.
  constructor(change, onDrawn) {
    const text = (v) => (typeof v === "string" ? v : "");
    const d = { path: text(change.path), old_text: text(change.old_text), new_text: text(change.new_text) };
    this.onDrawn = onDrawn;
    this.d = d;
    this.rows = null;
    this.language = languageOfPath(d.path);
    this.box = el("details", "diff-file");
    this.box.open = true;
    const summary = el("summary", "diff-head");
    this.stat = el("span", "diff-stat", "");
    summary.append(el("span", "diff-path", d.path || "(no path)"), this.stat);
    if (!d.old_text) summary.append(el("span", "diff-new", "new file"));
    this.body = el("div", "diff-body");
    this.body.tabIndex = 0; // it may scroll sideways
    this.body.setAttribute("aria-label", `Changes to ${d.path}`);
    this.body.append(el("div", "muted diff-loading", "loading the diff…"));
    this.box.append(summary, this.body);
    loadLibrary().then(
      (Diff) => {
        this.rows = diffRows(Diff, d);
        const adds = this.rows.filter((r) => r.kind === "add").length;
        const dels = this.rows.filter((r) => r.kind === "del").length;
        this.stat.textContent = `+${adds} −${dels}`;
        this.draw();
        shown.add(this);
      },
      () => this.body.replaceChildren(el("pre", "diff-plain", `--- old\n${d.old_text ?? ""}\n+++ new\n${d.new_text ?? ""}`)),
    );
  }

  code(cell, row) {
    if (!row) return;
    const html = highlighted(row.text, this.language);
    if (html === null) cell.textContent = row.text;
    else cell.innerHTML = html;
  }

  draw() {
    if (!this.rows) return;
    // Drawn plain until the file's language has loaded, then again.
    if (this.language && !this.awaitingLanguage && highlighted("", this.language) === null) {
      this.awaitingLanguage = true;
      highlighted("", this.language, () => this.draw());
    }
    // A new file has no old side to show beside the new one.
    const split = wide.matches && Boolean(this.d.old_text);
    const table = el("table", `diff-table ${split ? "split" : "unified"}`);
    if (split) {
      // Fixed columns: the numbers narrow, the two sides halves of the rest.
      const cols = el("colgroup");
      for (const cls of ["ln-col", "code-col", "ln-col", "code-col"]) cols.append(el("col", cls));
      table.append(cols);
    }
    const body = el("tbody");
    table.append(body);
    const units = split ? pairRows(this.rows) : this.rows;
    const cut = units.length > maxRows ? units.length - maxRows : 0;
    for (const u of cut ? units.slice(0, maxRows) : units) body.append(split ? this.splitRow(u) : this.unifiedRow(u));
    if (cut) {
      const tr = el("tr", "diff-cut");
      const td = el("td", "", `… ${cut} more lines not shown`);
      td.colSpan = split ? 4 : 3;
      tr.append(td);
      body.append(tr);
    }
    this.body.replaceChildren(table);
    this.onDrawn?.();
  }

  unifiedRow(r) {
    const tr = el("tr", `diff-${r.kind}`);
    if (r.kind === "hunk") {
      const td = el("td", "diff-hunk", r.text);
      td.colSpan = 3;
      tr.append(td);
      return tr;
    }
    tr.append(el("td", "ln", r.old === undefined ? "" : String(r.old)), el("td", "ln", r.new === undefined ? "" : String(r.new)));
    const code = el("td", "code");
    code.dataset.sign = r.kind === "add" ? "+" : r.kind === "del" ? "-" : " ";
    this.code(code, r);
    tr.append(code);
    return tr;
  }

  splitRow(p) {
    const tr = el("tr");
    if (p.hunk) {
      const td = el("td", "diff-hunk", p.hunk.text);
      td.colSpan = 4;
      tr.className = "diff-hunk";
      tr.append(td);
      return tr;
    }
    const side = (row, which) => {
      const kind = row ? row.kind : "empty";
      const n = row ? row[which] : undefined;
      const ln = el("td", `ln diff-${kind}`, n === undefined ? "" : String(n));
      const code = el("td", `code diff-${kind}`);
      if (row) code.dataset.sign = kind === "add" ? "+" : kind === "del" ? "-" : " ";
      this.code(code, row);
      return [ln, code];
    };
    tr.append(...side(p.left, "old"), ...side(p.right, "new"));
    return tr;
  }
}

// The element showing the change `d` ({ path, old_text, new_text });
// `onDrawn()` runs once it is drawn (the diff library loads on first use).
export function renderDiff(d, onDrawn) {
  return new DiffView(d, onDrawn).box;
}
