#!/usr/bin/python3
"""Reads the built Tessavo.exe as a PE file and checks what it carries: the application manifest,
the version record, no icon, a GUI subsystem, no symbols, and imports of system DLLs only.

  check_executable.py Tessavo.exe
"""

import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANG_EN_US = 1033

# DLLs that every Windows installation has in its system directory.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "msvcrt.dll", "ws2_32.dll",
    "bcrypt.dll", "crypt32.dll", "ntdll.dll", "shell32.dll", "ole32.dll", "iphlpapi.dll",
    "secur32.dll", "dwmapi.dll", "userenv.dll",
}


class PE:
    def __init__(self, data):
        self.data = data
        assert data[:2] == b"MZ", "not an MZ executable"
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0", "no PE signature"
        coff = pe + 4
        (self.machine, sections, _, self.symbol_table, self.symbols, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, coff)
        opt = coff + 20
        magic = struct.unpack_from("<H", data, opt)[0]
        assert magic == 0x20B, "not a PE32+ (64-bit) image"
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        directories = struct.unpack_from("<I", data, opt + 108)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i)
                     for i in range(directories)]
        self.sections = []
        base = opt + optional_size
        for i in range(sections):
            name, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, base + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), vaddr, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for _, vaddr, size, rawptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + rawptr
        raise ValueError("RVA %#x is in no section" % rva)

    def cstring(self, rva):
        off = self.offset(rva)
        return self.data[off:self.data.index(b"\0", off)].decode()

    def imports(self):
        rva, size = self.dirs[1]
        names = []
        if not rva:
            return names
        off = self.offset(rva)
        while True:
            lookup, _, _, name_rva, thunk = struct.unpack_from("<IIIII", self.data, off)
            if not (lookup or name_rva or thunk):
                return names
            names.append(self.cstring(name_rva))
            off += 20

    def resources(self):
        """{(type, name, language): bytes}, for numeric ids."""
        rva, _ = self.dirs[2]
        out = {}
        if not rva:
            return out
        root = self.offset(rva)

        def entries(table):
            named, numbered = struct.unpack_from("<HH", self.data, table + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, table + 16 + 8 * i)
                yield ident, target

        for type_id, type_target in entries(root):
            for name_id, name_target in entries(root + (type_target & 0x7FFFFFFF)):
                for lang_id, leaf in entries(root + (name_target & 0x7FFFFFFF)):
                    data_rva, data_size = struct.unpack_from("<II", self.data, root + leaf)
                    off = self.offset(data_rva)
                    out[(type_id, name_id, lang_id)] = self.data[off:off + data_size]
        return out


def parse_version(block):
    """VS_VERSIONINFO as (fixed file info tuple, {string key: value}, translations)."""

    def node(data, pos):
        length, value_length, kind = struct.unpack_from("<HHH", data, pos)
        end = pos + length
        key_start = pos + 6
        key_end = key_start
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[key_start:key_end].decode("utf-16-le")
        value_pos = (key_end + 2 + 3) & ~3
        value_bytes = value_length * (2 if kind == 1 else 1)
        value = data[value_pos:value_pos + value_bytes]
        children = []
        child = (value_pos + value_bytes + 3) & ~3
        while child < end:
            c = node(data, child)
            children.append(c)
            child = (child + c["length"] + 3) & ~3
        return {"length": length, "key": key, "kind": kind, "value": value, "children": children}

    root = node(block, 0)
    assert root["key"] == "VS_VERSION_INFO", root["key"]
    fixed = struct.unpack("<13I", root["value"])
    strings, translations = {}, []
    for child in root["children"]:
        if child["key"] == "StringFileInfo":
            for table in child["children"]:
                for entry in table["children"]:
                    text = entry["value"].decode("utf-16-le").rstrip("\0")
                    strings[(table["key"], entry["key"])] = text
        elif child["key"] == "VarFileInfo":
            for var in child["children"]:
                words = struct.unpack("<%dH" % (len(var["value"]) // 2), var["value"])
                translations.append((var["key"], words))
    return fixed, strings, translations


failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


def check_manifest(text):
    ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
          "ws05": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
          "ws16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
    root = ET.fromstring(text)
    expect(root.tag == "{%s}assembly" % ns["v1"], "manifest root %s" % root.tag)
    expect(root.get("manifestVersion") == "1.0", "manifestVersion")
    identity = root.find("v1:assemblyIdentity", ns)
    expect(identity is not None and dict(identity.attrib) == {
        "version": "1.0.0.0", "processorArchitecture": "*", "name": "Tessavo", "type": "win32"},
        "assembly identity %s" % (identity.attrib if identity is not None else None))
    deps = root.findall("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns)
    expect(len(deps) == 1 and dict(deps[0].attrib) == {
        "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
        "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"},
        "common controls dependency %s" % [d.attrib for d in deps])
    settings = root.find("v3:application/v3:windowsSettings", ns)
    expect(settings is not None, "no windowsSettings")
    if settings is not None:
        aware = settings.find("ws05:dpiAware", ns)
        awareness = settings.find("ws16:dpiAwareness", ns)
        expect(aware is not None and aware.text == "true/pm", "dpiAware")
        expect(awareness is not None and awareness.text == "PerMonitorV2", "dpiAwareness")


def check_version(block):
    fixed, strings, translations = parse_version(block)
    (signature, _, file_ms, file_ls, product_ms, product_ls, flags_mask, flags, os_, file_type,
     subtype, date_ms, date_ls) = fixed
    expect(signature == 0xFEEF04BD, "fixed info signature %#x" % signature)
    expect((file_ms, file_ls) == (0x00010001, 0x00010000), "file version %#x.%#x" % (file_ms, file_ls))
    expect((product_ms, product_ls) == (0x00010001, 0x00010000), "product version")
    expect(flags_mask == 0x3F, "flags mask %#x" % flags_mask)
    expect(flags == 0, "flags %#x" % flags)
    expect(os_ == 0x40004, "operating system %#x" % os_)
    expect(file_type == 1, "file type %d" % file_type)
    expect(subtype == 0, "subtype %d" % subtype)
    expect((date_ms, date_ls) == (0, 0), "date")
    want = {
        "Comments": "Local USB Redirector tunnel utility", "CompanyName": "Tessavo",
        "FileDescription": "Tessavo", "FileVersion": "1.1.1", "InternalName": "Tessavo",
        "OriginalFilename": "Tessavo.exe", "ProductName": "Tessavo", "ProductVersion": "1.1.1",
    }
    expect(strings == {("04091200", k): v for k, v in want.items()}, "string table %s" % strings)
    expect(translations == [("Translation", (0x0409, 0x1200))], "translation %s" % translations)


def main():
    with open(sys.argv[1], "rb") as f:
        pe = PE(f.read())
    expect(pe.machine == 0x8664, "machine %#x" % pe.machine)
    expect(pe.subsystem == 2, "subsystem %d, not the Windows GUI" % pe.subsystem)
    expect(pe.symbols == 0 and pe.symbol_table == 0, "symbols left in: not stripped")
    expect(not any(name.startswith(".debug") for name, *_ in pe.sections), "debug sections")

    imports = [name.lower() for name in pe.imports()]
    expect(imports and set(imports) <= SYSTEM_DLLS,
           "imports beyond the system DLLs: %s" % sorted(set(imports) - SYSTEM_DLLS))

    resources = pe.resources()
    expect(sorted(resources) == [(RT_VERSION, 1, LANG_EN_US), (RT_MANIFEST, 1, LANG_EN_US)],
           "resources %s: want the version record and the manifest, id 1, language 1033, and "
           "nothing else (no icon)" % sorted(resources))
    if (RT_MANIFEST, 1, LANG_EN_US) in resources:
        check_manifest(resources[(RT_MANIFEST, 1, LANG_EN_US)])
    if (RT_VERSION, 1, LANG_EN_US) in resources:
        check_version(resources[(RT_VERSION, 1, LANG_EN_US)])

    for f in failures:
        print("FAIL:", f)
    print("imports:", ", ".join(imports))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
