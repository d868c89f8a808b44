#!/usr/bin/python3
"""Reads the benchmark documents the way a script would: every paragraph text
with python-docx, every value with openpyxl in read-only mode. Prints seconds."""
import sys, time, docx, openpyxl

out = sys.argv[1]
t = time.perf_counter()
texts = [p.text for p in docx.Document(f"{out}/bench.docx").paragraphs]
print(f"python-docx {time.perf_counter() - t:.4f}")
t = time.perf_counter()
wb = openpyxl.load_workbook(f"{out}/bench.xlsx", read_only=True)
values = [c.value for ws in wb.worksheets for row in ws.iter_rows() for c in row]
print(f"openpyxl {time.perf_counter() - t:.4f}")
