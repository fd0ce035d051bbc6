#!/usr/bin/python3
"""Takes every C++ block of a Markdown page into a file of its own and writes the CMake
project that builds them against the installed SDK: a block with a `main` is a program,
every other one a library of its own. It also checks that every header of ours a block
includes is named on the page outside its blocks (so the page says where each thing it
uses comes from).

    extract.py PAGE.md OUT_DIR
"""

import os
import re
import sys


def main():
    page, out = sys.argv[1], sys.argv[2]
    text = open(page, encoding="utf-8").read()
    blocks = re.findall(r"^```cpp\n(.*?)^```", text, flags=re.S | re.M)
    prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    if not blocks:
        sys.exit(f"{page}: no C++ block")
    os.makedirs(out, exist_ok=True)
    targets = []
    missing = []
    for n, code in enumerate(blocks, 1):
        name = f"snippet{n:02d}"
        with open(os.path.join(out, name + ".cpp"), "w", encoding="utf-8") as f:
            f.write(code)
        for header in re.findall(r'^#include "([^"]+)"', code, flags=re.M):
            if f"`{header}`" not in prose:
                missing.append(f"block {n}: {header}")
        targets.append((name, re.search(r"^int main\(", code, flags=re.M) is not None))
    if missing:
        sys.exit(f"{page}: headers the page does not name: " + ", ".join(missing))
    with open(os.path.join(out, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write("cmake_minimum_required(VERSION 3.25)\n"
                "project(doc_snippets LANGUAGES CXX)\n"
                "set(CMAKE_CXX_STANDARD 20)\n"
                "set(CMAKE_CXX_STANDARD_REQUIRED ON)\n"
                "find_package(Varkelon CONFIG REQUIRED)\n"
                "find_package(Qt6 REQUIRED COMPONENTS Widgets)\n")
        for name, program in targets:
            kind = "add_executable" if program else "add_library"
            extra = "" if program else " OBJECT"
            f.write(f"{kind}({name}{extra} {name}.cpp)\n"
                    f"target_link_libraries({name} PRIVATE Varkelon::Widgets Varkelon::Runtime)\n"
                    f"target_compile_options({name} PRIVATE -Wall -Wextra -Werror)\n")
    print(f"{len(targets)} blocks, {sum(p for _, p in targets)} of them programs")


if __name__ == "__main__":
    main()
