#include "plant_page.h"

#include "service/page_style.h"

namespace vk::plant {

// Texts from the hosts go into the page through textContent only, never as markup.
const char kPlantPage[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Varkelon plant</title>
<style>)page" VARKELON_PAGE_STYLE R"page(
  .station.gone { background: #a8a8a8; }
  .host { grid-column: 2; grid-row: 1; }
  .recent { font-size: 12px; color: #303030; }
</style>
</head>
<body>
<header>
  <h1 id="title">Varkelon plant</h1>
  <div id="summary">Waiting for the plant broker...</div>
</header>
<main>
  <div id="hosts"></div>
  <div id="updated"></div>
</main>
<script>
"use strict";
function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}
let words = {};
function word(key, fallback) {
  return typeof words[key] === "string" && words[key] !== "" ? words[key] : fallback;
}
// "{name}" in a text replaced by its value; the result is set as text, never markup.
function fill(text, values) {
  for (const name of Object.keys(values)) text = text.split("{" + name + "}").join(String(values[name]));
  return text;
}
function clock(d) {
  const two = n => (n < 10 ? "0" : "") + n;
  return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
}
const MARK = "\u26A0 ";
const COLOURS = {in_order: "#008000", connecting: "#FFFF00", fault: "#C00000", gone: "#C00000",
                 unknown: "#000000"};
function textLine(caption, text) {
  const e = element("div", "line");
  if (caption) e.appendChild(element("span", "caption", caption));
  e.appendChild(document.createTextNode(text));
  return e;
}
function hostCard(h) {
  const s = h.summary;
  const card = element("section", "station" + (h.class === "gone" ? " gone" : ""));
  card.dataset.host = h.host;
  const disc = element("div", "disc");
  disc.style.background = COLOURS[h.class] || "#000000";
  disc.title = h.class;
  card.appendChild(disc);
  const body = element("div", "host");
  body.appendChild(element("div", "heading", h.host + (s && s.role ? " (" + s.role + ")" : "")));
  const code = element("div", "code");
  code.appendChild(element("span", "caption", h.state === "offline" ? word("gone", "gone")
      : h.state === "online" ? fill(word("online", "online since {time}"), {time: h.state_since}) : word("no_state", "no state heard yet")));
  code.appendChild(element("b", "", s ? s.in_order.length + "/" + s.stations : "-"));
  code.appendChild(element("span", "word", s ? fill(s.stations === 1 ? word("summary_one", "1 station, {in_order} in order") : word("summary", "{count} stations, {in_order} in order"), {count: s.stations, in_order: s.in_order.length}) : ""));
  card.appendChild(body);
  card.appendChild(code);
  if (h.state === "offline") body.appendChild(element("div", "notice", MARK + fill(word("offline", "host gone since {time}; its last summary below"), {time: h.state_since})));
  if (s) {
    for (const l of s.links_down) body.appendChild(element("div", "notice", MARK + fill(word("link_down", "{cause} since {since}"), l)));
    const bad = s.not_in_order.map(n => n.station + " " + (n.state || n.status_code) + " (" + n.status_code + ")");
    if (bad.length) body.appendChild(textLine("", fill(word("not_in_order", "not in order: {names}"), {names: bad.join(", ")})));
    body.appendChild(textLine("", fill(word("alarms_count", "active alarms: {high} high, {medium} medium, {low} low"), s.alarms)));
    for (const a of h.alarms.slice(0, 3)) {
      body.appendChild(element("div", "line recent", a.time + "  " + a.event + "  " + (a.station ? a.station + " " : "") + a.cause));
    }
    body.appendChild(textLine("", fill(word("running", "version {version}, running since {since}"), s) + " \u00B7 " + fill(word("heard", "last heard {time}"), {time: h.heard})));
  } else {
    body.appendChild(textLine("", h.state === "unknown" ? word("no_state", "no state heard yet") : word("no_summary", "no summary yet")));
  }
  return card;
}
function render(data) {
  words = data.words || {};
  if (typeof words.lang === "string" && words.lang !== "") document.documentElement.lang = words.lang;
  const title = word("title", "Varkelon plant");
  document.title = title;
  document.getElementById("title").textContent = title;
  const hosts = Array.isArray(data.hosts) ? data.hosts : [];
  const list = document.getElementById("hosts");
  if (hosts.length === 0) list.replaceChildren(element("div", "line", word("no_hosts", "No host has reported yet.")));
  else list.replaceChildren(...hosts.map(hostCard));
  const parts = [];
  if (data.broker && data.broker.connected === false) parts.push(fill(word("broker_down", "The plant broker is not connected ({reason}); the page shows what it heard last."), {reason: data.broker.reason || ""}));
  const good = hosts.filter(h => h.class === "in_order");
  const bad = hosts.filter(h => h.class !== "in_order");
  let counts = fill(hosts.length === 1 ? word("lines_one", "1 line, {in_order} in order") : word("lines", "{count} lines, {in_order} in order"), {count: hosts.length, in_order: good.length});
  if (bad.length) counts += "; " + fill(word("not_in_order", "not in order: {names}"), {names: bad.map(h => h.host).join(", ")});
  parts.push(counts);
  const summary = document.getElementById("summary");
  summary.textContent = parts.join(" \u00B7 ");
  summary.className = bad.length || (data.broker && data.broker.connected === false) ? "alarm" : "";
}
async function refresh() {
  const updated = document.getElementById("updated");
  try {
    const answer = await fetch("/plant", {cache: "no-store"});
    if (!answer.ok) throw new Error("HTTP " + answer.status);
    render(await answer.json());
    updated.textContent = fill(word("updated", "Updated {time}"), {time: clock(new Date())});
    updated.className = "";
  } catch (e) {
    updated.textContent = fill(word("no_answer", "No answer from varkelon-plant ({reason}); the page shows the last state it had."), {reason: e.message});
    updated.className = "stale";
  }
}
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)page";

}  // namespace vk::plant
