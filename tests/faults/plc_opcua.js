// A PLC written for the fault campaign on OPC UA: node-opcua (tests/opcua/serve.js)
// serving the nodes of a node map as `varkelon-host --write-node-map` writes it (Int16;
// the nine variables of each station), running the PLC program of plc.py on them and
// writing the same log, so that count.py counts both alike:
//
//   - it acknowledges each record the host writes into `_bsi_datazs` / `_bsi_handzs`:
//     when the array's counter (element 0) differs from the counter the PLC holds
//     (`_bsi_datazsauf` / `_bsi_handzsauf`), it takes the record and sets its counter at
//     once, within the write;
//   - every --period seconds it sends a new record of its own per channel: the array into
//     `_bsi_datavs` / `_bsi_handvs` first, then its counter, sequence numbers rising for
//     the whole campaign (continued from its own log);
//   - it logs every write into a station's arrays, every status code the host writes,
//     every value written into a variable of no station (the heartbeat: `reg`), every
//     record it sends, and each time its own program was held up (`stall`).
//
// Its values are saved to --state after every change; with --registers kept it starts
// from them (retentive memory), with --registers lost from zeros. SIGUSR1 stops new
// records (the campaign's drain); SIGTERM ends it.
//   node plc_opcua.js --port PORT --node-map FILE --log FILE --state FILE
//                     [--registers kept|lost] [--period S]
"use strict";

const fs = require("fs");
const path = require("path");
const { startServer } = require("../opcua/serve");

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i < 0 ? fallback : process.argv[i + 1];
}

// The records of records.py.
const WRAP = 32767;
const CHANNELS = ["Data", "Handshake"];
const LENGTH = { Data: 50, Handshake: 10 };
const TO_PLC = 0;
const FROM_PLC = 1;
const counterOf = (seq) => ((seq - 1) % WRAP) + 1;
const senderId = (number, direction, channel) =>
  number * 4 + direction * 2 + CHANNELS.indexOf(channel);
const pattern = (seq, sender, k) => (seq * 7 + k * 13 + sender) % 32768;
function make(seq, sender, length) {
  const values = [counterOf(seq), sender, Math.floor(seq / 32768), seq % 32768];
  for (let k = 4; k < length; k++) values.push(pattern(seq, sender, k));
  return values;
}
function read(values, sender, length) {
  if (values.every((v) => v === 0)) return ["empty", 0];
  if (values.length !== length) return ["corrupt", -1];
  const seq = values[2] * 32768 + values[3];
  if (seq <= 0 || values[1] !== sender || values[0] !== counterOf(seq)) return ["corrupt", seq];
  for (let k = 4; k < length; k++) if (values[k] !== pattern(seq, sender, k)) return ["corrupt", seq];
  return ["ok", seq];
}
const channelKey = (station, channel, direction) =>
  `${station}/${channel}_${direction === TO_PLC ? "ToPlc" : "FromPlc"}`;

const STALL = 0.25; // seconds, as plc.py
const NAME =
  /\.m(.+)_bsi_(zustand|datazsauf|datavsauf|handzsauf|handvsauf|datazs|datavs|handzs|handvs)(\d+)>$/;
const CHANNEL_VARS = {
  Data: ["datazs", "datazsauf", "datavs", "datavsauf"],
  Handshake: ["handzs", "handzsauf", "handvs", "handvsauf"],
};

const logFile = option("--log");
const stateFile = option("--state");
const period = parseFloat(option("--period", "2"));
const registers = option("--registers", "lost");

function line(event, fields = {}) {
  let text = `${(Date.now() / 1000).toFixed(3)} ${event}`;
  for (const [k, v] of Object.entries(fields)) text += ` ${k}=${v}`;
  fs.appendFileSync(logFile, text + "\n");
}

/// The highest sequence number sent per channel, from the own log.
function lastSent() {
  const out = {};
  if (!fs.existsSync(logFile)) return out;
  for (const l of fs.readFileSync(logFile, "utf8").split("\n")) {
    const words = l.split(" ");
    if (words[1] !== "send") continue;
    const f = Object.fromEntries(words.slice(2).map((w) => w.split("=")));
    out[f.ch] = Math.max(out[f.ch] || 0, parseInt(f.seq, 10));
  }
  return out;
}

async function main() {
  const stations = {}; // station -> {var: row name}
  const numbers = {};
  let plc;
  let loading = true;
  const get = (name) => Array.from(plc.get(name) instanceof Object ? plc.get(name) : [plc.get(name)]);
  const save = () => {
    const values = {};
    for (const row of plc.rows) values[row.name] = get(row.name);
    fs.writeFileSync(stateFile + ".tmp", JSON.stringify(values));
    fs.renameSync(stateFile + ".tmp", stateFile);
  };
  const onWrite = (row) => {
    if (loading) return;
    const m = NAME.exec(row.name);
    if (!m) {
      // A variable of no station: the host's own, such as its heartbeat. Which session
      // wrote it is not told here (by=-).
      if (row.count === 1) line("reg", { name: row.name, value: get(row.name)[0], by: "-" });
      return;
    }
    const station = `${m[1]}_StampInspection_${m[3]}`;
    const vars = stations[station];
    if (m[2] === "zustand") line("status", { st: station, code: get(row.name)[0] });
    for (const [channel, [inVar, inCounter]] of Object.entries(CHANNEL_VARS)) {
      if (m[2] !== inVar) continue;
      const values = get(row.name);
      const held = get(vars[inCounter])[0];
      const sender = senderId(numbers[station], TO_PLC, channel);
      const [kind, seq] = read(values, sender, LENGTH[channel]);
      line("recv", {
        ch: channelKey(station, channel, TO_PLC),
        seq,
        counter: values[0],
        held,
        ok: kind,
      });
      if (values[0] !== held) plc.set(vars[inCounter], values[0]); // acknowledged
    }
    save();
  };
  plc = await startServer({
    port: parseInt(option("--port"), 10),
    nodeMap: option("--node-map"),
    pkiFolder: path.dirname(stateFile),
    onWrite,
  });
  for (const row of plc.rows) {
    const m = NAME.exec(row.name);
    if (!m) continue;
    const station = `${m[1]}_StampInspection_${m[3]}`;
    (stations[station] = stations[station] || {})[m[2]] = row.name;
    numbers[station] = parseInt(m[3], 10);
  }
  let kept = null;
  if (registers === "kept" && fs.existsSync(stateFile)) {
    try {
      kept = JSON.parse(fs.readFileSync(stateFile, "utf8"));
    } catch (e) {
      kept = null;
    }
  }
  if (kept) {
    for (const row of plc.rows) if (kept[row.name]) plc.set(row.name, row.count === 1 ? kept[row.name][0] : kept[row.name]);
  }
  loading = false;
  const seq = lastSent();
  let sending = true;
  line("start", { registers });
  for (const [station, vars] of Object.entries(stations)) {
    line("status", { st: station, code: get(vars.zustand)[0] });
    if (!kept) continue;
    // A record that reached the values but not the log before a kill is logged now.
    for (const [channel, [, , outVar]] of Object.entries(CHANNEL_VARS)) {
      const key = channelKey(station, channel, FROM_PLC);
      const values = get(vars[outVar]);
      const s = values.length > 3 ? values[2] * 32768 + values[3] : 0;
      if (s > (seq[key] || 0)) {
        seq[key] = s;
        line("send", { ch: key, seq: s, recovered: 1 });
      }
    }
  }
  save();

  const send = (ready) => {
    for (const station of ready) {
      const vars = stations[station];
      for (const [channel, [, , outVar, outCounter]] of Object.entries(CHANNEL_VARS)) {
        const key = channelKey(station, channel, FROM_PLC);
        seq[key] = (seq[key] || 0) + 1;
        const values = make(seq[key], senderId(numbers[station], FROM_PLC, channel), LENGTH[channel]);
        plc.set(vars[outVar], values);
        plc.set(vars[outCounter], values[0]);
      }
    }
    save();
    for (const station of ready) {
      for (const channel of CHANNELS) {
        const key = channelKey(station, channel, FROM_PLC);
        line("send", { ch: key, seq: seq[key] });
      }
    }
  };
  // Each station's records at a phase of its own, so that they fall at every moment of
  // the host's cycle.
  const names = Object.keys(stations);
  const start = Date.now() / 1000;
  const due = {};
  names.forEach((name, i) => (due[name] = start + period * (1 + i / names.length)));
  let woke = Date.now() / 1000;
  setInterval(() => {
    const now = Date.now() / 1000;
    // A turn this late means the process was held up: the counting must know.
    if (now - woke > STALL) line("stall", { from: woke.toFixed(3), for: (now - woke).toFixed(3) });
    woke = now;
    const ready = names.filter((n) => due[n] <= now);
    for (const n of ready) due[n] += period;
    if (ready.length && sending) send(ready);
  }, 20);

  process.on("SIGUSR1", () => (sending = false));
  const stop = async () => {
    line("end");
    await plc.server.shutdown(0);
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  console.log(`listening on 127.0.0.1:${option("--port")}`);
}

main().catch((e) => {
  console.error(`plc_opcua.js: ${e.stack || e}`);
  process.exit(1);
});
