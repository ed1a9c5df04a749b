#!/usr/bin/env python3
"""The wait check on a small tree: guarded, unowned, commented and unlisted waits, and the allow-list's rules."""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_async  # noqa: E402

SOURCE = """
QCoro::Task<> Screen::load() {
    const json a = co_await _lifetime.wait(client->get(path));
    const json b = co_await self->_lifetime.wait(client->get(path), _generation);
    co_await
        _lifetime.wait(nextTurn());
    co_await unowned(std::move(task));
    // co_await client->get(commented);
    const char* text = "co_await inText()";
    /* co_await inBlock(); */
    const json c = co_await client->get(QStringLiteral("a;b"));
    co_await nextTurn();
    co_await nextTurn();
}
"""


class CheckAsync(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.folder.name)
        (self.root / "scripts").mkdir()
        source = self.root / "tellaro_app" / "src" / "screen.cpp"
        source.parent.mkdir(parents=True)
        source.write_text(SOURCE, encoding="utf-8")
        tests = self.root / "tellaro_app" / "tests" / "screen_test.cpp"
        tests.parent.mkdir(parents=True)
        tests.write_text("co_await anything();", encoding="utf-8")

    def tearDown(self):
        self.folder.cleanup()

    def run_check(self, *extra):
        return check_async.main(["--root", str(self.root), *extra])

    def allowlist(self):
        return self.root / "scripts" / "async_allowlist.txt"

    def test_only_unguarded_waits_outside_comments_strings_and_tests_are_found(self):
        sites = check_async.unguarded_sites(self.root)
        self.assertEqual(
            [(line, expression) for _, line, expression in sites],
            [(11, 'client->get(QStringLiteral("a;b"))'), (12, "nextTurn()"), (13, "nextTurn()")],
        )

    def test_an_unlisted_wait_fails_and_a_listed_one_passes(self):
        self.assertEqual(self.run_check(), 1)
        check_async.write_allowlist(
            [check_async.entry(p, e) for p, _, e in check_async.unguarded_sites(self.root)], self.allowlist()
        )
        self.assertEqual(self.run_check(), 0)

    def test_the_list_only_shrinks(self):
        entries = [check_async.entry(p, e) for p, _, e in check_async.unguarded_sites(self.root)]
        check_async.write_allowlist(entries + ["tellaro_app/src/screen.cpp: gone()"], self.allowlist())
        self.assertEqual(self.run_check(), 1, "a stale line fails")
        self.assertEqual(self.run_check("--shrink"), 0)
        self.assertEqual(sorted(check_async.read_allowlist(self.allowlist())), sorted(entries))
        # Shrinking never lists a new wait: one of the two identical sites stays unlisted.
        check_async.write_allowlist(entries[:-1], self.allowlist())
        self.assertEqual(self.run_check("--shrink"), 1)
        self.assertEqual(len(check_async.read_allowlist(self.allowlist())), len(entries) - 1)

    def test_a_wait_on_a_signal_of_the_dialog_itself_fails(self):
        source = self.root / "tellaro_app" / "src" / "dialogs.cpp"
        source.write_text(
            "auto a = qCoro(dialog.data(), &QDialog::finished);\n"
            "// auto b = qCoro(dialog.data(), &QDialog::finished);\n"
            "DialogWait wait(dialog.data());\n"
            "auto c = qCoro(&wait, &DialogWait::ended);\n"
            "auto d = qCoro(box, &QMessageBox::finished);\n"
            "auto e = qCoro(dialog.data(), &_DeliveryDialog::closedWith);\n"
            "auto f = qCoro(&wait, &TurnWait::turned);\n",
            encoding="utf-8",
        )
        self.assertEqual(
            check_async.dialog_signal_waits(self.root),
            [("tellaro_app/src/dialogs.cpp", 1), ("tellaro_app/src/dialogs.cpp", 5), ("tellaro_app/src/dialogs.cpp", 6)],
        )
        check_async.write_allowlist(
            [check_async.entry(p, e) for p, _, e in check_async.unguarded_sites(self.root)], self.allowlist()
        )
        self.assertEqual(self.run_check(), 1)
        source.unlink()
        self.assertEqual(self.run_check(), 0)


if __name__ == "__main__":
    unittest.main()
