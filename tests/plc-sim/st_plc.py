"""A PLC that runs a Structured Text program as it stands, for the tests of the PLC
programmer's reference (docs/plc-reference.st).

The text is translated mechanically into Python, statement by statement, from a small
part of IEC 61131-3: FUNCTION, FUNCTION_BLOCK and PROGRAM with VAR, VAR_INPUT,
VAR_OUTPUT and VAR_IN_OUT, one VAR_GLOBAL list; INT, DINT, BOOL, TIME, ARRAY[a..b] OF
INT and the timer TON; assignments, IF/ELSIF/ELSE, FOR, calls of functions and
function blocks; the operators of the language, INT_TO_DINT and DINT_TO_INT. Anything
else is refused with its line, so the reference cannot drift out of what is run here.
As on a PLC, INT and DINT do not silently leave their range (here that is an error),
"/" and MOD truncate towards zero, and the program runs in a cycle of 10 ms between the
Modbus requests, never during one.

Run with Debian's /usr/bin/python3 and python3-pymodbus 3.0:

  st_plc.py serve PROGRAM.st TAGS.csv [NAME=VALUE]...
      A Modbus TCP server on 127.0.0.1, a free port (prints "port N" once it listens),
      whose unit 1 holding registers are the tag map's. Each VAR_GLOBAL variable is the
      row whose name holds "<.NAME>" (as Ch1.M1_T_bstampin<.mM1_bsi_datazs1> holds
      mM1_bsi_datazs1); NAME=VALUE sets a variable of the PROGRAM before its first cycle
      (SendEvery=T#500MS).
  st_plc.py call PROGRAM.st FUNCTION ARG...
      Prints the FUNCTION's result for the whole-number arguments.
  st_plc.py python PROGRAM.st
      Prints the translation.
"""

import asyncio
import csv
import re
import sys


class StError(Exception):
    pass


# --- The text into tokens --------------------------------------------------------

TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>\(\*.*?\*\)|//[^\n]*)
  | (?P<time>(?:T|TIME)\#[0-9A-Za-z_.]+)
  | (?P<number>\d+)
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<op>:=|<>|<=|>=|\.\.|[=<>+\-*/()\[\],;:.])
""", re.VERBOSE | re.DOTALL)

KEYWORDS = {
    "FUNCTION", "END_FUNCTION", "FUNCTION_BLOCK", "END_FUNCTION_BLOCK", "PROGRAM",
    "END_PROGRAM", "VAR", "VAR_INPUT", "VAR_OUTPUT", "VAR_IN_OUT", "VAR_GLOBAL", "END_VAR",
    "IF", "THEN", "ELSIF", "ELSE", "END_IF", "FOR", "TO", "BY", "DO", "END_FOR", "ARRAY",
    "OF", "TRUE", "FALSE", "AND", "OR", "XOR", "NOT", "MOD",
}


# Words of the language that the subset leaves out: refused by name.
OUTSIDE = {
    "WHILE", "END_WHILE", "REPEAT", "UNTIL", "END_REPEAT", "CASE", "END_CASE", "EXIT",
    "RETURN", "CONTINUE", "POINTER", "REF_TO", "STRING", "WSTRING", "REAL", "LREAL", "STRUCT",
    "TYPE", "VAR_TEMP", "VAR_EXTERNAL", "CONSTANT", "RETAIN", "AT", "METHOD", "INTERFACE",
}


def tokens(text):
    out = []
    at = 0
    line = 1
    while at < len(text):
        m = TOKEN.match(text, at)
        if not m:
            raise StError(f"line {line}: not in the subset: {text[at:at + 20]!r}")
        kind = m.lastgroup
        value = m.group()
        if kind == "name" and value.upper() in KEYWORDS | OUTSIDE:
            kind, value = "key", value.upper()
        if kind not in ("space", "comment"):
            out.append((kind, value, line))
        line += value.count("\n") if kind in ("space", "comment") else 0
        at = m.end()
    out.append(("end", "", line))
    return out


def time_ms(literal):
    """T#1M30S500MS as milliseconds."""
    body = literal.split("#", 1)[1].upper().replace("_", "")
    total = 0.0
    for number, unit in re.findall(r"(\d+(?:\.\d+)?)(MS|H|M|S)", body):
        total += float(number) * {"MS": 1, "S": 1000, "M": 60000, "H": 3600000}[unit]
    if not re.fullmatch(r"(?:\d+(?:\.\d+)?(?:MS|H|M|S))+", body):
        raise StError(f"a time literal outside the subset: {literal}")
    return int(total)


# --- The run-time that the translation calls -------------------------------------

RANGES = {"INT": (-32768, 32767), "DINT": (-2 ** 31, 2 ** 31 - 1)}


def checked(kind, value):
    if kind == "BOOL":
        return bool(value)
    value = int(value)
    low, high = RANGES.get(kind, (-2 ** 63, 2 ** 63 - 1))
    if not low <= value <= high:
        raise OverflowError(f"{value} does not fit {kind}")
    return value


class Cell:
    """A scalar variable; VAR_IN_OUT binds the caller's own."""

    def __init__(self, kind, value=0):
        self.kind = kind
        self.v = checked(kind, value)

    def set(self, value):
        self.v = checked(self.kind, value)


class Array:
    def __init__(self, kind, low, high):
        self.kind, self.low, self.high = kind, low, high
        self.items = [0] * (high - low + 1)

    def _at(self, index):
        if not self.low <= index <= self.high:
            raise IndexError(f"index {index} outside [{self.low}..{self.high}]")
        return index - self.low

    def get(self, index):
        return self.items[self._at(index)]

    def set(self, index, value):
        self.items[self._at(index)] = checked(self.kind, value)


class Frame:
    pass


def clock_ms():
    return int(asyncio.get_event_loop().time() * 1000)


class TON:
    """The standard on-delay timer: Q once IN has been TRUE for PT."""

    def __init__(self):
        self.v_in, self.v_pt = Cell("BOOL", False), Cell("TIME", 0)
        self.v_q, self.v_et = Cell("BOOL", False), Cell("TIME", 0)
        self.started = None

    def __call__(self, **args):
        for name, value in args.items():
            getattr(self, name).set(value)
        now = clock_ms()
        if not self.v_in.v:
            self.started = None
            self.v_q.set(False)
            self.v_et.set(0)
            return
        if self.started is None:
            self.started = now
        self.v_et.set(min(now - self.started, self.v_pt.v))
        self.v_q.set(now - self.started >= self.v_pt.v)


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def trunc_mod(a, b):
    return a - b * trunc_div(a, b)


BUILTINS = {"INT_TO_DINT": "int", "DINT_TO_INT": "_to_int"}


def _to_int(value):
    return checked("INT", value)


RUNTIME = {"Cell": Cell, "Array": Array, "Frame": Frame, "TON": TON, "trunc_div": trunc_div,
           "trunc_mod": trunc_mod, "_to_int": _to_int}


# --- The translation -------------------------------------------------------------

class Translator:
    def __init__(self, text):
        self.t = tokens(text)
        self.at = 0
        self.out = []
        self.functions = {}  # name -> list of input names
        self.blocks = {}     # name -> {"inputs", "inouts"}
        self.globals = {}    # name -> declaration
        self.program = None
        self.temp = 0

    # tokens
    def peek(self, offset=0):
        return self.t[self.at + offset]

    def take(self, kind=None, value=None):
        k, v, line = self.t[self.at]
        if (kind and k != kind) or (value and v.upper() != value):
            raise StError(f"line {line}: expected {value or kind}, found {v!r}")
        self.at += 1
        return v

    def accept(self, value):
        k, v, _ = self.peek()
        if k in ("key", "op") and v.upper() == value:
            self.at += 1
            return True
        return False

    def fail(self, what):
        raise StError(f"line {self.peek()[2]}: {what}")

    def emit(self, depth, line):
        self.out.append("    " * depth + line)

    # declarations
    def var_blocks(self):
        blocks = []
        while self.peek()[1] in ("VAR", "VAR_INPUT", "VAR_OUTPUT", "VAR_IN_OUT", "VAR_GLOBAL"):
            section = self.take()
            while not self.accept("END_VAR"):
                names = [self.take("name")]
                while self.accept(","):
                    names.append(self.take("name"))
                self.take("op", ":")
                kind = self.type_()
                init = None
                if self.accept(":="):
                    init = self.literal()
                self.take("op", ";")
                for n in names:
                    blocks.append((section, n.lower(), kind, init))
        return blocks

    def type_(self):
        if self.accept("ARRAY"):
            self.take("op", "[")
            low = self.signed_number()
            self.take("op", "..")
            high = self.signed_number()
            self.take("op", "]")
            self.take("key", "OF")
            element = self.take("name").upper()
            if element not in ("INT", "DINT"):
                self.fail(f"arrays of {element} are outside the subset")
            return ("ARRAY", element, low, high)
        name = self.take("name")
        if name.upper() in ("INT", "DINT", "BOOL", "TIME"):
            return (name.upper(),)
        if name.upper() == "TON" or name.lower() in self.blocks:
            return ("FB", name.lower())
        self.fail(f"type {name} is outside the subset")

    def signed_number(self):
        sign = -1 if self.accept("-") else 1
        return sign * int(self.take("number"))

    def literal(self):
        k, v, _ = self.peek()
        if k == "time":
            self.at += 1
            return time_ms(v)
        if v in ("TRUE", "FALSE"):
            self.at += 1
            return v == "TRUE"
        return self.signed_number()

    def new_variable(self, kind, init):
        if kind[0] == "ARRAY":
            return f"Array({kind[1]!r}, {kind[2]}, {kind[3]})"
        if kind[0] == "FB":
            return "TON()" if kind[1] == "ton" else f"FB_{kind[1]}()"
        return f"Cell({kind[0]!r}, {init if init is not None else 0!r})"

    # program organisation units
    def translate(self):
        while self.peek()[0] != "end":
            k, v, _ = self.peek()
            if v == "FUNCTION":
                self.function()
            elif v == "FUNCTION_BLOCK":
                self.block("FUNCTION_BLOCK")
            elif v == "PROGRAM":
                self.block("PROGRAM")
            elif v == "VAR_GLOBAL":
                for section, name, kind, init in self.var_blocks():
                    self.globals[name] = (kind, init)
                    self.emit(0, f"G.v_{name} = {self.new_variable(kind, init)}")
            else:
                self.fail(f"{v!r} is outside the subset")
        return "\n".join(["G = Frame()"] + self.out) + "\n"

    def function(self):
        self.take("key", "FUNCTION")
        name = self.take("name").lower()
        self.take("op", ":")
        result = self.type_()
        decls = self.var_blocks()
        inputs = [n for s, n, k, i in decls if s == "VAR_INPUT"]
        if any(s not in ("VAR_INPUT", "VAR") for s, n, k, i in decls):
            self.fail("a function takes VAR_INPUT and VAR only")
        self.functions[name] = inputs
        scope = {n: k for s, n, k, i in decls}
        scope[name] = result
        self.emit(0, f"def f_{name}(*args):")
        self.emit(1, "L = Frame()")
        self.emit(1, f"L.v_{name} = {self.new_variable(result, None)}")
        for s, n, k, i in decls:
            self.emit(1, f"L.v_{n} = {self.new_variable(k, i)}")
        for index, n in enumerate(inputs):
            self.emit(1, f"L.v_{n}.set(args[{index}])")
        self.body(("L", scope), 1, "END_FUNCTION")
        self.emit(1, f"return L.v_{name}.v")

    def block(self, what):
        self.take("key", what)
        name = self.take("name").lower()
        decls = self.var_blocks()
        self.blocks[name] = {
            "inputs": [n for s, n, k, i in decls if s == "VAR_INPUT"],
            "inouts": [n for s, n, k, i in decls if s == "VAR_IN_OUT"],
        }
        scope = {n: k for s, n, k, i in decls}
        self.emit(0, f"class FB_{name}:")
        self.emit(1, "def __init__(self):")
        for s, n, k, i in decls:
            self.emit(2, f"self.v_{n} = " + ("None" if s == "VAR_IN_OUT" else
                                             self.new_variable(k, i)))
        self.emit(2, "pass")
        self.emit(1, "def __call__(self, **args):")
        self.emit(2, "for name, value in args.items():")
        self.emit(3, f"if name in {['v_' + n for n in self.blocks[name]['inouts']]!r}:")
        self.emit(4, "setattr(self, name, value)")
        self.emit(3, "else:")
        self.emit(4, "getattr(self, name).set(value)")
        self.body(("self", scope), 2, "END_" + what)
        if what == "PROGRAM":
            self.program = name

    # statements
    def body(self, scope, depth, end):
        self.statements(scope, depth, (end,))
        self.take("key", end)

    def statements(self, scope, depth, ends):
        start = len(self.out)
        while self.peek()[1] not in ends:
            self.statement(scope, depth)
        if len(self.out) == start:
            self.emit(depth, "pass")

    def statement(self, scope, depth):
        k, v, _ = self.peek()
        if v == "IF":
            self.take()
            self.emit(depth, f"if {self.expression(scope)}:")
            self.take("key", "THEN")
            self.statements(scope, depth + 1, ("ELSIF", "ELSE", "END_IF"))
            while self.accept("ELSIF"):
                self.emit(depth, f"elif {self.expression(scope)}:")
                self.take("key", "THEN")
                self.statements(scope, depth + 1, ("ELSIF", "ELSE", "END_IF"))
            if self.accept("ELSE"):
                self.emit(depth, "else:")
                self.statements(scope, depth + 1, ("END_IF",))
            self.take("key", "END_IF")
        elif v == "FOR":
            self.take()
            counter = self.variable(scope, self.take("name"))
            self.take("op", ":=")
            first = self.expression(scope)
            self.take("key", "TO")
            last = self.expression(scope)
            step = self.expression(scope) if self.accept("BY") else "1"
            self.take("key", "DO")
            self.temp += 1
            end, by = f"_end{self.temp}", f"_by{self.temp}"
            self.emit(depth, f"{end}, {by} = {last}, {step}")
            self.emit(depth, f"{counter}.set({first})")
            self.emit(depth, f"while ({counter}.v <= {end}) if {by} > 0 else "
                             f"({counter}.v >= {end}):")
            self.statements(scope, depth + 1, ("END_FOR",))
            self.emit(depth + 1, f"{counter}.set({counter}.v + {by})")
            self.take("key", "END_FOR")
        elif k == "name":
            name = self.take()
            if self.peek()[1] == "(":
                self.emit(depth, self.block_call(scope, name))
            else:
                target, index = self.target(scope, name)
                self.take("op", ":=")
                value = self.expression(scope)
                self.emit(depth, f"{target}.set({index}{value})" if index else
                          f"{target}.set({value})")
        else:
            self.fail(f"{v!r} is outside the subset")
        self.take("op", ";")

    def variable(self, scope, name):
        prefix, names = scope
        name = name.lower()
        if name in names:
            return f"{prefix}.v_{name}"
        if name in self.globals:
            return f"G.v_{name}"
        self.fail(f"unknown variable {name}")

    def kind_of(self, scope, name):
        prefix, names = scope
        name = name.lower()
        return names.get(name) or self.globals.get(name, ((None,),))[0]

    def target(self, scope, name):
        """The object that an assignment sets, and the index when an array's."""
        obj = self.variable(scope, name)
        if self.accept("["):
            index = self.expression(scope)
            self.take("op", "]")
            return obj, f"{index}, "
        if self.accept("."):
            return f"{obj}.v_{self.take('name').lower()}", ""
        return obj, ""

    def block_call(self, scope, name):
        kind = self.kind_of(scope, name)
        if kind[0] != "FB":
            self.fail(f"{name} is no function block instance")
        inouts = [] if kind[1] == "ton" else self.blocks[kind[1]]["inouts"]
        self.take("op", "(")
        args = []
        while not self.accept(")"):
            param = self.take("name").lower()
            self.take("op", ":=")
            if param in inouts:
                args.append(f"v_{param}={self.variable(scope, self.take('name'))}")
            else:
                args.append(f"v_{param}={self.expression(scope)}")
            self.accept(",")
        return f"{self.variable(scope, name)}({', '.join(args)})"

    # expressions, from the weakest binding up
    def binary(self, scope, operators, lower):
        left = lower(scope)
        while self.peek()[1] in operators:
            op = self.take()
            right = lower(scope)
            left = operators[op](left, right)
        return left

    def expression(self, scope):
        return self.binary(scope, {"OR": lambda a, b: f"({a} or {b})"}, self.xor_)

    def xor_(self, scope):
        return self.binary(scope, {"XOR": lambda a, b: f"(bool({a}) != bool({b}))"}, self.and_)

    def and_(self, scope):
        return self.binary(scope, {"AND": lambda a, b: f"({a} and {b})"}, self.equality)

    def equality(self, scope):
        return self.binary(scope, {"=": lambda a, b: f"({a} == {b})",
                                   "<>": lambda a, b: f"({a} != {b})"}, self.relation)

    def relation(self, scope):
        return self.binary(scope, {op: (lambda o: lambda a, b: f"({a} {o} {b})")(op)
                                   for op in ("<", ">", "<=", ">=")}, self.sum_)

    def sum_(self, scope):
        return self.binary(scope, {"+": lambda a, b: f"({a} + {b})",
                                   "-": lambda a, b: f"({a} - {b})"}, self.product)

    def product(self, scope):
        return self.binary(scope, {"*": lambda a, b: f"({a} * {b})",
                                   "/": lambda a, b: f"trunc_div({a}, {b})",
                                   "MOD": lambda a, b: f"trunc_mod({a}, {b})"}, self.unary)

    def unary(self, scope):
        if self.accept("-"):
            return f"(-{self.unary(scope)})"
        if self.accept("NOT"):
            return f"(not {self.unary(scope)})"
        return self.primary(scope)

    def primary(self, scope):
        k, v, _ = self.peek()
        if k == "number":
            self.at += 1
            return v
        if k == "time":
            self.at += 1
            return str(time_ms(v))
        if v in ("TRUE", "FALSE"):
            self.at += 1
            return str(v == "TRUE")
        if self.accept("("):
            inner = self.expression(scope)
            self.take("op", ")")
            return inner
        if k == "name":
            self.at += 1
            if self.peek()[1] == "(":
                return self.function_call(scope, v)
            obj = self.variable(scope, v)
            if self.accept("["):
                index = self.expression(scope)
                self.take("op", "]")
                return f"{obj}.get({index})"
            if self.accept("."):
                return f"{obj}.v_{self.take('name').lower()}.v"
            return f"{obj}.v"
        self.fail(f"{v!r} is outside the subset")

    def function_call(self, scope, name):
        self.take("op", "(")
        args = []
        while not self.accept(")"):
            args.append(self.expression(scope))
            self.accept(",")
        if name.upper() in BUILTINS:
            return f"{BUILTINS[name.upper()]}({', '.join(args)})"
        if name.lower() not in self.functions:
            self.fail(f"unknown function {name}")
        if len(args) != len(self.functions[name.lower()]):
            self.fail(f"{name} takes {len(self.functions[name.lower()])} arguments")
        return f"f_{name.lower()}({', '.join(args)})"


def load(path):
    with open(path, encoding="utf-8") as f:
        translator = Translator(f.read())
    source = translator.translate()
    space = dict(RUNTIME)
    exec(compile(source, path + " (translated)", "exec"), space)
    return translator, source, space


# --- The PLC ---------------------------------------------------------------------

def signed(word):
    return word - 65536 if word >= 32768 else word


class RegisterCell:
    """An INT global kept in one holding register."""

    def __init__(self, block, address):
        self.kind, self.block, self.address = "INT", block, address

    @property
    def v(self):
        return signed(self.block.getValues(self.address, 1)[0])

    def set(self, value):
        self.block.setValues(self.address, [checked("INT", value) & 0xFFFF])


class RegisterArray:
    """An ARRAY OF INT global kept in consecutive holding registers."""

    def __init__(self, block, address, low, high):
        self.kind, self.block, self.address, self.low, self.high = "INT", block, address, low, high

    def _at(self, index):
        if not self.low <= index <= self.high:
            raise IndexError(f"index {index} outside [{self.low}..{self.high}]")
        return self.address + index - self.low

    def get(self, index):
        return signed(self.block.getValues(self._at(index), 1)[0])

    def set(self, index, value):
        self.block.setValues(self._at(index), [checked("INT", value) & 0xFFFF])


def tag_rows(path):
    rows = []
    with open(path, encoding="utf-8-sig") as f:
        for fields in csv.reader(line for line in f if not line.lstrip().startswith("#")):
            fields = [x.strip() for x in fields]
            if not fields or fields[0] == "name" or not fields[0]:
                continue
            rows.append({"name": fields[0], "unit": int(fields[1]), "table": fields[2],
                         "address": int(fields[3]), "type": fields[4], "count": int(fields[5])})
    return rows


async def serve(st_path, map_path, settings):
    from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                    ModbusSlaveContext)
    from pymodbus.server.async_io import ModbusTcpServer

    translator, _, space = load(st_path)
    rows = tag_rows(map_path)
    size = max(r["address"] + r["count"] for r in rows)
    block = ModbusSequentialDataBlock(0, [0] * size)
    G = space["G"]
    for name, (kind, _) in translator.globals.items():
        row = next((r for r in rows if f"<.{name}>" in r["name"].lower()), None)
        if row is None:
            sys.exit(f"st_plc: no tag holds the global {name}")
        length = kind[3] - kind[2] + 1 if kind[0] == "ARRAY" else 1
        if (row["unit"], row["table"], row["type"], row["count"]) != (1, "holding", "int16",
                                                                      length):
            sys.exit(f"st_plc: the tag of {name} is not {length} int16 of unit 1's holding")
        setattr(G, "v_" + name, RegisterArray(block, row["address"], kind[2], kind[3])
                if kind[0] == "ARRAY" else RegisterCell(block, row["address"]))
    program = space["FB_" + translator.program]()
    for setting in settings:
        name, _, value = setting.partition("=")
        literal = Translator(value)
        getattr(program, "v_" + name.lower()).set(literal.literal())
    context = ModbusServerContext(slaves={1: ModbusSlaveContext(hr=block, zero_mode=True)},
                                  single=False)
    server = ModbusTcpServer(context, address=("127.0.0.1", 0))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print("port", server.server.sockets[0].getsockname()[1], flush=True)
    while True:
        program()
        await asyncio.sleep(0.01)
    await task


def main():
    command, st_path = sys.argv[1], sys.argv[2]
    try:
        if command == "serve":
            asyncio.run(serve(st_path, sys.argv[3], sys.argv[4:]))
        elif command == "call":
            _, _, space = load(st_path)
            print(space["f_" + sys.argv[3].lower()](*[int(a) for a in sys.argv[4:]]))
        elif command == "python":
            print(load(st_path)[1])
        else:
            sys.exit("unknown command " + command)
    except StError as e:
        sys.exit(f"{st_path}: {e}")


if __name__ == "__main__":
    main()
