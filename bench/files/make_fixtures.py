#!/usr/bin/python3
"""Writes the benchmark documents with independent writers: a Word file of
about 5 MB (its document part near 19 MB of XML) and a 10,000-row, 10-column
workbook with shared strings and formulas."""
import sys, docx, openpyxl

out = sys.argv[1]
d = docx.Document()
text = "The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs. "
i = 0
while True:
    d.add_paragraph(f"{i} {text * 2}")
    i += 1
    if i % 2000 == 0 and len(d.element.xml) > 19_000_000:
        break
d.save(f"{out}/bench.docx")

wb = openpyxl.Workbook()
ws = wb.active
for r in range(1, 10001):
    row = []
    for c in range(10):
        if c == 9:
            row.append(f"=A{r}*2")
        elif c % 2:
            row.append(f"text {r % 500} {c}")
        else:
            row.append(r * c)
    ws.append(row)
wb.save(f"{out}/bench.xlsx")
