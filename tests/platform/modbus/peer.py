"""A Modbus peer nobody here wrote (pymodbus), for the tests of the Modbus backend.

Run with Debian's /usr/bin/python3 and python3-pymodbus 3.0:

  peer.py serve LAYOUT.json
      Serves the registers of LAYOUT on 127.0.0.1, a free port; prints "port N" once it
      listens. LAYOUT: {"units": {"1": {"holding": N, "input": N}}, "typed": [...]},
      where N is the number of registers from address 0, and each typed entry
      {"unit", "table", "address", "type", "order", "values"} is laid into the
      registers by pymodbus's own payload builder. "exceptions": {"3": 6} answers
      every request of function 3 with exception 6.
  peer.py decode PORT LAYOUT.json
      Reads each typed entry of LAYOUT (holding) and decodes it with pymodbus's payload
      decoder; prints one JSON list of value lists.
  peer.py read PORT UNIT ADDRESS COUNT
      Prints the holding registers as a JSON list (read in requests of 100).
  peer.py write PORT UNIT ADDRESS JSON_LIST
      Writes holding registers (in requests of 100).
"""

import asyncio
import json
import sys

from pymodbus.constants import Endian
from pymodbus.client import ModbusTcpClient
from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.payload import BinaryPayloadBuilder, BinaryPayloadDecoder
from pymodbus.pdu import ExceptionResponse
from pymodbus.server.async_io import ModbusTcpServer

# Where the bytes A (most significant) to D lie: byte order in a word, word order.
ORDERS = {
    "ABCD": (Endian.Big, Endian.Big),
    "CDAB": (Endian.Big, Endian.Little),
    "BADC": (Endian.Little, Endian.Big),
    "DCBA": (Endian.Little, Endian.Little),
}

ADD = {"int16": "add_16bit_int", "uint16": "add_16bit_uint", "int32": "add_32bit_int",
       "uint32": "add_32bit_uint", "float32": "add_32bit_float"}
DECODE = {"int16": "decode_16bit_int", "uint16": "decode_16bit_uint",
          "int32": "decode_32bit_int", "uint32": "decode_32bit_uint",
          "float32": "decode_32bit_float"}
WIDTH = {"int16": 1, "uint16": 1, "int32": 2, "uint32": 2, "float32": 2}


def registers_of(entry):
    byteorder, wordorder = ORDERS[entry.get("order", "ABCD")]
    builder = BinaryPayloadBuilder(byteorder=byteorder, wordorder=wordorder)
    for value in entry["values"]:
        getattr(builder, ADD[entry["type"]])(value)
    return builder.to_registers()


async def serve(layout):
    slaves = {}
    blocks = {}
    for unit, tables in layout["units"].items():
        hr = ModbusSequentialDataBlock(0, [0] * max(1, tables.get("holding", 0)))
        ir = ModbusSequentialDataBlock(0, [0] * max(1, tables.get("input", 0)))
        blocks[(int(unit), "holding")] = hr
        blocks[(int(unit), "input")] = ir
        slaves[int(unit)] = ModbusSlaveContext(hr=hr, ir=ir, zero_mode=True)
    for entry in layout.get("typed", []):
        block = blocks[(entry["unit"], entry["table"])]
        block.setValues(entry["address"], registers_of(entry))
    context = ModbusServerContext(slaves=slaves, single=False)
    exceptions = {int(f): code for f, code in layout.get("exceptions", {}).items()}

    def answer(response):
        code = exceptions.get(response.function_code)
        if code is None:
            return response, False
        refused = ExceptionResponse(response.function_code, code)
        refused.transaction_id = response.transaction_id
        refused.unit_id = response.unit_id
        return refused, False

    server = ModbusTcpServer(context, address=("127.0.0.1", 0), response_manipulator=answer)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print("port", server.server.sockets[0].getsockname()[1], flush=True)
    await task


def client(port):
    c = ModbusTcpClient("127.0.0.1", port=int(port))
    if not c.connect():
        sys.exit("cannot connect")
    return c


def read(c, unit, address, count):
    out = []
    while count > 0:
        n = min(count, 100)
        r = c.read_holding_registers(address, n, slave=unit)
        if r.isError():
            sys.exit(str(r))
        out += r.registers
        address += n
        count -= n
    return out


def main():
    command = sys.argv[1]
    if command == "serve":
        with open(sys.argv[2]) as f:
            asyncio.run(serve(json.load(f)))
    elif command == "decode":
        c = client(sys.argv[2])
        with open(sys.argv[3]) as f:
            layout = json.load(f)
        result = []
        for entry in layout["typed"]:
            count = len(entry["values"]) * WIDTH[entry["type"]]
            regs = read(c, entry["unit"], entry["address"], count)
            byteorder, wordorder = ORDERS[entry.get("order", "ABCD")]
            decoder = BinaryPayloadDecoder.fromRegisters(regs, byteorder=byteorder,
                                                         wordorder=wordorder)
            result.append([getattr(decoder, DECODE[entry["type"]])()
                           for _ in entry["values"]])
        print(json.dumps(result), flush=True)
    elif command == "read":
        c = client(sys.argv[2])
        print(json.dumps(read(c, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))),
              flush=True)
    elif command == "write":
        c = client(sys.argv[2])
        unit, address, values = int(sys.argv[3]), int(sys.argv[4]), json.loads(sys.argv[5])
        for i in range(0, len(values), 100):
            r = c.write_registers(address + i, values[i:i + 100], slave=unit)
            if r.isError():
                sys.exit(str(r))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
