"""How an end-to-end test script ends, so that a skip shows as one.

`skips.main()` replaces `unittest.main()`: it runs the script's cases and ends with status 1 when
one failed, 77 when none failed and none passed because every case (or the whole class) was
skipped (CTest's SKIP_RETURN_CODE: the test shows as skipped, not passed), and 0 otherwise. Cases
skipped beside cases that passed leave the test passed; they are listed at the end of its output
and, like a whole skip, written with their reasons to the file named by RURURAV_SKIP_REPORT (one
JSON object a line), which scripts/test gathers into its list of what did not run.

`skips.note(reason)` records a part of a case that could not run here (the case itself goes on)."""

import faulthandler
import json
import os
import sys
import unittest

SKIP_STATUS = 77

# The parts of cases recorded by note(), as (case id, reason), and the id of the running case.
_noted = []
_current_case = None


def note(reason):
    """Records that a part of the running case did not run here, and why."""
    print(f"skipped: {reason}", file=sys.stderr)
    _noted.append((_current_case or "?", reason))


class _Result(unittest.TextTestResult):
    """A text result that also counts the cases (and sub-cases) that passed."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.passed = 0

    def startTest(self, test):
        global _current_case
        _current_case = test.id()
        super().startTest(test)

    def addSuccess(self, test):
        self.passed += 1
        super().addSuccess(test)

    def addSubTest(self, test, subtest, err):
        if err is None:
            self.passed += 1
        super().addSubTest(test, subtest, err)


def _case_name(test):
    """The case's id without the module (a class-level skip names the class)."""
    text = test if isinstance(test, str) else test.id()
    if text.startswith("setUpClass (") and text.endswith(")"):
        text = text[len("setUpClass ("):-1]
    module = "__main__."
    return text[len(module):] if text.startswith(module) else text


def _write_report(records):
    path = os.environ.get("RURURAV_SKIP_REPORT")
    if not path:
        return
    if not records:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        return
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        for record in records:
            f.write(json.dumps(record) + "\n")


def main(**kwargs):
    """Runs the cases of the calling script (unittest.main's arguments) and exits as above."""
    # Half a minute before ctest ends a test that ran out of time, every thread's stack goes to
    # standard error, so that the report of a test that hung says where it waited.
    timeout = float(os.environ.get("RURURAV_TEST_TIMEOUT") or 0)
    if timeout > 60:
        faulthandler.dump_traceback_later(timeout - 30, exit=False)
    runner = unittest.TextTestRunner(resultclass=_Result, verbosity=kwargs.pop("verbosity", 1))
    result = unittest.main(testRunner=runner, exit=False, **kwargs).result
    skipped = [(_case_name(test), reason) for test, reason in result.skipped]
    skipped += [(_case_name(case), reason) for case, reason in _noted]
    whole = result.wasSuccessful() and result.passed == 0 and bool(result.skipped)
    _write_report([{"case": case, "reason": reason, "whole": whole} for case, reason in skipped])
    if skipped:
        print(f"\n{'Skipped, every case' if whole else 'Cases skipped'}:", file=sys.stderr)
        for case, reason in skipped:
            print(f"  {case}: {reason}", file=sys.stderr)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIP_STATUS if whole else 0)
