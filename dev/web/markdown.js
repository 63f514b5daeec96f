// The agent's Markdown as page content: marked renders it, DOMPurify removes
// anything that could run or restyle the page, links open in a new tab, task
// lists become marks, and code blocks get a language label, a copy button
// and highlighting (code.js).

import { marked } from "/vendor/marked.js";
import DOMPurify from "/vendor/purify.js";
import { highlightElement, languageName } from "/app/code.js";
import { el } from "/app/dom.js";

const purifyOptions = {
  FORBID_TAGS: ["style", "form", "button", "textarea", "select", "option"],
  FORBID_ATTR: ["style"],
  RETURN_DOM_FRAGMENT: true,
};

DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.tagName === "A" && node.hasAttribute("href")) {
    node.setAttribute("target", "_blank");
    node.setAttribute("rel", "noopener noreferrer");
  }
});

// Sanitised nodes of the Markdown `text`.
export function markdownFragment(text) {
  return DOMPurify.sanitize(marked.parse(text ?? "", { async: false }), purifyOptions);
}

// A task list's box as a mark a screen reader names: a form control without
// a label is neither usable nor accessible here.
function taskMarks(root) {
  for (const input of root.querySelectorAll("input")) {
    if (input.type !== "checkbox") {
      input.remove();
      continue;
    }
    const mark = el("span", "task-mark", input.checked ? "☑" : "☐");
    mark.setAttribute("role", "img");
    mark.setAttribute("aria-label", input.checked ? "done" : "to do");
    input.closest("li")?.classList.add("task");
    input.replaceWith(mark);
  }
}

async function copyText(button, text) {
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = "Copied";
  } catch {
    button.textContent = "Copy failed";
  }
  setTimeout(() => {
    button.textContent = "Copy";
  }, 1500);
}

// A code block with a bar holding its language and a copy button.
function decorateCode(pre) {
  const code = pre.querySelector("code");
  if (!code) return;
  const lang = /(?:^|\s)language-(\S+)/.exec(code.className)?.[1] ?? "";
  const box = el("div", "code-block");
  const bar = el("div", "code-bar");
  bar.append(el("span", "code-lang", lang || "text"));
  const copy = el("button", "copy", "Copy");
  copy.type = "button";
  copy.setAttribute("aria-label", `Copy the ${lang || "text"} code`);
  copy.addEventListener("click", () => copyText(copy, code.textContent));
  bar.append(copy);
  pre.replaceWith(box);
  pre.tabIndex = 0; // it scrolls sideways: reachable with the keyboard
  box.append(bar, pre);
  const name = languageName(lang);
  if (name) highlightElement(code, name);
}

// Shows the Markdown `text` as the content of `target`.
export function renderMarkdown(target, text) {
  const frag = markdownFragment(text);
  taskMarks(frag);
  for (const pre of frag.querySelectorAll("pre")) decorateCode(pre);
  for (const table of frag.querySelectorAll("table")) {
    const wrap = el("div", "table-wrap");
    wrap.tabIndex = 0;
    table.replaceWith(wrap);
    wrap.append(table);
  }
  target.replaceChildren(frag);
}
