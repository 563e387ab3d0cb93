#!/usr/bin/python3
"""Writes examples/registry.xlsx from examples/registry.csv: the same synthetic bilingual rows,
with visit dates stored as real dates and record numbers as text, the way a registry export
from a spreadsheet program looks. Run from the repository root; the result is committed."""

import csv
import datetime
import pathlib
import sys

import openpyxl

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "examples" / "registry.csv"
TARGET = ROOT / "examples" / "registry.xlsx"
VISIT_DATE_COLUMN = 4  # 0-based position of "就诊日期 Visit date"
# A fixed stamp keeps the committed file byte-stable across regenerations.
FIXED_STAMP = datetime.datetime(2026, 1, 1)


def main() -> int:
    with SOURCE.open(encoding="utf-8-sig", newline="") as handle:
        rows = list(csv.reader(handle))
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    sheet.title = "登记表 Registry"
    for number, row in enumerate(rows):
        cells = []
        for position, value in enumerate(row):
            if number > 0 and position == VISIT_DATE_COLUMN and value:
                cells.append(datetime.date.fromisoformat(value))
            else:
                cells.append(value)
        sheet.append(cells)
    for row in sheet.iter_rows(min_row=2, min_col=VISIT_DATE_COLUMN + 1, max_col=VISIT_DATE_COLUMN + 1):
        for cell in row:
            cell.number_format = "yyyy-mm-dd"
    workbook.properties.creator = "LarkSpan examples"
    workbook.properties.created = FIXED_STAMP
    workbook.properties.modified = FIXED_STAMP
    workbook.save(TARGET)
    print(TARGET)
    return 0


if __name__ == "__main__":
    sys.exit(main())
