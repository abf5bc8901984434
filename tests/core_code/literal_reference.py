# Reads {"literals": [...], "modules": [...]} on stdin and answers what Python makes of each text.
import ast
import json
import sys


def enc(v):
    if v is None:
        return ["none"]
    if v is Ellipsis:
        return ["ellipsis"]
    if isinstance(v, bool):
        return ["bool", v]
    if isinstance(v, int):
        return ["int", str(v)]
    if isinstance(v, float):
        return ["float", repr(v)]
    if isinstance(v, complex):
        return ["complex", repr(v.real), repr(v.imag)]
    if isinstance(v, str):
        return ["str", v]
    if isinstance(v, bytes):
        return ["bytes", v.hex()]
    if isinstance(v, list):
        return ["list", [enc(x) for x in v]]
    if isinstance(v, tuple):
        return ["tuple", [enc(x) for x in v]]
    if isinstance(v, dict):
        return ["dict", [[enc(k), enc(x)] for k, x in v.items()]]
    raise TypeError(type(v).__name__)


def literal(text):
    try:
        return {"ok": enc(ast.literal_eval(text))}
    except Exception as e:
        return {"error": type(e).__name__}


def module(text):
    try:
        tree = ast.parse(text)
    except SyntaxError as e:
        return {"error": "SyntaxError"}
    out = []
    for stmt in tree.body:
        if isinstance(stmt, ast.Assign) and len(stmt.targets) == 1 and isinstance(stmt.targets[0], ast.Name):
            try:
                value = enc(ast.literal_eval(stmt.value))
            except Exception:
                value = None
            out.append([stmt.targets[0].id, isinstance(stmt.value, ast.Constant), value])
    return {"ok": out}


request = json.load(sys.stdin)
json.dump({"literals": [literal(t) for t in request["literals"]],
           "modules": [module(t) for t in request["modules"]]}, sys.stdout)
