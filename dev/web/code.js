// Syntax highlighting of code, with highlight.js loaded only when code with a
// known language first appears: its core, then one file per language. The
// highlighter escapes the text it is given, so its HTML holds no markup of
// the agent's.

const aliases = {
  js: "javascript", jsx: "javascript", mjs: "javascript", cjs: "javascript", ts: "typescript", tsx: "typescript",
  py: "python", rb: "ruby", rs: "rust", golang: "go", sh: "bash", shell: "bash", zsh: "bash", console: "bash",
  "c++": "cpp", cc: "cpp", cxx: "cpp", hpp: "cpp", hxx: "cpp", h: "c", yml: "yaml", md: "markdown",
  html: "xml", htm: "xml", svg: "xml", kt: "kotlin", cs: "csharp", "c#": "csharp", toml: "ini", patch: "diff",
  dockerfile: "dockerfile", make: "makefile", mk: "makefile", ps1: "powershell", jsonc: "json",
};

// The languages highlight.js ships that the page asks for by name.
const known = new Set([
  "bash", "c", "cpp", "csharp", "css", "diff", "dockerfile", "go", "ini", "java", "javascript", "json", "kotlin",
  "lua", "makefile", "markdown", "perl", "php", "plaintext", "powershell", "python", "ruby", "rust", "scss", "sql",
  "swift", "typescript", "xml", "yaml", "cmake", "haskell", "scala", "r", "elixir", "erlang", "ocaml", "nix",
  "protobuf", "graphql",
]);

const byExtension = { ...aliases, c: "c", go: "go", java: "java", json: "json", css: "css", sql: "sql", lua: "lua" };

let core = null; // Promise of the highlighter
const languages = new Map(); // name -> Promise<boolean>, true once registered
let hljs = null;
const waiting = new Set(); // callbacks to run when a language arrives

export function languageName(lang) {
  const l = String(lang ?? "").toLowerCase().trim();
  const name = aliases[l] ?? l;
  return known.has(name) ? name : null;
}

// The language of a file, from its name, or null.
export function languageOfPath(path) {
  const base = String(path ?? "").split("/").pop().toLowerCase();
  if (base === "dockerfile") return "dockerfile";
  if (base === "makefile") return "makefile";
  if (base === "cmakelists.txt") return "cmake";
  const ext = base.includes(".") ? base.split(".").pop() : "";
  return languageName(byExtension[ext] ?? ext);
}

function load(name) {
  core ??= import("/vendor/hljs.js").then((m) => {
    hljs = m.default;
    hljs.configure({ ignoreUnescapedHTML: true });
    return hljs;
  });
  if (!languages.has(name)) {
    languages.set(
      name,
      core
        .then(() => import(`/vendor/hljs/${name}.js`))
        .then((m) => {
          hljs.registerLanguage(name, m.default);
          return true;
        })
        .catch(() => false),
    );
    languages.get(name).then(() => {
      for (const cb of [...waiting]) cb();
    });
  }
  return languages.get(name);
}

// HTML of `text` highlighted as `name`, or null while the language is not
// loaded (it is being loaded; `onReady` runs once it is).
export function highlighted(text, name, onReady) {
  if (!name) return null;
  if (hljs?.getLanguage(name)) {
    try {
      return hljs.highlight(text, { language: name, ignoreIllegals: true }).value;
    } catch {
      return null;
    }
  }
  load(name);
  if (onReady) {
    const cb = () => {
      if (!hljs?.getLanguage(name)) return;
      waiting.delete(cb);
      onReady();
    };
    waiting.add(cb);
  }
  return null;
}

// Highlights the code element `code` in place as `name`, now when the
// language is there, else once it has loaded (if `code` is still shown).
export function highlightElement(code, name) {
  const apply = () => {
    if (!code.isConnected) return;
    const html = highlighted(code.textContent, name);
    if (html === null) return;
    code.innerHTML = html;
    code.classList.add("hljs");
    code.dataset.highlighted = "yes";
  };
  const html = highlighted(code.textContent, name, apply);
  if (html !== null) {
    code.innerHTML = html;
    code.classList.add("hljs");
    code.dataset.highlighted = "yes";
  } else {
    code.dataset.highlighted = "pending";
  }
}
