#!/usr/bin/env python3
"""Writes a seed corpus for url_fuzz from the conformance data: every input, base and href, and every
host of toascii.json inside an https URL. Usage: make_url_corpus.py OUTPUT_DIR"""
import hashlib
import json
import pathlib
import sys

data = pathlib.Path(__file__).resolve().parent.parent / "data" / "url"
out = pathlib.Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
seeds = set()
for entry in json.loads((data / "urltestdata.json").read_text(encoding="utf-8")):
    if isinstance(entry, dict):
        seeds.update(v for k, v in entry.items() if k in ("input", "base", "href") and isinstance(v, str))
for entry in json.loads((data / "toascii.json").read_text(encoding="utf-8")):
    if isinstance(entry, dict):
        seeds.add("https://" + entry["input"] + "/x")
for seed in seeds:
    raw = seed.encode("utf-8", "surrogatepass")
    (out / hashlib.sha1(raw).hexdigest()).write_bytes(raw)
print(f"{len(seeds)} seeds in {out}")
