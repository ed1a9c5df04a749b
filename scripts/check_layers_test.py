#!/usr/bin/env python3
"""The folder-layer check on a small tree: each kind of include, by public path, private path and relative path."""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402

# The files of the small tree, each with what it includes.
FILES = {
    "include/tellaro_app/base/theme.h": [],
    "src/base/dialog_wait.h": [],
    "include/tellaro_app/screens/sale/pos_screen.h": [],
    "include/tellaro_app/workspace/catalog/qvo_catalog.h": [],
    "include/tellaro_app/shell/store_shell.h": [],
    "src/workspace/turn_wait.h": [],
}


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.folder.name)
        for path in FILES:
            self.write(path, "#pragma once\n")

    def tearDown(self):
        self.folder.cleanup()

    def write(self, path, text):
        file = self.root / "tellaro_app" / path
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_text(text, encoding="utf-8")

    def test_each_kind_of_include(self):
        # (file, its include, the word the failure carries, or None where the include is allowed)
        cases = [
            ("src/base/theme.cpp", "tellaro_app/base/theme.h", None),
            ("src/screens/sale/pos_screen.cpp", "tellaro_app/base/theme.h", None),
            ("src/screens/sale/pos_screen.cpp", "base/dialog_wait.h", None),
            ("src/screens/sale/pos_screen.cpp", "tellaro_controller/store_controller.h", None),
            ("src/workspace/catalog/qvo_catalog.cpp", "../turn_wait.h", None),
            ("src/shell/store_shell.cpp", "tellaro_app/screens/sale/pos_screen.h", None),
            ("src/shell/store_shell.cpp", "tellaro_app/workspace/catalog/qvo_catalog.h", None),
            ("src/base/theme.cpp", "tellaro_app/screens/sale/pos_screen.h", "higher"),
            ("src/base/theme.cpp", "tellaro_app/shell/store_shell.h", "higher"),
            ("include/tellaro_app/base/theme.h", "tellaro_app/shell/store_shell.h", "higher"),
            ("src/screens/sale/pos_screen.cpp", "tellaro_app/shell/store_shell.h", "higher"),
            ("src/screens/sale/pos_screen.cpp", "tellaro_app/workspace/catalog/qvo_catalog.h", "sibling"),
            ("src/workspace/catalog/qvo_catalog.cpp", "tellaro_app/screens/sale/pos_screen.h", "sibling"),
            ("src/workspace/catalog/qvo_catalog.cpp", "../../screens/sale/missing.h", None),
            ("src/base/widgets/icons.cpp", "../../workspace/turn_wait.h", "higher"),
            ("src/base/widgets/icons.cpp", "workspace/turn_wait.h", "higher"),
        ]
        for source, included, word in cases:
            with self.subTest(source=source, included=included):
                self.write(source, f'#include "{included}"\n#include <QWidget>\n')
                found = check_layers.violations(self.root)
                if word is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertEqual(found[0][:2], (f"tellaro_app/{source}", 1))
                    self.assertIn(word, found[0][2])
                    self.assertEqual(check_layers.main(["--root", str(self.root)]), 1)
                (self.root / "tellaro_app" / source).unlink()
        self.assertEqual(check_layers.main(["--root", str(self.root)]), 0)

    def test_a_file_outside_every_tier_fails(self):
        for path in ("src/gadgets/dial.cpp", "src/loose.cpp", "include/tellaro_app/loose.h"):
            with self.subTest(path=path):
                self.write(path, "int x;\n")
                found = check_layers.violations(self.root)
                self.assertEqual(len(found), 1, found)
                self.assertIn("in no tier", found[0][2])
                (self.root / "tellaro_app" / path).unlink()

    def test_tests_and_comments_are_not_read(self):
        self.write("tests/pos_screen_test.cpp", '#include "tellaro_app/shell/store_shell.h"\n')
        self.write("src/base/theme.cpp", '// #include "tellaro_app/shell/store_shell.h" was here\n')
        self.assertEqual(check_layers.violations(self.root), [])


if __name__ == "__main__":
    unittest.main()
