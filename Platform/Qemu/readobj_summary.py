#!/usr/bin/env python3
"""Condenses llvm-readobj's view of a PE32+ image (file headers, sections, base relocations, imports)
into the lines that matter for a UEFI image: machine, subsystem, sections, relocation count, imports."""
import re
import sys

text = sys.stdin.read()


def field(name):
    match = re.search(rf"^\s*{name}: (.*)$", text, re.M)
    return match.group(1).strip() if match else "?"


sections = []
for block in re.findall(r"^\s*Section \{(.*?)^\s*\}", text, re.S | re.M):
    name = re.search(r"Name: (\S+)", block).group(1)
    address = re.search(r"VirtualAddress: (0x[0-9A-F]+)", block).group(1)
    size = re.search(r"VirtualSize: (0x[0-9A-F]+)", block).group(1)
    sections.append((name, address, size))
relocations = len(re.findall(r"Type: DIR64", text))
imports = len(re.findall(r"^\s*Import \{", text, re.M))
print(f"  machine:     {field('Machine')}")
print(f"  format:      {field('Format')}")
print(f"  subsystem:   {field('Subsystem')}")
print(f"  entry:       {field('AddressOfEntryPoint')}")
print(f"  image size:  {field('SizeOfImage')}")
print("  sections:    " + ", ".join(f"{name}@{address}+{size}" for name, address, size in sections))
print(f"  base relocations (DIR64): {relocations}")
print(f"  imports:     {imports}")
