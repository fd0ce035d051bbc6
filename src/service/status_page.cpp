#include "service/status_page.h"

#include "service/page_style.h"

namespace vk::service {

// Texts from the stations go into the page through textContent only, never as markup.
const char kStatusPage[] =
    R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Varkelon stations</title>
<style>
)page" VARKELON_PAGE_STYLE
    R"page(  tr.response td { background: #fffbe6; font-weight: normal; white-space: normal; }
  tr.response b { margin-right: 6px; }
</style>
</head>
<body>
<header>
  <h1 id="title">Varkelon stations</h1>
  <div id="summary">Waiting for the host...</div>
  <div id="pair"></div>
</header>
<main>
  <div id="stations"></div>
  <div id="alarms"></div>
  <div id="history"></div>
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
function twoDigits(n) { return (n < 10 ? "0" : "") + n; }
// The 24-hour time the panel shows, whatever the browser's locale.
function timeText(d) {
  return twoDigits(d.getHours()) + ":" + twoDigits(d.getMinutes()) + ":" + twoDigits(d.getSeconds());
}
const MARK = "\u26A0 ";
function line(caption, text) {
  const e = element("div", "line");
  e.appendChild(element("span", "caption", caption));
  e.appendChild(document.createTextNode(text));
  return e;
}
function stationCard(s, notices) {
  const card = element("section", "station");
  card.dataset.station = s.station;
  const disc = element("div", "disc");
  disc.style.background = /^#[0-9A-Fa-f]{6}$/.test(s.indicator_rgb) ? s.indicator_rgb : "#000000";
  disc.title = s.indicator;
  card.appendChild(disc);
  card.appendChild(element("div", "heading", s.heading || s.station));
  const code = element("div", "code");
  code.appendChild(element("span", "caption", word("status_code", "status code")));
  code.appendChild(element("b", "", String(s.status_code)));
  code.appendChild(element("span", "word", s.state_word || fill(word("state_of", "state {state}"), {state: s.state})));
  card.appendChild(code);
  for (const n of notices) card.appendChild(element("div", "notice", MARK + n));
  card.appendChild(line(word("comm", "Communication:"), s.comm_line));
  card.appendChild(line(word("error", "Last error:"), s.error_line));
  return card;
}
// The columns of the alarm lists, Time first, as the panel has them.
const COLUMNS = ["time", "state", "station", "number", "cause", "count", "last", "end",
                 "acknowledged_text", "description", "source"];
const HEADINGS = {time: "Time", state: "State", station: "Station", number: "Number",
                  cause: "Cause", count: "Count", last: "Last", end: "End",
                  acknowledged_text: "Acknowledged", description: "Description", source: "Source"};
// `responses`: under each active alarm, what the operator does.
function alarmTable(title, rows, responses) {
  const box = element("div");
  box.appendChild(element("h2", "", title));
  if (rows.length === 0) { box.appendChild(element("div", "line", word("no_alarms", "No alarms."))); return box; }
  const table = element("table");
  const head = element("tr");
  for (const c of COLUMNS) head.appendChild(element("th", "", word(c, HEADINGS[c])));
  table.appendChild(head);
  for (const row of rows) {
    const unacknowledged = row.active === true && row.acknowledged !== true;
    const tr = element("tr", unacknowledged ? "unacknowledged" : "");
    for (const c of COLUMNS) {
      let text = row[c] === undefined ? "" : String(row[c]);
      if (c === "state" && unacknowledged) text = MARK + text;
      const td = element("td", "", text);
      if (c === "cause" && typeof row.context === "string") td.title = row.context;
      if (c === "description" && typeof row.detail === "string" && row.detail !== text) td.title = row.detail;
      tr.appendChild(td);
    }
    table.appendChild(tr);
    if (responses && row.active === true && typeof row.response === "string" && row.response !== "") {
      const what = element("tr", "response");
      const td = element("td");
      td.colSpan = COLUMNS.length;
      td.appendChild(element("b", "", word("response", "What to do")));
      td.appendChild(document.createTextNode(row.response));
      what.appendChild(td);
      table.appendChild(what);
    }
  }
  box.appendChild(table);
  return box;
}
// A flood's groups read as alarms: one row per cause, with its alarms' count.
function groupRows(groups) {
  return groups.map(g => Object.assign({}, g, {
    station: g.stations,
    description: fill(word("group", "{count} alarms of this cause"), {count: g.alarms}),
    end: "", acknowledged_text: ""}));
}
function render(data) {
  words = data.words || {};
  if (typeof words.lang === "string" && words.lang !== "") document.documentElement.lang = words.lang;
  const title = word("title", "Varkelon stations");
  document.title = title;
  document.getElementById("title").textContent = title;
  const stations = data.stations || [];
  const notices = Array.isArray(data.notices) ? data.notices : [];
  const list = document.getElementById("stations");
  list.replaceChildren(...stations.map(s => stationCard(s, notices)));
  const bad = stations.filter(s => s.status_code !== 3);
  const parts = notices.slice();
  if (data.flood && typeof data.flood.text === "string") parts.push(data.flood.text);
  let counts = fill(stations.length === 1 ? word("summary_one", "1 station, {in_order} in order")
                                          : word("summary", "{count} stations, {in_order} in order"),
                    {count: stations.length, in_order: stations.length - bad.length});
  if (bad.length) counts += "; " + fill(word("not_in_order", "not in order: {names}"), {names: bad.map(s => s.station).join(", ")});
  parts.push(counts);
  const summary = document.getElementById("summary");
  summary.textContent = parts.join(" \u00B7 ");
  summary.className = bad.length || notices.length ? "alarm" : "";
  // A host of a hot-standby pair: its role, since when and why, and which host is active.
  const pair = document.getElementById("pair");
  pair.textContent = data.pair && typeof data.pair.line === "string" ? data.pair.line : "";
  pair.className = data.pair && data.pair.role === "active" ? "active" : (data.pair ? "standby" : "");
  const alarms = document.getElementById("alarms");
  const history = document.getElementById("history");
  if (Array.isArray(data.alarms)) {
    const rows = data.flood && Array.isArray(data.flood.groups) ? groupRows(data.flood.groups) : data.alarms;
    alarms.replaceChildren(alarmTable(word("alarms", "Active alarms"), rows, true));
    history.replaceChildren(alarmTable(word("history", "History"), Array.isArray(data.events) ? data.events : [], false));
  } else {
    alarms.replaceChildren();
    history.replaceChildren();
  }
}
async function refresh() {
  const updated = document.getElementById("updated");
  try {
    const answer = await fetch("/stations", {cache: "no-store"});
    if (!answer.ok) throw new Error("HTTP " + answer.status);
    render(await answer.json());
    updated.textContent = fill(word("updated", "Updated {time}"), {time: timeText(new Date())});
    updated.className = "";
  } catch (e) {
    updated.textContent = fill(word("no_answer", "No answer from the host ({reason}); the page shows the last state it had."), {reason: e.message});
    updated.className = "stale";
  }
}
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)page";

}  // namespace vk::service
