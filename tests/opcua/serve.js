// An OPC UA server on node-opcua (a peer nobody here wrote) that serves the nodes of a
// Varkelon node map (name,namespace,node,type,count; docs/opcua.md): each row a
// variable under Objects in its namespace (registered by its URI), of its type and
// length, readable and writable, its value kept here. Shared by the suite's peer
// (peer.js) and the fault campaign's PLC (tests/faults/plc_opcua.js).
"use strict";

const fs = require("fs");
const path = require("path");
const opcua = require("node-opcua");

/// One line of CSV into its fields ("" quotes a quote).
function fields(line) {
  const out = [];
  let i = 0;
  for (;;) {
    while (line[i] === " " || line[i] === "\t") i++;
    let text = "";
    if (line[i] === '"') {
      i++;
      while (i < line.length) {
        if (line[i] === '"') {
          if (line[i + 1] === '"') {
            text += '"';
            i += 2;
            continue;
          }
          i++;
          break;
        }
        text += line[i++];
      }
      while (i < line.length && line[i] !== ",") i++;
    } else {
      const end = line.indexOf(",", i) < 0 ? line.length : line.indexOf(",", i);
      text = line.slice(i, end).trim();
      i = end;
    }
    out.push(text);
    if (i >= line.length) return out;
    i++;
  }
}

/// The rows of a node map file: {name, namespace, node, type, count}.
function readNodeMap(file) {
  const rows = [];
  for (const raw of fs.readFileSync(file, "utf8").replace(/^\uFEFF/, "").split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    const [name, namespace, node, type, count] = fields(raw);
    if (name.toLowerCase() === "name" && namespace.toLowerCase() === "namespace") continue;
    rows.push({ name, namespace, node, type, count: parseInt(count, 10) });
  }
  return rows;
}

const TYPES = {
  int16: opcua.DataType.Int16,
  uint16: opcua.DataType.UInt16,
  int32: opcua.DataType.Int32,
  uint32: opcua.DataType.UInt32,
  float: opcua.DataType.Float,
  double: opcua.DataType.Double,
};
const ARRAYS = {
  int16: Int16Array,
  uint16: Uint16Array,
  int32: Int32Array,
  uint32: Uint32Array,
  float: Float32Array,
  double: Float64Array,
};

/// Starts the server on 127.0.0.1:`port` for the rows of `nodeMap`. `onWrite(row,
/// value)` is told of every value a client writes (after it is kept); `readOnly` names
/// rows that refuse writes. Resolves to {server, get(name), set(name, value)}.
async function startServer({ port, nodeMap, onWrite, readOnly, pkiFolder }) {
  const rows = readNodeMap(nodeMap);
  const certificateManager = new opcua.OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true,
    rootFolder: path.join(pkiFolder, "pki"),
  });
  const server = new opcua.OPCUAServer({
    port,
    host: "127.0.0.1",
    hostname: "127.0.0.1",
    serverCertificateManager: certificateManager,
    securityModes: [opcua.MessageSecurityMode.None],
    securityPolicies: [opcua.SecurityPolicy.None],
    allowAnonymous: true,
    buildInfo: { productName: "varkelon-test-peer" },
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const values = new Map();
  const namespaces = new Map();
  for (const row of rows) {
    if (!namespaces.has(row.namespace)) {
      namespaces.set(row.namespace, addressSpace.registerNamespace(row.namespace));
    }
    const ns = namespaces.get(row.namespace);
    const type = row.type.toLowerCase();
    const dataType = TYPES[type];
    const zero = row.count === 1 ? 0 : new ARRAYS[type](row.count);
    values.set(row.name, zero);
    const variant = () =>
      row.count === 1
        ? new opcua.Variant({ dataType, value: values.get(row.name) })
        : new opcua.Variant({
            dataType,
            arrayType: opcua.VariantArrayType.Array,
            value: values.get(row.name),
          });
    const writable = !(readOnly && readOnly(row));
    const variable = ns.addVariable({
      organizedBy: addressSpace.rootFolder.objects,
      nodeId: row.node,
      browseName: row.node.slice(2),
      dataType,
      valueRank: row.count === 1 ? -1 : 1,
      arrayDimensions: row.count === 1 ? undefined : [row.count],
      accessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
      userAccessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
      minimumSamplingInterval: 10,
    });
    row.variable = variable;
    variable.setValueFromSource(variant());
    variable.bindVariable(
      {
        get: variant,
        set: (v) => {
          if (v.dataType !== dataType) return opcua.StatusCodes.BadTypeMismatch;
          if (row.count === 1) {
            values.set(row.name, v.value);
          } else {
            const next = new ARRAYS[type](row.count);
            next.set(Array.from(v.value).slice(0, row.count));
            values.set(row.name, next);
          }
          if (onWrite) onWrite(row, values.get(row.name));
          return opcua.StatusCodes.Good;
        },
      },
      true,
    );
  }
  await server.start();
  const byName = new Map(rows.map((r) => [r.name, r]));
  return {
    server,
    rows,
    get: (name) => values.get(name),
    set: (name, value) => {
      const row = byName.get(name);
      const type = row.type.toLowerCase();
      if (row.count === 1) {
        values.set(name, value);
      } else {
        const next = new ARRAYS[type](row.count);
        next.set(Array.from(value).slice(0, row.count));
        values.set(name, next);
      }
      // Monitored items sample the getter; touching the value tells them at once.
      row.variable.touchValue();
    },
  };
}

module.exports = { readNodeMap, startServer };
