#!/usr/bin/python3
"""Reads the benchmark documents the way a script would: every paragraph text
with python-docx, every value with openpyxl in read-only mode. Prints
"name seconds" lines, best of three."""
import sys, time, docx, openpyxl

out = sys.argv[1]


def best(fn, runs=3):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def read_docx(name):
    return [p.text for p in docx.Document(f"{out}/{name}").paragraphs]


def read_xlsx(name):
    wb = openpyxl.load_workbook(f"{out}/{name}", read_only=True)
    values = [c.value for ws in wb.worksheets for row in ws.iter_rows() for c in row]
    wb.close()
    return values


print(f"python-docx {best(lambda: read_docx('bench.docx')):.4f}")
print(f"openpyxl {best(lambda: read_xlsx('bench.xlsx')):.4f}")
print(f"openpyxl-2 {best(lambda: read_xlsx('bench2.xlsx')):.4f}")
