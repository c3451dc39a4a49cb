#!/usr/bin/env python3
"""Turns the application manifest and the permission grants under manifest/ into the compiled-in
application context (a C++ source file). Fails the build, with a message naming the problem, on an
invalid version, URL, window pattern, unknown permission, non-https update endpoint, or a grant table
that differs from manifest/allowed-commands.txt."""

import argparse
import base64
import json
import re
import struct
import sys
import zlib
from pathlib import Path
from urllib.parse import urlsplit

SEMVER = re.compile(
    r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(?:-((?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?"
    r"(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$")
LABEL_PATTERN = re.compile(r"^[A-Za-z0-9\-/:_*?\[\]!]+$")


class ManifestError(Exception):
    pass


def check_url(text, what, template=False, web=True):
    probe = text.replace("{{", "").replace("}}", "") if template else text
    parts = urlsplit(probe)
    if not parts.scheme or not re.match(r"^[a-z][a-z0-9+.-]*$", parts.scheme):
        raise ManifestError(f"{what}: not an absolute URL: {text!r}")
    if web and parts.scheme not in ("http", "https"):
        raise ManifestError(f"{what}: not an http or https URL: {text!r}")
    if parts.scheme in ("http", "https"):
        if not parts.hostname:
            raise ManifestError(f"{what}: URL without a host: {text!r}")
        try:
            parts.port
        except ValueError:
            raise ManifestError(f"{what}: invalid port in URL: {text!r}")
    if any(c.isspace() for c in text):
        raise ManifestError(f"{what}: URL contains white space: {text!r}")
    return parts


def check_window_pattern(pattern):
    if not pattern or not LABEL_PATTERN.match(pattern) or pattern.count("[") != pattern.count("]"):
        raise ManifestError(f"invalid window label pattern: {pattern!r}")


def decode_png_rgba(path):
    """Decodes a non-interlaced 8-bit RGBA or RGB PNG into (width, height, rgba bytes)."""
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ManifestError(f"{path}: not a PNG file")
    pos, idat, width, height, depth, ctype, interlace = 8, b"", 0, 0, 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if depth != 8 or ctype not in (2, 6) or interlace != 0:
        raise ManifestError(f"{path}: only 8-bit RGB/RGBA non-interlaced PNGs are supported")
    channels = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    out, prev, i = bytearray(), bytearray(stride), 0
    for _ in range(height):
        ftype, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if ftype == 1:
                line[x] = (line[x] + a) & 0xFF
            elif ftype == 2:
                line[x] = (line[x] + b) & 0xFF
            elif ftype == 3:
                line[x] = (line[x] + ((a + b) >> 1)) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
        prev = line
        if channels == 4:
            out += line
        else:
            for x in range(width):
                out += line[x * 3:x * 3 + 3] + b"\xff"
    return width, height, bytes(out)


def load_permissions(directory):
    """Returns {identifier: {"commands": [...], "permissions": [...], "scope": {...}}}."""
    table = {}
    for path in sorted(Path(directory).glob("*.json")):
        doc = json.loads(path.read_text())
        component = doc["component"]
        for name, body in doc["permissions"].items():
            ident = f"{component}:{name}"
            if name.startswith(f"{component}:"):
                ident = f"{component}:{name[len(component) + 1:]}" if component != "core" else f"core:{name}"
            entry = dict(body)
            entry["permissions"] = [p if ":" in p else f"{component}:{p}" for p in body.get("permissions", [])]
            if component == "core":
                entry["permissions"] = [p if p.startswith("core:") else f"core:{p}" for p in entry["permissions"]]
            table[ident] = entry
    return table


def resolve(ident, table, seen=()):
    if ident not in table:
        raise ManifestError(f"unknown permission: {ident}")
    if ident in seen:
        raise ManifestError(f"permission set includes itself: {ident}")
    entry = table[ident]
    commands, scopes = list(entry.get("commands", [])), []
    if "scope" in entry:
        scopes.append((ident.split(":")[0], entry["scope"]))
    for inner in entry.get("permissions", []):
        c, s = resolve(inner, table, seen + (ident,))
        commands += c
        scopes += s
    return commands, scopes


def cxx_string(text):
    out = ['"']
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F and ch != "?":
            out.append(ch)
        else:
            out.append(f'\\{byte:03o}')
    out.append('"')
    return "".join(out)


def generate(args):
    root = Path(args.manifest_dir)
    text = (root / "app.json").read_text()
    pubkey = args.pubkey or args.default_pubkey
    text = (text.replace("@RURURAV_VERSION@", args.version)
            .replace("@RURURAV_UPDATE_HOST@", args.update_host)
            .replace("@RURURAV_UPDATE_PUBKEY@", pubkey))
    app = json.loads(text)

    if not SEMVER.match(app["version"]):
        raise ManifestError(f"invalid version: {app['version']!r} is not a semantic version")
    if not re.match(r"^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$", app["identifier"]):
        raise ManifestError(f"invalid application identifier: {app['identifier']!r}")
    frontend = app["frontend"]["location"]
    check_url(frontend, "frontend location")
    check_url(app["frontend"]["devLocation"], "development frontend location")
    if not re.match(r"^[A-Za-z0-9.-]+$", args.troubleshooting_host):
        raise ManifestError(f"invalid troubleshooting host: {args.troubleshooting_host!r}")
    if not re.fullmatch(r"[1-9][0-9]{0,18}", str(args.package_limit)):
        raise ManifestError(f"invalid update package limit: {args.package_limit!r}")

    updater = app["plugins"]["updater"]
    insecure = bool(updater.get("dangerousInsecureTransportProtocol") or
                    updater.get("dangerous-insecure-transport-protocol"))
    for endpoint in updater.get("endpoints", []):
        parts = check_url(endpoint, "updater endpoint", template=True)
        if parts.scheme != "https" and not insecure:
            raise ManifestError("The configured updater endpoint must use a secure protocol like `https`.")
    try:
        key_text = base64.b64decode(updater["pubkey"], validate=True).decode("utf-8")
    except Exception:
        raise ManifestError("updater pubkey is not the base64 text of a minisign public key file")
    if not key_text.startswith("untrusted comment:") or len(key_text.splitlines()) < 2:
        raise ManifestError("updater pubkey is not the base64 text of a minisign public key file")

    windows = app["windows"]
    labels = [w["label"] for w in windows]
    if len(set(labels)) != len(labels):
        raise ManifestError("duplicate window label")

    table = load_permissions(root / "permissions")
    capabilities = [json.loads(p.read_text()) for p in sorted((root / "capabilities").glob("*.json"))]
    grants, scopes = {}, {}
    for cap in capabilities:
        for pattern in cap["windows"]:
            check_window_pattern(pattern)
        for ident in cap["permissions"]:
            commands, cap_scopes = resolve(ident, table)
            for command in commands:
                grants.setdefault(command, set()).update(cap["windows"])
            for component, scope in cap_scopes:
                merged = scopes.setdefault(component, {"allow": [], "deny": []})
                merged["allow"] += [e["url"] for e in scope.get("allow", [])]
                merged["deny"] += [e["url"] for e in scope.get("deny", [])]
    expected = [l.strip() for l in (root / "allowed-commands.txt").read_text().splitlines()
                if l.strip() and not l.startswith("#")]
    if sorted(grants) != sorted(expected):
        missing = sorted(set(expected) - set(grants))
        extra = sorted(set(grants) - set(expected))
        raise ManifestError(f"grants resolve to a different command table: missing {missing}, extra {extra}")

    width, height, rgba = decode_png_rgba(Path(args.icons_dir) / "32x32.png")
    if (width, height) != (32, 32) or len(rgba) != 4096:
        raise ManifestError("icons/32x32.png must be a 32 by 32 image")

    lines = ['// Generated at build time from manifest/; do not edit.',
             '#include "shell/context.hpp"', '',
             'namespace rururav::shell {', '', 'namespace {',
             'const std::uint8_t kIconRgba[] = {']
    for i in range(0, len(rgba), 16):
        lines.append("    " + ", ".join(str(b) for b in rgba[i:i + 16]) + ",")
    lines.append('};')
    lines.append('}  // namespace')
    lines.append('')
    lines.append('Result<Context> generated_context() {')
    lines.append('    Context c;')
    lines.append(f'    c.product_name = {cxx_string(app["productName"])};')
    lines.append(f'    c.version = {cxx_string(app["version"])};')
    lines.append(f'    c.identifier = {cxx_string(app["identifier"])};')
    lines.append(f'    c.package_name = {cxx_string(app["package"]["name"])};')
    lines.append(f'    c.package_description = {cxx_string(app["package"]["description"])};')
    lines.append(f'    c.frontend_location = {cxx_string(frontend)};')
    lines.append(f'    c.troubleshooting_host = {cxx_string(args.troubleshooting_host)};')
    lines.append(f'    c.update_package_limit = {int(args.package_limit)}ULL;')
    lines.append(f'    c.icon = Image{{32, 32, std::vector<std::uint8_t>(std::begin(kIconRgba), std::end(kIconRgba))}};')
    for w in windows:
        lines.append('    {')
        lines.append('        WindowConfig w;')
        lines.append(f'        w.label = {cxx_string(w["label"])};')
        lines.append(f'        w.title = {cxx_string(w["title"])};')
        lines.append(f'        w.url = {cxx_string(w["url"])};')
        for key, field in (("width", "width"), ("height", "height"), ("minWidth", "min_width"),
                           ("minHeight", "min_height")):
            lines.append(f'        w.{field} = {int(w[key])};')
        for key, field in (("create", "create"), ("visible", "visible"), ("center", "center"),
                           ("resizable", "resizable"), ("maximizable", "maximizable"),
                           ("minimizable", "minimizable"), ("closable", "closable"),
                           ("decorations", "decorations"), ("focus", "focus"),
                           ("skipTaskbar", "skip_taskbar"), ("dragDropEnabled", "drag_drop"),
                           ("zoomHotkeysEnabled", "zoom_hotkeys"), ("javascript", "javascript"),
                           ("incognito", "incognito")):
            lines.append(f'        w.{field} = {"true" if w[key] else "false"};')
        lines.append('        c.windows.push_back(std::move(w));')
        lines.append('    }')
    lines.append(f'    c.updater_config_json = {cxx_string(json.dumps(updater))};')
    for command in sorted(grants):
        pats = ", ".join(cxx_string(p) for p in sorted(grants[command]))
        lines.append(f'    c.allowed_commands.push_back(CommandGrant{{{cxx_string(command)}, {{{pats}}}}});')
    for component, scope in sorted(scopes.items()):
        allow = ", ".join(cxx_string(u) for u in scope["allow"])
        deny = ", ".join(cxx_string(u) for u in scope["deny"])
        lines.append(f'    c.url_scopes.push_back(UrlScope{{{cxx_string(component)}, {{{allow}}}, {{{deny}}}}});')
    lines.append('    return c;')
    lines.append('}')
    lines.append('')
    lines.append('}  // namespace rururav::shell')
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--manifest-dir", required=True)
    parser.add_argument("--icons-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--update-host", required=True)
    parser.add_argument("--pubkey", default="")
    parser.add_argument("--default-pubkey", required=True)
    parser.add_argument("--troubleshooting-host", required=True)
    parser.add_argument("--package-limit", default="1073741824",
                        help="most bytes of an update package (a decimal number)")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    try:
        source = generate(args)
    except (ManifestError, KeyError, ValueError) as error:
        print(f"manifest error: {error}", file=sys.stderr)
        return 1
    out = Path(args.out)
    if not out.exists() or out.read_text() != source:
        out.write_text(source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
