// The prompt box: Enter sends and Shift+Enter adds a line (on a touch screen
// the keyboard's return adds a line and the Send button sends); typing "/"
// offers the agent's commands; images and text files can be attached when
// the agent takes them. The box keeps the focus after a send.

import { button, el } from "/app/dom.js";

function base64(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// An attachment of the wire format from a picked file, or throws why not.
export async function attachmentOf(file, caps) {
  if (file.type.startsWith("image/")) {
    if (!caps?.image) throw new Error("the agent does not accept image attachments");
    const data = base64(new Uint8Array(await file.arrayBuffer()));
    return { type: "image", mime_type: file.type, data, name: file.name };
  }
  if (file.type.startsWith("audio/")) {
    if (!caps?.audio) throw new Error("the agent does not accept audio attachments");
    const data = base64(new Uint8Array(await file.arrayBuffer()));
    return { type: "audio", mime_type: file.type, data, name: file.name };
  }
  const text = await file.text();
  if (text.includes("\u0000")) throw new Error(`${file.name} is neither an image nor a text file`);
  if (!caps?.embedded_context) throw new Error("the agent does not accept attached files");
  const a = { type: "resource", uri: `file:///${encodeURIComponent(file.name)}`, text, name: file.name };
  if (file.type) a.mime_type = file.type;
  return a;
}

export class Composer {
  constructor({ box, send, slash, attach, file, chips, note, hint, onSend }) {
    this.box = box;
    this.sendButton = send;
    this.slash = slash;
    this.attachButton = attach;
    this.file = file;
    this.chips = chips;
    this.note = note;
    this.hint = hint;
    this.onSend = onSend;
    this.commands = [];
    this.matches = [];
    this.active = -1;
    this.attachments = [];
    this.caps = null;
    this.touch = matchMedia("(pointer: coarse)");
    this.touch.addEventListener("change", () => this.showHint());
    this.showHint();
    box.addEventListener("keydown", (e) => this.key(e));
    box.addEventListener("input", () => this.offerCommands());
    box.addEventListener("blur", () => setTimeout(() => this.closeCommands(), 150));
    attach.addEventListener("click", () => file.click());
    file.addEventListener("change", () => this.addFiles([...file.files]));
  }

  showHint() {
    this.hint.textContent = this.touch.matches ? "Return adds a line; Send sends" : "Enter sends, Shift+Enter adds a line";
    this.box.placeholder = "Ask the agent";
  }

  key(e) {
    if (!this.slash.hidden && this.matches.length) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const n = this.matches.length;
        this.highlight((this.active + (e.key === "ArrowDown" ? 1 : n - 1)) % n);
        return;
      }
      if ((e.key === "Enter" || e.key === "Tab") && this.active >= 0) {
        e.preventDefault();
        this.pick(this.matches[this.active]);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        this.closeCommands();
        return;
      }
    }
    if (e.key !== "Enter" || e.isComposing) return;
    const sends = e.ctrlKey || e.metaKey || (!e.shiftKey && !this.touch.matches);
    if (sends) {
      e.preventDefault();
      this.onSend();
    }
  }

  setCommands(list) {
    this.commands = Array.isArray(list) ? list.filter((c) => c && typeof c.name === "string") : [];
    this.offerCommands();
  }

  offerCommands() {
    const m = /^\/(\S*)$/.exec(this.box.value);
    if (!m || this.commands.length === 0) return this.closeCommands();
    const q = m[1].toLowerCase();
    this.matches = this.commands.filter((c) => c.name.toLowerCase().startsWith(q)).slice(0, 12);
    if (this.matches.length === 0) return this.closeCommands();
    this.slash.replaceChildren(
      ...this.matches.map((c, i) => {
        const li = el("li", "slash-item");
        li.id = `slash-${i}`;
        li.setAttribute("role", "option");
        li.append(el("span", "slash-name", `/${c.name}`), el("span", "slash-desc", c.description ?? ""));
        if (c.input_hint) li.append(el("span", "slash-hint", c.input_hint));
        // mousedown: picking must not take the focus from the box first
        li.addEventListener("mousedown", (e) => {
          e.preventDefault();
          this.pick(c);
        });
        return li;
      }),
    );
    this.slash.hidden = false;
    this.highlight(0);
  }

  highlight(i) {
    this.active = i;
    for (const [k, li] of [...this.slash.children].entries()) li.setAttribute("aria-selected", String(k === i));
    this.box.setAttribute("aria-activedescendant", `slash-${i}`);
  }

  pick(c) {
    this.box.value = `/${c.name} `;
    this.closeCommands();
    this.box.focus();
  }

  closeCommands() {
    this.slash.hidden = true;
    this.matches = [];
    this.active = -1;
    this.box.removeAttribute("aria-activedescendant");
  }

  // What the agent takes: the bridge's prompt capabilities, or null when the
  // bridge does not take attachments at all.
  setCapabilities(caps) {
    this.caps = caps;
    this.attachButton.hidden = !caps || !(caps.image || caps.embedded_context || caps.audio);
  }

  async addFiles(files) {
    this.file.value = "";
    for (const f of files) {
      try {
        this.attachments.push(await attachmentOf(f, this.caps));
      } catch (err) {
        this.say(`Not attached: ${err.message}.`);
      }
    }
    this.drawChips();
    this.box.focus();
  }

  drawChips() {
    this.chips.replaceChildren(
      ...this.attachments.map((a, i) => {
        const chip = el("span", "chip", a.name ?? a.type);
        const x = button("×", () => {
          this.attachments.splice(i, 1);
          this.drawChips();
          this.box.focus();
        }, "chip-remove");
        x.setAttribute("aria-label", `Remove the attachment ${a.name ?? a.type}`);
        chip.append(x);
        return chip;
      }),
    );
  }

  // The prompt as typed: { question, attachments }.
  draft() {
    return { question: this.box.value.trim(), attachments: this.attachments.map(({ name: _name, ...a }) => a) };
  }

  clear() {
    this.box.value = "";
    this.attachments = [];
    this.drawChips();
    this.say("");
    this.closeCommands();
    this.box.focus();
  }

  // A line above the box (why a prompt was not sent); empty hides it.
  say(text) {
    this.note.textContent = text;
    this.note.hidden = !text;
  }
}
