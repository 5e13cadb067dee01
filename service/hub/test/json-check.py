#!/usr/bin/python3
# The independent side of the JSON reader's tests: python3's json module.
#
#   json-check.py suite PARSING_JS  prints one line per parsing case of the
#       suite: kind, name, the input as hex UTF-16LE code units, and for the
#       cases python3 accepts the canonical form of what it read (else "-").
#   json-check.py canon             reads hex UTF-16LE texts, one a line, from
#       standard input and prints the canonical form of each (or "-").
#
# The canonical form is a compact one both sides can write: n, t, f, i<int>,
# d<%.17g>, s"<hex code units>", [..] and {..} with the entries sorted.
import json
import sys


def canon(value):
    if value is None:
        return "n"
    if value is True:
        return "t"
    if value is False:
        return "f"
    if isinstance(value, int):
        return "i%d" % value
    if isinstance(value, float):
        return "d%.17g" % value
    if isinstance(value, str):
        units = value.encode("utf-16-be", "surrogatepass")
        return 's"' + units.hex().upper() + '"'
    if isinstance(value, list):
        return "[" + ",".join(canon(item) for item in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(sorted(canon(k) + ":" + canon(v) for k, v in value.items())) + "}"
    raise TypeError(type(value))


def canon_text(text):
    try:
        return canon(json.loads(text))
    except (ValueError, RecursionError):
        return "-"


def main():
    if sys.argv[1] == "suite":
        with open(sys.argv[2], encoding="utf-8", errors="surrogatepass") as source:
            body = source.read()
        body = body[body.index("["):].rstrip().rstrip(";")
        for case in json.loads(body):
            name = case["name"]
            text = case["input"]
            units = text.encode("utf-16-le", "surrogatepass").hex()
            expected = canon_text(text) if name.startswith("y_") else "-"
            print("%s\t%s\t%s" % (name, units or ".", expected))
    else:
        for line in sys.stdin:
            text = bytes.fromhex(line.strip()).decode("utf-16-le", "surrogatepass")
            print(canon_text(text))


main()
