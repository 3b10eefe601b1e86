"""The tree's written rules, checked: the include rules of each folder's
README ("May call:") and the layout of .clang-format.  The checkers are run
as `make lint` runs them, over this checkout and over small planted trees."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INCLUDES = os.path.join(ROOT, "scripts", "check-includes.py")
FORMAT = os.path.join(ROOT, "scripts", "check-format")


def run(cmd, root):
    p = subprocess.run(cmd + [root], capture_output=True, text=True, timeout=600)
    return p.returncode, p.stdout + p.stderr


def check_includes(root):
    return run([sys.executable, INCLUDES], root)


@pytest.fixture
def src_copy(tmp_path):
    """A copy of this checkout's src/ (READMEs and code) to plant faults in."""
    shutil.copytree(os.path.join(ROOT, "src"), tmp_path / "src")
    return tmp_path


def write_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def test_this_tree_keeps_every_folders_include_rules():
    rc, out = check_includes(ROOT)
    assert rc == 0, out


def test_a_planted_include_that_breaks_a_rule_is_named_with_its_line_and_the_rule(src_copy):
    bad = src_copy / "src" / "scheduler" / "ScheduleEntry.cpp"
    lines = bad.read_text().splitlines(keepends=True)
    lines.insert(1, '#include "Portal.h"\n')
    bad.write_text("".join(lines))
    rc, out = check_includes(str(src_copy))
    assert rc == 1
    assert "src/scheduler/ScheduleEntry.cpp:2: includes Portal.h" in out
    assert "src/scheduler/README.md says it may call only: common, settings, platform/" in out


def test_the_may_call_forms(tmp_path):
    # `folder/` allows the folder, `folder/Module` one module of it, `Module`
    # a top-level module, `*` anything; own files, system and library
    # headers are never judged; the list ends at "Called by:".
    write_tree(tmp_path, {
        "src/common.h": "", "src/Player.h": "", "src/Portal.h": "",
        "src/lib/A.h": "", "src/lib/B.h": "", "src/other/C.h": "",
        "src/lib/README.md": "# lib\n\nMay call: `common` and the\nstandard library. Called by: `Player`.\n",
        "src/lib/A.cpp": '#include "lib/A.h"\n#include "B.h"\n#include <vector>\n#include "json/json.h"\n'
                         '#include "common.h"\n',
        "src/other/README.md": "May call: `lib/A`, `Player`\n\nCalled by: nothing.\n",
        "src/other/C.cpp": '#include "lib/A.h"\n#include "Player.h"\n#include "lib/B.h"\n#include "Portal.h"\n',
        "src/any/README.md": "May call: every module (`*`).\n",
        "src/any/D.cpp": '#include "Portal.h"\n#include "other/C.h"\n',
    })
    rc, out = check_includes(str(tmp_path))
    assert rc == 1
    broken = sorted(line.split(": includes ")[0] for line in out.splitlines() if ": includes " in line)
    # Player after "Called by:" in lib's README is not on its list; the blank
    # line ends other's list, so `Player` there counts and nothing after it.
    assert broken == ["src/other/C.cpp:3", "src/other/C.cpp:4"], out


def test_a_readme_without_a_list_or_naming_no_module_fails(tmp_path):
    write_tree(tmp_path, {
        "src/common.h": "",
        "src/a/README.md": "# a\n\nWhat lives here.\n",
        "src/a/A.cpp": "",
        "src/b/README.md": "May call: `common`, `nosuch/`, `Gone`.\n",
        "src/c/X.cpp": "",
    })
    rc, out = check_includes(str(tmp_path))
    assert rc == 1
    assert 'src/a/README.md: no "May call:" paragraph' in out
    assert "src/b/README.md: may call `nosuch/`, which is no file or folder of src/" in out
    assert "src/b/README.md: may call `Gone`, which is no file or folder of src/" in out
    assert "src/c/: no README.md" in out


def test_the_top_level_modules_answer_to_their_own_sections(tmp_path):
    # src/README.md gives each top-level module its own list; a heading may
    # name several; a module may include its own header; a module without a
    # section, or a section naming no module, is a fault.  "Called by:"
    # wrapped over two lines still ends the list.
    write_tree(tmp_path, {
        "src/common.h": "", "src/common.cpp": '#include "common.h"\n',
        "src/Player.h": '#include "lib/A.h"\n',
        "src/Player.cpp": '#include "Player.h"\n#include "common.h"\n#include "Portal.h"\n',
        "src/Portal.h": "", "src/Portal.cpp": '#include "Player.h"\n#include "lib/A.h"\n',
        "src/Loose.cpp": '#include "common.h"\n',
        "src/lib/A.h": "",
        "src/lib/README.md": "May call: `common`. Called\nby: `Player`, `Portal`.\n",
        "src/lib/A.cpp": '#include "Player.h"\n',
        "src/README.md": "# src\n\nMay call: `Portal` (not a module's section).\n\n"
                         "## `common`\n\nMay call: nothing.\n\n"
                         "## `Player` and `Portal`\n\nMay call: `common`, `lib/A`. Called\nby: `Portal`.\n\n"
                         "## `Gone`\n\nMay call: `common`.\n",
    })
    rc, out = check_includes(str(tmp_path))
    assert rc == 1
    broken = sorted(line.split(": includes ")[0] for line in out.splitlines() if ": includes " in line)
    assert broken == ["src/Player.cpp:3", "src/Portal.cpp:1", "src/lib/A.cpp:1"], out
    assert "src/README.md says `Player` may call only: common, lib/A" in out
    assert "src/README.md: no section for the top-level module `Loose`" in out
    assert "src/README.md: has a section for `Gone`, which is no top-level module of src/" in out

    (tmp_path / "src" / "README.md").unlink()
    rc, out = check_includes(str(tmp_path))
    assert rc == 1 and "src/: no README.md saying what the top-level modules" in out, out


@pytest.mark.skipif(shutil.which("clang-format") is None, reason="needs clang-format")
def test_the_format_check_names_each_file_that_differs(tmp_path):
    shutil.copy(os.path.join(ROOT, ".clang-format"), tmp_path / ".clang-format")
    write_tree(tmp_path, {
        "src/good.cpp": "int Add(int a, int b) {\n    return a + b;\n}\n",
        "src/x/bad.h": "int  Sub(int a,int b);\n",
        "tests/unit/g/bad_test.cpp": "int Mul(int a, int b) {return a*b;}\n",
        "bench/fine.cpp": "int Div(int a, int b) {\n    return a / b;\n}\n",
    })
    rc, out = run(["bash", FORMAT], str(tmp_path))
    assert rc == 1
    assert "src/x/bad.h: differs from .clang-format" in out
    assert "tests/unit/g/bad_test.cpp: differs from .clang-format" in out
    assert "good.cpp" not in out and "fine.cpp" not in out
    assert "2 of 4 files differ" in out
    subprocess.run(["clang-format", "-i", str(tmp_path / "src/x/bad.h"),
                    str(tmp_path / "tests/unit/g/bad_test.cpp")], check=True)
    rc, out = run(["bash", FORMAT], str(tmp_path))
    assert rc == 0, out
