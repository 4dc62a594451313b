"""tools/check-links.py on a fixture page that holds good links of every
kind (GitHub's anchors for punctuation, code spans, setext headings and
repeats; images, folders, HTML, other schemes) and one broken link of each
kind: exactly the broken ones must be reported, each on its own line, and
the exit status must be 1."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CHECKER = os.path.join(ROOT, "tools", "check-links.py")
PAGE = os.path.join(HERE, "fixture", "page.md")


class CheckLinks(unittest.TestCase):
    def run_checker(self, *pages):
        return subprocess.run([sys.executable, CHECKER, *pages], capture_output=True, text=True)

    def test_reports_exactly_the_broken_links(self):
        run = self.run_checker(PAGE)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        reported = [line for line in run.stdout.splitlines() if not line.startswith("check-links:")]
        page = "tests/docs/fixture/page.md"
        expected = [
            page + ":19: nowhere.md: no such file",
            page + ":20: missing.png: no such file",
            page + ":21: #not-a-heading: tests/docs/fixture/page.md has no heading with the anchor #not-a-heading",
            page + ":22: other.md#setting-up: tests/docs/fixture/other.md has no heading with the anchor #setting-up",
            page + ":23: ../../../../../../etc/passwd: leads out of the repository",
            page + ":25: also-missing.md: no such file",
        ]
        self.assertEqual(reported, expected)

    def test_a_page_of_good_links_passes(self):
        run = self.run_checker(os.path.join(HERE, "fixture", "other.md"))
        self.assertEqual((run.returncode, run.stdout), (0, ""))

    def test_a_missing_page_is_a_usage_error(self):
        run = self.run_checker(os.path.join(HERE, "fixture", "absent.md"))
        self.assertEqual(run.returncode, 2)
        self.assertIn("absent.md", run.stderr)


if __name__ == "__main__":
    unittest.main()
