#!/usr/bin/env python3
"""The catalogue builder refuses damaged reference data: each case copies
data/fiscal, damages one file and expects the build step to fail naming the
fault, so a bad table can never reach the program."""
import shutil, subprocess, sys, tempfile
from pathlib import Path

builder, data = sys.argv[1], Path(sys.argv[2])

def damage_text(name, old, new):
    def f(d):
        p = d / name
        text = p.read_text(encoding="utf-8")
        assert old in text, (name, old)
        p.write_text(text.replace(old, new, 1), encoding="utf-8")
    return f

cases = [
    ("CEST repetido", damage_text("cest_itens.json", '"cest": "0100200"', '"cest": "0100100"')),
    ("CEST com tamanho errado", damage_text("cest_itens.json", '"cest": "0100200"', '"cest": "010020"')),
    ("cClassTrib repetido", damage_text("cclasstrib.json", '"cClassTrib": "000002"', '"cClassTrib": "000001"')),
    ("ausente da tabela cClassTrib", damage_text("ncm_anexo_lc214_candidatos.csv", "10062010,I,1,200003", "10062010,I,1,299999")),
    ("cTribNac repetido", damage_text("anexo_b_ctribnac.csv", "010201,01.02", "010101,01.02")),
    ("sem palavras para o serviço", damage_text("servicos_kw.tsv", "010101\t", "019999\t")),
]
failed = []
for expected, damage in cases:
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp) / "data"
        shutil.copytree(data, d)
        damage(d)
        r = subprocess.run([builder, str(d), str(Path(tmp) / "out")], capture_output=True, text=True)
        if r.returncode == 0 or expected not in r.stderr:
            failed.append(f"{expected}: rc={r.returncode} {r.stderr.strip()}")
with tempfile.TemporaryDirectory() as tmp:
    r = subprocess.run([builder, str(data), str(Path(tmp) / "out")], capture_output=True, text=True)
    if r.returncode != 0:
        failed.append("os dados como estão: " + r.stderr.strip())
for f in failed:
    print("falhou:", f)
sys.exit(1 if failed else 0)
