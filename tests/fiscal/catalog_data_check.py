#!/usr/bin/env python3
"""Counts the official inputs in data/fiscal independently of the builder and
checks them against the seven embedded members: each member passes gzip -t,
holds one document named after it, has the counts the sources give, and the
sizes add up to the constant the program reports."""
import csv, gzip, json, re, subprocess, sys
from pathlib import Path

data, out = Path(sys.argv[1]), Path(sys.argv[2])
fail = []

def check(ok, what):
    if not ok:
        fail.append(what)

nodes = json.load(open(data / "siscomex_nomenclatura_ncm_vigente_2026-08-13.json", encoding="utf-8"))
ncm_codes = [n["Codigo"].replace(".", "") for n in nodes["Nomenclaturas"]]
expected = {
    "ncm.json": sum(1 for c in ncm_codes if len(c) == 8),
    "cest.json": len(json.load(open(data / "cest_itens.json", encoding="utf-8"))["itens"]),
    "cclasstrib.json": len(json.load(open(data / "cclasstrib.json", encoding="utf-8"))["itens"]),
    "ncm_rtc.json": len({r["ncm"] for r in csv.DictReader(open(data / "ncm_anexo_lc214_candidatos.csv", encoding="utf-8"))
                         if r["cclasstrib_candidatos_nfe_nfce"].split()}),
    "cbenef.json": 0,
    "anp.json": 0,
}
national = {r["item_lc116"] for r in csv.DictReader(open(data / "anexo_b_ctribnac.csv", encoding="utf-8"))}
with_nbs = {r["item_lc116_preenchido"] for r in csv.DictReader(open(data / "anexo_viii_lc116_nbs_indop_cclasstrib.csv", encoding="utf-8"))
            if r["NBS"].strip()}
expected["nbs_lc116.json"] = len(national & with_nbs)

total = 0
for name, count in expected.items():
    member = out / (name + ".gz")
    check(subprocess.run(["gzip", "-t", str(member)]).returncode == 0, f"gzip -t {name}")
    raw = member.read_bytes()
    total += len(raw)
    check(raw[3] & 0x08 and raw[10:10 + len(name) + 1] == name.encode() + b"\0", f"{name}: nome no cabeçalho")
    check(raw[4:8] == b"\0\0\0\0", f"{name}: carimbo de hora zero")
    doc = json.loads(gzip.decompress(raw).decode("utf-8"))
    got = len(doc) if name == "ncm_rtc.json" else len(doc["items"])
    check(got == count, f"{name}: {got} itens, as fontes dão {count}")
doc = json.loads(gzip.decompress((out / "ncm.json.gz").read_bytes()))
check(doc["meta"] == {"updated": nodes["Data_Ultima_Atualizacao_NCM"], "ato": nodes["Ato"]}, "meta do NCM")
constant = re.search(r"kEmbeddedCatalogCompressedBytes = (\d+)u", (out / "fiscal_catalog_data.cpp").read_text())
check(constant and int(constant.group(1)) == total, "soma dos tamanhos comprimidos")
for f in fail:
    print("falhou:", f)
sys.exit(1 if fail else 0)
