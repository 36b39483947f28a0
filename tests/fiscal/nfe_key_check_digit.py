#!/usr/bin/env python3
"""Modulo-11 check digit of NF-e access keys, written apart from the C++ code:
prints each key's first 43 digits and the digit they call for."""
import sys


def check_digit(body: str) -> int:
    weights = [2, 3, 4, 5, 6, 7, 8, 9]
    total = sum(int(d) * weights[i % 8] for i, d in enumerate(reversed(body)))
    rest = total % 11
    return 0 if rest in (0, 1) else 11 - rest


for key in sys.argv[1:]:
    print(key[:43], check_digit(key[:43]))
