#!/usr/bin/python3
"""Writes examples/scanned_form.png: a synthetic bilingual intake form as a scanner would deliver
it, with a made-up patient name, citizen ID number, phone, record number, a QR code holding the
record number and a signature scribble. Every person and number on it is invented.

Deterministic: the same OpenCV build writes the same bytes. Needs Debian's python3-opencv
(with its freetype module) and fonts-wqy-microhei.

    tools/examples/make_scanned_form.py [OUTPUT]
"""

import math
import sys
from pathlib import Path

import cv2
import numpy as np

FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
WIDTH, HEIGHT = 1000, 760
INK = (30, 30, 30)
RULE = (150, 150, 150)


def citizen_id(body17: str) -> str:
    """The 18-character ID with its ISO 7064 MOD 11-2 check character."""
    weights = [7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2]
    total = sum(int(digit) * weight for digit, weight in zip(body17, weights))
    return body17 + "10X98765432"[total % 11]


RECORD_NUMBER = "MR20240517"
# The Chinese label stands right before each value; the English ones are single words, since OCR
# drops the spaces between words.
FIELDS = [
    ("Name 姓名", "李建国"),
    ("ID 身份证号", citizen_id("11010519780315451")),
    ("Phone 联系电话", "13912345678"),
    ("MRN 病历号", RECORD_NUMBER),
    ("Visit 就诊日期", "2024-05-17"),
    ("Department 科室", "心内科 Cardiology"),
]


def put(page, font, text, origin, height):
    font.putText(page, text, origin, height, INK, -1, cv2.LINE_AA, True)


def draw_qr(page, content, top_left, side):
    encoder = cv2.QRCodeEncoder.create()
    code = encoder.encode(content)  # one byte a module, quiet zone included
    scaled = cv2.resize(code, (side, side), interpolation=cv2.INTER_NEAREST)
    x, y = top_left
    page[y:y + side, x:x + side] = cv2.cvtColor(scaled, cv2.COLOR_GRAY2BGR)


def draw_signature(page, start):
    points = []
    for step in range(0, 241, 3):
        x = start[0] + step
        y = start[1] + int(14 * math.sin(step / 11.0) + 6 * math.sin(step / 4.0))
        points.append((x, y))
    cv2.polylines(page, [np.array(points, dtype=np.int32)], False, INK, 2, cv2.LINE_AA)


def make_form() -> np.ndarray:
    page = np.full((HEIGHT, WIDTH, 3), 255, dtype=np.uint8)
    font = cv2.freetype.createFreeType2()
    font.loadFontData(FONT, 0)
    put(page, font, "患者入院登记表 / Patient Intake Form", (40, 70), 40)
    cv2.line(page, (40, 95), (WIDTH - 40, 95), RULE, 2)
    for row, (label, value) in enumerate(FIELDS):
        baseline = 160 + row * 70
        put(page, font, label + "：" + value, (40, baseline), 32)
        cv2.line(page, (40, baseline + 16), (700, baseline + 16), RULE, 1)
    draw_qr(page, "MRN:" + RECORD_NUMBER, (760, 130), 190)
    put(page, font, "Signature 签名：", (40, 650), 30)
    draw_signature(page, (330, 640))
    return page


def main() -> int:
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "examples" / "scanned_form.png"
    if not cv2.imwrite(str(output), make_form(), [cv2.IMWRITE_PNG_COMPRESSION, 9]):
        print(f"cannot write {output}", file=sys.stderr)
        return 1
    print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
