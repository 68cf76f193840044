#!/usr/bin/env python3
"""Reference texts of single-precision floats, in exact decimal arithmetic.

Reads one request per line from stdin and answers one line each:
  F <bits hex> <mode> <digits>  ->  <text> <pm_stat>   (float to text)
  P <text as hex bytes>          ->  <bits hex>         (text to float)
"""
import struct
import sys
from decimal import Decimal
from fractions import Fraction

SIGN = 0x80000000
INF = 0x7F800000
DIGITS = "0123456789"


def exact_text(bits):
    """The magnitude written exactly: integer digits, '.', fraction digits."""
    value = Decimal(abs(struct.unpack("<f", struct.pack("<I", bits))[0]))
    text = format(value, "f")
    if "." not in text:
        text += "."
    integer, fraction = text.split(".")
    return integer + "." + fraction.rstrip("0")


def float_text(bits, mode, digits):
    if bits & INF == INF:
        return {INF: "#INF", SIGN | INF: "#-INF"}.get(bits, "#NaN"), 11
    t = list(exact_text(bits))
    n = min(max(digits, 1), 160)
    before_dot = t.index(".")
    leading = 0
    while leading < len(t) and t[leading] in "0.":
        leading += 1
    if before_dot > leading and n >= before_dot and len(t) > before_dot + 1:
        n += 1
    keep = n + leading
    if len(t) > keep:
        carry = 0
        for i in range(len(t) - 1, keep - 1, -1):
            if t[i] != ".":
                carry = 1 if int(t[i]) + carry >= 5 else 0
                t[i] = "0"
        i = keep - 1
        while carry and i >= 0:
            if t[i] != ".":
                d = int(t[i]) + 1
                t[i] = str(d % 10)
                carry = d // 10
            i -= 1
        if carry:
            t.insert(0, "1")
    plain = "".join(t).rstrip("0")
    if plain.endswith("."):
        plain = plain[:-1]

    if plain.startswith("0.") and len(plain) > 2:
        rest = plain[2:]
        zeros = len(rest) - len(rest.lstrip("0"))
        mant, exp = rest[zeros:], -(zeros + 1)
    else:
        integer_digits = plain.index(".") if "." in plain else len(plain)
        mant, exp = plain.replace(".", ""), integer_digits - 1
    mant = mant.rstrip("0") or "0"
    expo = mant[0] + ("." + mant[1:] if len(mant) > 1 else "")
    expo += "e" + ("-" if exp < 0 else "+") + "%03d" % abs(exp)

    text = expo if mode == 1 or (mode == 0 and len(expo) < len(plain)) else plain
    if bits & SIGN:
        text = "-" + text
    return text, 0


def parse_float(text):
    i, n = 0, len(text)

    def at(j):
        return text[j] if j < n else ""

    while at(i) == " ":
        i += 1
    negative = False
    if at(i) in ("+", "-"):
        negative = at(i) == "-"
        i += 1
    while at(i) in (" ", "0"):
        i += 1
    integer = ""
    while at(i) in DIGITS and at(i):
        integer += at(i)
        i += 1
    fraction = ""
    if at(i) == ".":
        i += 1
        while at(i) in DIGITS and at(i):
            fraction += at(i)
            i += 1
    fraction = fraction[:90]
    exponent = 0
    if at(i) in ("e", "E"):
        i += 1
        exp_negative = False
        if at(i) in ("+", "-"):
            exp_negative = at(i) == "-"
            i += 1
        while at(i) in DIGITS and at(i):
            exponent = exponent * 10 + int(at(i))
            i += 1
        if exp_negative:
            exponent = -exponent
    mantissa = int(integer + fraction or "0")
    if mantissa == 0:
        return 0
    sign = SIGN if negative else 0
    if len(integer) > 39 or exponent >= 39:
        return sign | INF
    scaled = Fraction(mantissa) * Fraction(10) ** (exponent - len(fraction)) * 2**127
    t = scaled.numerator // scaled.denominator
    if t < 2:
        return 0
    bits = t.bit_length()
    if bits - 1 >= 255:
        return sign | INF
    top = t >> (bits - 24) if bits > 24 else t << (24 - bits)
    return sign | (bits - 1) << 23 | (top & 0x7FFFFF)


def main():
    out = []
    for line in sys.stdin:
        parts = line.split()
        if parts and parts[0] == "F":
            text, stat = float_text(int(parts[1], 16), int(parts[2]), int(parts[3]))
            out.append("%s %d" % (text, stat))
        elif parts and parts[0] == "P":
            text = bytes.fromhex(parts[1] if len(parts) > 1 else "").decode("latin-1")
            out.append("%08X" % parse_float(text))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
