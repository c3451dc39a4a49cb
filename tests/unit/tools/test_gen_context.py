"""The context generator accepts the product's manifest and refuses each kind of invalid input with
a message naming the problem."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("RURURAV_SOURCE_DIR", Path(__file__).resolve().parents[3]))
GENERATOR = SOURCE / "tools" / "gen_context.py"
PUBKEY = (SOURCE / "manifest" / "placeholder-update-key.pub.b64").read_text().strip()


class GenContextTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tmp)
        self.manifest = self.tmp / "manifest"
        shutil.copytree(SOURCE / "manifest", self.manifest)

    def run_generator(self, version="1.3.2", host="updates.example.com", pubkey=""):
        out = self.tmp / "context.cpp"
        proc = subprocess.run(
            [sys.executable, str(GENERATOR), "--manifest-dir", str(self.manifest),
             "--icons-dir", str(SOURCE / "icons"), "--version", version, "--update-host", host,
             "--pubkey", pubkey, "--default-pubkey", PUBKEY,
             "--troubleshooting-host", "rururav.com", "--out", str(out)],
            capture_output=True, text=True)
        return proc, out

    def edit(self, relative, change):
        path = self.manifest / relative
        doc = json.loads(path.read_text())
        change(doc)
        path.write_text(json.dumps(doc))

    def test_product_manifest_resolves_to_the_allowed_command_table(self):
        proc, out = self.run_generator()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        source = out.read_text()
        self.assertEqual(source.count("CommandGrant{"), 98)
        self.assertIn('"plugin:window|inner_size"', source)
        self.assertNotIn('"plugin:shell|kill"', source)
        self.assertNotIn('"plugin:opener|open_path"', source)
        for url in ("mailto:*", "tel:*", "http://*", "https://*"):
            self.assertIn(f'"{url}"', source)
        self.assertIn('c.version = "1.3.2";', source)
        # 32 by 32 RGBA: 4,096 bytes in rows of 16.
        icon = source.split("kIconRgba[] = {")[1].split("};")[0]
        self.assertEqual(len([b for b in icon.replace("\n", "").split(",") if b.strip()]), 4096)

    def test_invalid_inputs_are_refused_with_their_reason(self):
        cases = [
            ("version", dict(version="1.3"), "invalid version"),
            ("version with leading zero", dict(version="01.3.2"), "invalid version"),
            ("update host with a space", dict(host="bad host"), "URL"),
            ("pubkey not base64", dict(pubkey="not base64!"), "pubkey"),
        ]
        for name, kwargs, message in cases:
            with self.subTest(name):
                proc, _ = self.run_generator(**kwargs)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn(message, proc.stderr)

    def test_invalid_manifest_files_are_refused(self):
        def http_endpoint(doc):
            doc["plugins"]["updater"]["endpoints"] = ["http://@RURURAV_UPDATE_HOST@/u"]

        def bad_frontend(doc):
            doc["frontend"]["location"] = "localhost:9876"

        def bad_pattern(doc):
            doc["windows"] = ["ma in"]

        def unknown_permission(doc):
            doc["permissions"].append("shell:allow-everything")

        def extra_grant(doc):
            doc["permissions"].append("shell:allow-kill")

        cases = [
            ("app.json", http_endpoint, "must use a secure protocol like `https`"),
            ("app.json", bad_frontend, "frontend location"),
            ("capabilities/main.json", bad_pattern, "invalid window label pattern"),
            ("capabilities/main.json", unknown_permission, "unknown permission: shell:allow-everything"),
            ("capabilities/main.json", extra_grant, "extra ['plugin:shell|kill']"),
        ]
        for relative, change, message in cases:
            with self.subTest(message):
                shutil.rmtree(self.manifest)
                shutil.copytree(SOURCE / "manifest", self.manifest)
                self.edit(relative, change)
                proc, _ = self.run_generator()
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn(message, proc.stderr)

    def test_insecure_switch_allows_a_plain_http_endpoint(self):
        def insecure(doc):
            doc["plugins"]["updater"]["endpoints"] = ["http://@RURURAV_UPDATE_HOST@/u"]
            doc["plugins"]["updater"]["dangerousInsecureTransportProtocol"] = True
        self.edit("app.json", insecure)
        proc, _ = self.run_generator()
        self.assertEqual(proc.returncode, 0, proc.stderr)


if __name__ == "__main__":
    unittest.main()
