// Getting the user back when the page is hidden: the tab's title counts what
// waits (a permission question, a finished turn), and, once the user allowed
// it with the "Notify me" button, a system notification says what it is.
// Both are cleared when the page is shown again.

export class Attention {
  constructor(button) {
    this.base = document.title;
    this.count = 0;
    this.button = button;
    this.supported = typeof Notification === "function";
    button.hidden = !this.supported || Notification.permission !== "default";
    button.addEventListener("click", async () => {
      const answer = await Notification.requestPermission();
      button.hidden = answer !== "default";
    });
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") this.clear();
    });
  }

  clear() {
    this.count = 0;
    document.title = this.base;
  }

  // `what` ("permission" or "turn") happened; `text` says it in a sentence.
  raise(what, text) {
    if (document.visibilityState === "visible") return;
    this.count++;
    document.title = `(${this.count}) ${what === "permission" ? "Permission needed" : "Turn ended"} · ${this.base}`;
    if (this.supported && Notification.permission === "granted") {
      try {
        new Notification(what === "permission" ? "The agent asks for permission" : "The agent's turn ended", { body: text, tag: "mirn-acp" });
      } catch {
        // some browsers allow notifications only from a service worker
      }
    }
  }
}
