#include "common/status_page.h"

namespace vk::host {

// Texts from the stations go into the page through textContent only, never as markup.
const char kStatusPage[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Varkelon stations</title>
<style>
  body { font-family: "Lucida Sans Unicode", "DejaVu Sans", sans-serif; margin: 0;
         background: #f4f4f4; color: #000; }
  header { background: #303030; color: #fff; padding: 10px 16px; }
  header h1 { font-size: 18px; margin: 0 0 4px 0; }
  #summary { font-size: 14px; }
  #summary.alarm { color: #ffb0b0; font-weight: bold; }
  main { padding: 12px 16px; }
  .station { background: #c0c0c0; border: 1px solid #808080; margin: 0 0 10px 0;
             padding: 8px 12px; display: grid; grid-template-columns: 28px 1fr auto;
             column-gap: 10px; align-items: center; max-width: 980px; }
  .disc { width: 18px; height: 18px; border-radius: 50%; border: 1px solid #000;
          grid-row: 1 / span 3; }
  .heading { font-weight: bold; font-size: 15px; }
  .line { font-size: 13px; white-space: pre-wrap; overflow-wrap: anywhere; }
  .line .caption { display: inline-block; min-width: 118px; color: #303030; }
  .code { grid-row: 1 / span 3; grid-column: 3; text-align: right; font-size: 13px; }
  .code b { font-size: 20px; display: block; }
  .code .caption { font-size: 11px; color: #303030; display: block; }
  h2 { font-size: 15px; margin: 18px 0 6px 0; }
  table { border-collapse: collapse; font-size: 12px; background: #fff; max-width: 980px; }
  th, td { border: 1px solid #b0b0b0; padding: 2px 6px; text-align: left; vertical-align: top; }
  #updated { color: #606060; font-size: 12px; margin-top: 8px; }
  #updated.stale { color: #c00000; font-weight: bold; }
</style>
</head>
<body>
<header>
  <h1>Varkelon stations</h1>
  <div id="summary">Waiting for the host...</div>
</header>
<main>
  <div id="stations"></div>
  <div id="events"></div>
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
function line(caption, text) {
  const e = element("div", "line");
  e.appendChild(element("span", "caption", caption));
  e.appendChild(document.createTextNode(text));
  return e;
}
function stationCard(s) {
  const card = element("section", "station");
  card.dataset.station = s.station;
  const disc = element("div", "disc");
  disc.style.background = /^#[0-9A-Fa-f]{6}$/.test(s.indicator_rgb) ? s.indicator_rgb : "#000000";
  disc.title = s.indicator;
  card.appendChild(disc);
  card.appendChild(element("div", "heading", s.heading || s.station));
  const code = element("div", "code");
  code.appendChild(element("span", "caption", "status code"));
  code.appendChild(element("b", "", String(s.status_code)));
  code.appendChild(element("span", "word", s.state_word || ("state " + s.state)));
  card.appendChild(code);
  card.appendChild(line(word("comm", "Communication:"), s.comm_line));
  card.appendChild(line(word("error", "Last error:"), s.error_line));
  return card;
}
function eventTable(events) {
  const box = element("div");
  box.appendChild(element("h2", "", word("events", "Events")));
  if (events.length === 0) { box.appendChild(element("div", "line", "No events.")); return box; }
  const table = element("table");
  const columns = Object.keys(events[0]);
  const head = element("tr");
  for (const c of columns) head.appendChild(element("th", "", word(c, c.charAt(0).toUpperCase() + c.slice(1))));
  table.appendChild(head);
  for (const row of events) {
    const tr = element("tr");
    for (const c of columns) tr.appendChild(element("td", "", row[c] === undefined ? "" : String(row[c])));
    table.appendChild(tr);
  }
  box.appendChild(table);
  return box;
}
function render(data) {
  words = data.words || {};
  const stations = data.stations || [];
  const list = document.getElementById("stations");
  list.replaceChildren(...stations.map(stationCard));
  const bad = stations.filter(s => s.status_code !== 3);
  const summary = document.getElementById("summary");
  summary.textContent = stations.length + (stations.length === 1 ? " station, " : " stations, ") +
      (stations.length - bad.length) + " in order" +
      (bad.length ? "; not in order: " + bad.map(s => s.station).join(", ") : "");
  summary.className = bad.length ? "alarm" : "";
  const events = document.getElementById("events");
  events.replaceChildren(...(Array.isArray(data.events) ? [eventTable(data.events)] : []));
}
async function refresh() {
  const updated = document.getElementById("updated");
  try {
    const answer = await fetch("/stations", {cache: "no-store"});
    if (!answer.ok) throw new Error("HTTP " + answer.status);
    render(await answer.json());
    updated.textContent = "Updated " + new Date().toLocaleTimeString();
    updated.className = "";
  } catch (e) {
    updated.textContent = "No answer from the host (" + e.message + "); the page shows the last state it had.";
    updated.className = "stale";
  }
}
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)page";

}  // namespace vk::host
