// The user's bridges and whether each is there: discovery runs at start and
// again on a timer, each answer shows at once (nothing waits for the round
// to close), and a bridge that no longer answers is marked offline. A ping
// checks one bridge on demand; the app pings before sending a prompt.

import { button, el } from "/app/dom.js";

export const rediscoverMs = 15000;

export class Bridges {
  constructor({ bus, list, onSelect, onChange, announce }) {
    this.bus = bus;
    this.announce = announce;
    this.list = list;
    this.onSelect = onSelect;
    this.onChange = onChange;
    this.known = new Map(); // id -> { info, online, li, parts }
    this.selected = null;
    this.rounds = 0; // discovery rounds finished
    this.timer = null;
    this.empty = el("li", "muted", "looking for bridges…");
    list.replaceChildren(this.empty);
  }

  // true, false, or null while the first round has not closed.
  online(id) {
    const b = this.known.get(id);
    if (b) return b.online;
    return this.rounds > 0 ? false : null;
  }

  info(id) {
    return this.known.get(id)?.info ?? null;
  }

  // One discovery round; the list changes as the answers come.
  async lookAgain() {
    const answered = new Set();
    await this.bus.discover({
      onBridge: (info) => {
        answered.add(info.bridge_id);
        this.seen(info.bridge_id, info, true);
      },
    });
    this.rounds++;
    for (const [id, b] of this.known) if (!answered.has(id) && b.online !== false) this.mark(id, false);
    this.showEmpty();
    if (!this.selected || !this.known.has(this.selected)) this.select([...this.known.keys()][0] ?? null);
  }

  every(ms = rediscoverMs) {
    clearInterval(this.timer);
    this.timer = setInterval(() => this.lookAgain(), ms);
  }

  showEmpty() {
    this.empty.textContent = this.rounds === 0 ? "looking for bridges…" : "No bridge answered. Is `mirn-acp serve` running?";
    if (this.known.size === 0) this.list.replaceChildren(this.empty);
    else this.empty.remove();
  }

  seen(id, info, online) {
    let b = this.known.get(id);
    if (!b) {
      b = this.item(id);
      this.known.set(id, b);
      this.empty.remove();
      this.list.append(b.li);
      if (!this.selected) this.select(id);
    }
    if (info) b.info = info;
    this.draw(b);
    this.mark(id, online);
  }

  mark(id, online) {
    const b = this.known.get(id);
    if (!b) return;
    const changed = b.online !== online;
    b.online = online;
    b.li.dataset.online = online ? "yes" : "no";
    b.parts.badge.textContent = online ? "online" : "offline";
    b.parts.badge.className = `badge ${online ? "online" : "offline"}`;
    if (changed) this.onChange?.(id, online);
  }

  item(id) {
    const li = el("li", "bridge");
    li.dataset.bridge = id;
    const parts = {
      name: el("span", "name", id),
      badge: el("span", "badge", ""),
      detail: el("span", "detail", ""),
      cwd: el("span", "detail", ""),
      ping: el("span", "ping", ""),
    };
    const pick = el("button", "item");
    pick.type = "button";
    pick.append(parts.name, " ", parts.badge, parts.detail, parts.cwd);
    pick.addEventListener("click", () => this.select(id));
    const ping = button("Ping", () => this.ping(id), "ping-button");
    ping.setAttribute("aria-label", `Ping bridge ${id}`);
    li.append(pick, ping, parts.ping);
    return { info: null, online: null, li, parts, pick };
  }

  draw(b) {
    const i = b.info ?? {};
    const agent = i.agent_info?.title || i.agent_info?.name || i.agent;
    b.parts.detail.textContent = `profile ${i.profile ?? "?"}${i.host ? ` · ${i.host}` : ""}${agent ? ` · ${agent}` : ""}`;
    b.parts.cwd.textContent = i.default_cwd ?? "";
    b.parts.cwd.hidden = !i.default_cwd;
  }

  select(id) {
    this.selected = id;
    for (const [bid, b] of this.known) {
      b.li.classList.toggle("selected", bid === id);
      b.pick.setAttribute("aria-pressed", String(bid === id));
    }
    this.onSelect?.(id);
  }

  // Pings `id` and shows the answer beside it; the answer also sets its state.
  async ping(id) {
    const b = this.known.get(id);
    if (b) b.parts.ping.textContent = "…";
    const r = await this.check(id);
    if (!b) return r;
    b.parts.ping.textContent = r.error ? `no answer: ${r.error}` : `up (profile ${r.profile}, ${r.ms} ms)`;
    this.announce?.(`Bridge ${id}: ${b.parts.ping.textContent}`);
    b.parts.ping.dataset.ok = r.error ? "no" : "yes";
    return r;
  }

  // Whether `id` answers a ping now: { profile, ms } or { error }.
  async check(id) {
    const r = await this.bus.ping(id);
    if (r.error) this.mark(id, false);
    else if (this.known.has(id)) this.mark(id, true);
    else this.lookAgain();
    return r;
  }
}
