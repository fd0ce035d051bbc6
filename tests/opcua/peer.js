// The suite's OPC UA peer: node-opcua serving a node map's nodes (serve.js), with a
// small PLC program that acknowledges each array a client writes into a station's
// `_bsi_datazs` / `_bsi_handzs` in its counter (`...zsauf`, element 0), and, every
// --send-every seconds, sends a record of its own per channel (the array `...vs` first,
// its counter `...vsauf` after). Rows whose node ends in ".ReadOnly" refuse writes.
// With --state its values and its records' numbering are kept in FILE across restarts
// (a PLC with retentive memory). It prints "listening on 127.0.0.1:PORT" once it
// serves, "recv NAME COUNTER new|again" for every array a client writes and "send N"
// for every record of its own; SIGUSR2 ends every subscription (the sessions stay),
// SIGTERM ends it.
//   node peer.js --port PORT --node-map FILE --dir FOLDER [--send-every SECONDS]
//                [--state FILE]
"use strict";

const fs = require("fs");
const { startServer } = require("./serve");

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i < 0 ? fallback : process.argv[i + 1];
}

async function main() {
  const port = parseInt(option("--port"), 10);
  const every = parseFloat(option("--send-every", "0"));
  const stateFile = option("--state");
  let kept = { values: {}, sent: 0 };
  if (stateFile && fs.existsSync(stateFile)) kept = JSON.parse(fs.readFileSync(stateFile, "utf8"));
  let plc;
  const save = () => {
    if (!stateFile) return;
    const values = {};
    for (const row of plc.rows) {
      const v = plc.get(row.name);
      values[row.name] = typeof v === "number" ? v : Array.from(v);
    }
    fs.writeFileSync(stateFile + ".tmp", JSON.stringify({ values, sent }));
    fs.renameSync(stateFile + ".tmp", stateFile);
  };
  const onWrite = (row, value) => {
    const m = /_bsi_(data|hand)zs(\d+)>$/.exec(row.name);
    if (m) {
      const counter = row.name.replace(/_bsi_(data|hand)zs/, "_bsi_$1zsauf");
      const fresh = plc.get(counter) !== value[0];
      console.log(`recv ${row.name} ${value[0]} ${fresh ? "new" : "again"}`);
      if (fresh) plc.set(counter, value[0]);
    }
    save();
  };
  plc = await startServer({
    port,
    nodeMap: option("--node-map"),
    pkiFolder: option("--dir"),
    onWrite,
    readOnly: (row) => row.node.endsWith(".ReadOnly"),
  });
  let sent = kept.sent;
  for (const [name, value] of Object.entries(kept.values)) {
    if (plc.rows.some((r) => r.name === name)) plc.set(name, value);
  }
  if (every > 0) {
    setInterval(() => {
      sent += 1;
      for (const row of plc.rows) {
        const m = /_bsi_(data|hand)vs(\d+)>$/.exec(row.name);
        if (!m) continue;
        const record = [sent];
        for (let i = 1; i < row.count; i++) record.push(sent * 100 + i);
        plc.set(row.name, record);
        plc.set(row.name.replace(/_bsi_(data|hand)vs/, "_bsi_$1vsauf"), sent);
      }
      save();
      console.log(`send ${sent}`);
    }, every * 1000);
  }
  // SIGUSR2: the server ends every subscription while the sessions live (a PLC whose
  // subscriptions ran out, or were dropped by a reload).
  process.on("SIGUSR2", () => {
    let ended = 0;
    for (const session of Object.values(plc.server.engine._sessions)) {
      for (const sub of session.publishEngine.subscriptions) {
        session.deleteSubscription(sub.id);
        ended++;
      }
    }
    console.log(`ended ${ended} subscriptions`);
  });
  process.on("SIGTERM", async () => {
    await plc.server.shutdown(0);
    process.exit(0);
  });
  console.log(`listening on 127.0.0.1:${port}`);
}

main().catch((e) => {
  console.error(`peer.js: ${e.stack || e}`);
  process.exit(1);
});
