#!/usr/bin/python3
"""Writes the benchmark documents with independent writers (python-docx and
openpyxl), so the reader is timed on files it did not make:

  bench.docx    a realistic report: headings, paragraphs of several runs with
                bold and italic text, tables, varied words (about 4 MB
                zipped, about 15 MB of document XML, under the 16 MiB part
                limit)
  bench.xlsx    10,000 rows x 10 columns: numbers, shared strings, formulas
  bench2.xlsx   the same shape with other data: longer, more varied strings,
                decimals, and formulas over other columns
  refused.docx  a document part above the 16 MiB limit: the reader refuses
                it, and the benchmark must report that, not time it
"""
import random
import os
import sys
import zipfile

import docx
import openpyxl

out = sys.argv[1]
rng = random.Random(27)
WORDS = ("account agent archive balance budget channel client company contract customer "
         "delivery device document employee estimate figure forecast grant invoice ledger "
         "margin meeting network office order payment pipeline policy project quarter "
         "receipt record region report revenue review runtime schedule server service "
         "session share sheet signal summary supplier task team ticket total update "
         "vendor volume workflow workspace").split()


# A vocabulary of made-up words with a long tail, as real prose has.
VOCAB = WORDS + ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 11)))
                 for _ in range(6000)]
WEIGHTS = [1 / (i + 1) ** 0.7 for i in range(len(VOCAB))]


def sentence(n):
    words = rng.choices(VOCAB, WEIGHTS, k=n)
    words[0] = words[0].capitalize()
    if rng.random() < 0.3:
        words.insert(rng.randrange(n), f"{rng.randint(1, 999999):,}")
    return " ".join(words) + rng.choice(".;:.,") + " "


def rsid():
    return f"{rng.getrandbits(32):08X}"


def run(text):
    props = []
    if rng.random() < 0.5:
        props.append('<w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/>')
    if rng.random() < 0.2:
        props.append("<w:b/><w:bCs/>")
    if rng.random() < 0.2:
        props.append("<w:i/><w:iCs/>")
    if rng.random() < 0.3:
        props.append(f'<w:sz w:val="{rng.choice((20, 22, 24))}"/><w:szCs w:val="{rng.choice((20, 22, 24))}"/>')
    props.append('<w:lang w:val="en-GB"/>')
    space = ' xml:space="preserve"' if text.endswith(" ") else ""
    return f'<w:r w:rsidR="{rsid()}" w:rsidRPr="{rsid()}"><w:rPr>{"".join(props)}</w:rPr><w:t{space}>{text}</w:t></w:r>'


def paragraph(runs, style=None):
    ppr = f'<w:pPr><w:pStyle w:val="{style}"/></w:pPr>' if style else '<w:pPr><w:spacing w:after="120"/><w:jc w:val="both"/></w:pPr>'
    body = "".join(runs)
    if rng.random() < 0.1:
        body += '<w:proofErr w:type="spellStart"/>' + run(sentence(1)) + '<w:proofErr w:type="spellEnd"/>'
    return f'<w:p w:rsidR="{rsid()}" w:rsidRDefault="{rsid()}" w:rsidP="{rsid()}">{ppr}{body}</w:p>'


def table():
    rows = []
    for _ in range(rng.randint(4, 10)):
        cells = "".join(f'<w:tc><w:tcPr><w:tcW w:w="2310" w:type="dxa"/></w:tcPr>{paragraph([run(sentence(rng.randint(1, 4)))])}</w:tc>'
                        for _ in range(4))
        rows.append(f'<w:tr w:rsidR="{rsid()}">{cells}</w:tr>')
    return ('<w:tbl><w:tblPr><w:tblStyle w:val="TableGrid"/><w:tblW w:w="0" w:type="auto"/></w:tblPr>'
            '<w:tblGrid>' + '<w:gridCol w:w="2310"/>' * 4 + '</w:tblGrid>' + "".join(rows) + '</w:tbl>')


# python-docx writes the package (styles, settings, relationships); the body
# is then written in the form Word itself saves: revision ids on paragraphs
# and runs, run properties, proofing marks, tables.
d = docx.Document()
d.add_paragraph("placeholder")
d.save(f"{out}/base.docx")
parts = []
size = 0
section = 0
while size < 15_000_000:
    section += 1
    chunk = [paragraph([run(f"{section}. " + sentence(rng.randint(3, 7)))], "Heading1")]
    for _ in range(rng.randint(6, 14)):
        chunk.append(paragraph([run(sentence(rng.randint(5, 18))) for _ in range(rng.randint(1, 6))]))
    if section % 3 == 0:
        chunk.append(table())
    text = "".join(chunk)
    size += len(text.encode())
    parts.append(text)
with zipfile.ZipFile(f"{out}/base.docx") as z:
    head, tail = z.read("word/document.xml").decode().split("<w:body>")
    sect = tail[tail.index("<w:sectPr"):]
    with zipfile.ZipFile(f"{out}/bench.docx", "w", zipfile.ZIP_DEFLATED) as w:
        for info in z.infolist():
            if info.filename == "word/document.xml":
                w.writestr(info.filename, head + "<w:body>" + "".join(parts) + sect)
            else:
                w.writestr(info, z.read(info.filename))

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

wb = openpyxl.Workbook()
ws = wb.active
for r in range(1, 10001):
    row = []
    for c in range(10):
        if c == 8:
            row.append(f"=SUM(A{r}:C{r})")
        elif c == 9:
            row.append(f"=B{r}&\" \"&D{r}")
        elif c % 3 == 1:
            row.append(" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6))) + f" {rng.randint(0, 3000)}")
        else:
            row.append(round(rng.uniform(-1e6, 1e6), rng.randint(0, 4)))
    ws.append(row)
wb.save(f"{out}/bench2.xlsx")

# Written with the standard zip writer: 17 MiB of XML compress to almost
# nothing, so the archive itself is small.
body = b'<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>' + b"x" * (17 << 20) + b"</w:t></w:r></w:p></w:body></w:document>"
with zipfile.ZipFile(f"{out}/refused.docx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", "<Types/>")
    z.writestr("word/document.xml", body)
os.remove(f"{out}/base.docx")
