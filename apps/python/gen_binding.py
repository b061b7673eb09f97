#!/usr/bin/env python3
"""Writes the binding's method table and callback trampolines from the public
header, so every public method and every On... callback is bound, with the
header's names, arguments and documentation.

    gen_binding.py HEADER TRAMPOLINES METHODS

TRAMPOLINES goes inside the trampoline class, METHODS after it.
"""

import re
import sys

# Bound by hand in the module: the event pump is Python-aware.
HAND_WRITTEN = {"ProcessEvents", "GetEventFd"}


def declarations(text):
    """(doc, declaration) of each public member of the class, in order."""
    body = text[text.index("class KIVSIP_API CKivSIPUserAgentLib"):text.index("private:")]
    doc, pending, out = [], "", []
    for raw in body.splitlines():
        line = raw.strip()
        if line.startswith("///"):
            doc.append(line[3:].strip())
            continue
        if not line or line.startswith("//") or line.startswith(("public:", "using ", "class ")):
            if not pending and not line.startswith("//"):
                doc = []
            continue
        pending = (pending + " " + line).strip()
        if pending.endswith(";") or pending.endswith("{}"):
            decl = re.sub(r"/\*(\w+)\*/", r"\1", pending)
            decl = re.sub(r"\s*\{\}$", ";", decl)
            out.append((" ".join(doc), re.sub(r"\s+", " ", decl)))
            doc, pending = [], ""
    return out


def parse(decl):
    """(virtual, return type, name, [(type, name)]) or None for what is not a method."""
    m = re.match(r"(virtual )?(.+?)\s*\b(\w+)\((.*)\)\s*(= delete)?;$", decl)
    if not m or m.group(5) or "~" in decl or "operator" in decl or "CKivSIPUserAgentLib(" in decl:
        return None
    params = []
    for p in filter(None, (x.strip() for x in m.group(4).split(","))):
        pm = re.match(r"(.+?)\s*\b(\w+)$", p)
        kind = pm.group(1).replace(" *", "*").strip()
        params.append(("std::uint64_t" if kind == "uint64" else kind, pm.group(2)))
    return bool(m.group(1)), m.group(2).strip(), m.group(3), params


def buffers(params):
    """Indexes of (data, size) pairs: a char* or unsigned char* followed by an int."""
    return {i for i, (t, _) in enumerate(params[:-1])
            if t in ("char*", "unsigned char*") and params[i + 1][0] == "int"}


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def method(ret, name, params, doc):
    pairs = buffers(params)
    args, call, names = [], [], []
    skip = set()
    for i, (t, n) in enumerate(params):
        if i in skip:
            continue
        if i in pairs:
            args.append(f"const py::bytes& {n}")
            call.append(f"{n}_buffer.data()")
            call.append(f"{n}_size")
            names.append(n)
            skip.add(i + 1)
        elif t == "const char*":
            args.append(f"const std::string& {n}")
            call.append(f"{n}.c_str()")
            names.append(n)
        else:
            args.append(f"{t} {n}")
            call.append(n)
            names.append(n)
    # Buffers are copied while the GIL is held; the engine call runs without it.
    copies = "".join(f"        std::string {params[i][1]}_buffer = {params[i][1]};\n"
                     f"        int {params[i][1]}_size = static_cast<int>({params[i][1]}_buffer.size());\n"
                     for i in sorted(pairs))
    invoke = f"self.{name}({', '.join(call)})"
    if ret == "const char*":
        result, body = "std::string", f"        const char* text = {invoke};\n        return text ? std::string(text) : std::string();\n"
    elif ret == "void":
        result, body = "void", f"        {invoke};\n"
    else:
        result, body = ret, f"        return {invoke};\n"
    lam_args = ", ".join(["CKivSIPUserAgentLib& self"] + args)
    arg_names = "".join(f", py::arg({cpp_string(n)})" for n in names)
    if pairs:
        return (f"    ua.def({cpp_string(name)}, []({lam_args}) -> {result} {{\n{copies}"
                f"        py::gil_scoped_release unlocked;\n{body}    }}, {cpp_string(doc)}{arg_names});\n")
    return (f"    ua.def({cpp_string(name)}, []({lam_args}) -> {result} {{\n{body}    }}, {cpp_string(doc)}{arg_names}"
            ", py::call_guard<py::gil_scoped_release>());\n")


def trampoline(name, params):
    pairs = buffers(params)
    sig = ", ".join(f"{t} {n}" for t, n in params)
    values = []
    for i, (t, n) in enumerate(params):
        if i in pairs:
            values.append(f"Bytes({n}, {params[i + 1][1]})")
        elif t in ("const char*", "char*"):
            values.append(f"Text({n})")
        else:
            values.append(n)
    return (f"    void {name}({sig}) override {{\n"
            f"        py::gil_scoped_acquire gil;\n"
            f"        Dispatch({cpp_string(name)}, [&] {{ return py::make_tuple({', '.join(values)}); }});\n"
            f"    }}\n")


def main():
    header, trampolines, methods_out = sys.argv[1], sys.argv[2], sys.argv[3]
    text = open(header, encoding="utf-8").read()
    methods, callbacks = [], []
    for doc, decl in declarations(text):
        parsed = parse(decl)
        if not parsed:
            continue
        virtual, ret, name, params = parsed
        if virtual:
            callbacks.append((name, params))
        elif name not in HAND_WRITTEN:
            methods.append(method(ret, name, params, doc))
    banner = "// Generated from KivSIPUserAgentLib.h by gen_binding.py; do not edit.\n\n"
    with open(trampolines, "w", encoding="utf-8") as out:
        out.write(banner)
        out.write("".join(trampoline(n, p) for n, p in callbacks))
    with open(methods_out, "w", encoding="utf-8") as out:
        out.write(banner)
        out.write("inline void BindMethods(py::class_<CKivSIPUserAgentLib, PyUserAgent>& ua) {\n")
        out.write("".join(methods))
        out.write("}\n\n")
        out.write("inline const char* const kCallbackNames[] = {\n")
        out.write("".join(f"    {cpp_string(n)},\n" for n, _ in callbacks))
        out.write("};\n")


if __name__ == "__main__":
    main()
