// The conversation list: each conversation of the backend that is bound to
// a bridge, titled (the agent's session title, else its first prompt), with
// the time of its last message and badges for a running turn and for
// questions that wait for the user, newest first, filtered by the search box.

import { el } from "/app/dom.js";

function ago(iso) {
  const t = Date.parse(iso ?? "");
  if (Number.isNaN(t)) return "";
  const s = Math.max(0, (Date.now() - t) / 1000);
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return new Date(t).toLocaleDateString();
}

export function titleOf(item) {
  const t = (item?.title ?? "").trim().split("\n")[0];
  if (!t) return "New conversation";
  return t.length > 80 ? `${t.slice(0, 79)}…` : t;
}

export class ConversationList {
  constructor({ list, search, index, onOpen }) {
    this.list = list;
    this.search = search;
    this.index = index;
    this.onOpen = onOpen;
    this.convs = []; // from the backend
    this.items = new Map(); // id -> { li, parts }
    this.current = null;
    search.addEventListener("input", () => this.render());
  }

  setConversations(convs) {
    this.convs = convs.filter((c) => c.acp_bridge);
    this.render();
  }

  get(id) {
    return this.convs.find((c) => c.id === id) ?? null;
  }

  setSession(id, sessionId) {
    const c = this.get(id);
    if (c) c.acp_session_id = sessionId;
  }

  has(id) {
    return this.convs.some((c) => c.id === id);
  }

  add(conv) {
    if (!this.has(conv.id)) this.convs.push(conv);
    this.render();
  }

  select(id) {
    this.current = id;
    for (const [cid, it] of this.items) {
      it.li.classList.toggle("selected", cid === id);
      if (cid === id) it.pick.setAttribute("aria-current", "true");
      else it.pick.removeAttribute("aria-current");
    }
  }

  item(c) {
    let it = this.items.get(c.id);
    if (it) return it;
    const li = el("li", "conversation");
    li.dataset.conversation = c.id;
    const parts = { title: el("span", "title"), badges: el("span", "badges"), detail: el("span", "detail") };
    const pick = el("button", "item");
    pick.type = "button";
    pick.append(parts.title, parts.badges, parts.detail);
    pick.addEventListener("click", () => this.onOpen(c.id, c.acp_bridge));
    li.append(pick);
    it = { li, parts, pick };
    this.items.set(c.id, it);
    return it;
  }

  draw(c) {
    const it = this.item(c);
    const x = this.index.get(c.id);
    it.parts.title.textContent = titleOf(x);
    it.parts.detail.textContent = `bridge ${c.acp_bridge} · ${ago(x?.activity || c.updated_at)}`;
    const badges = [];
    if (x?.running) badges.push(el("span", "badge running", "running"));
    if (x?.waiting?.length) badges.push(el("span", "badge waiting", "waiting for you"));
    it.parts.badges.replaceChildren(...badges);
    it.li.dataset.running = x?.running ? "yes" : "no";
    it.li.dataset.waiting = x?.waiting?.length ? "yes" : "no";
    return it;
  }

  // Draws one conversation again (its title or badges changed).
  changed(id) {
    const c = this.convs.find((x) => x.id === id);
    if (c) this.draw(c);
    else this.render();
  }

  render() {
    const q = this.search.value.trim().toLowerCase();
    const when = (c) => this.index.get(c.id)?.activity || c.updated_at || c.created_at || "";
    const sorted = [...this.convs].sort((a, b) => (when(a) < when(b) ? 1 : when(a) > when(b) ? -1 : 0));
    const shown = [];
    for (const c of sorted) {
      const it = this.draw(c);
      const text = `${titleOf(this.index.get(c.id))} ${c.id} ${c.acp_bridge}`.toLowerCase();
      if (!q || text.includes(q)) shown.push(it.li);
    }
    if (shown.length === 0) shown.push(el("li", "muted", q ? "No conversation matches." : "No conversations yet."));
    // Moving a focused item would lose the focus: keep it where it is.
    const focused = this.list.contains(document.activeElement) ? document.activeElement : null;
    this.list.replaceChildren(...shown);
    if (focused?.isConnected) focused.focus();
    this.select(this.current);
  }
}
