#!/usr/bin/env python3
"""scripts/check_layers.py on small trees built here: each form of an upward reference fails
the check, a tree whose layers only reach down passes, and the real tree's sources pass.

The symbol cases compile tiny layer libraries with the C++ compiler ($CXX, else c++) and ar,
laid out as CMake lays them out (BUILD/<folder>/lib<name>.a).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECKER = os.path.join(REPO, "scripts", "check_layers.py")


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run_checker(*args):
    run = subprocess.run([sys.executable, CHECKER, *args], capture_output=True, text=True,
                         timeout=120)
    return run.returncode, run.stdout, run.stderr


# Every layer, each reaching only its own layer and the ones below, in every spelling.
CLEAN_SOURCES = {
    "platform/clock.h": "int platform_now();\n",
    "platform/clock.cpp": '#include "clock.h"\n#include <ctime>\n',
    "toolkit/vocabulary/tk_types.h": '#include "platform/clock.h"\n',
    "toolkit/xdr/call_xdr.h": '#include <toolkit/vocabulary/tk_types.h>\n',
    "toolkit/transport/socket_layer.h": '#include "../xdr/call_xdr.h"\n',
    "toolkit/session/engine.h": '#include "toolkit/transport/socket_layer.h"\n#include <vector>\n',
    "toolkit/session/engine.cpp": '#include "engine.h"\n#  include "./../session/engine.h"\n',
    "toolkit/client/core.h": '#include "../session/engine.h"\n',
    "toolkit/api/toolkit.h": '#include "toolkit/client/core.h"\n',
    "connect/bootstrap/fallback.h": '#include "../../platform/clock.h"\n',
    "connect/host_connect.h": '#include "bootstrap/fallback.h"\n#include "../toolkit/api/toolkit.h"\n',
    "worker/dispatch.cpp": '#include <connect/host_connect.h>\n#include "toolkit/api/toolkit.h"\n',
}


class IncludeCheck(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, self.root)
        write_tree(self.root, CLEAN_SOURCES)

    def test_clean_tree_passes(self):
        self.assertEqual(run_checker(self.root), (0, "", ""))

    def test_each_upward_include_is_found(self):
        # (what, file, include line): the file gets the line first, the rest of it clean.
        cases = [
            ("relative", "toolkit/session/packet.cpp", '#include "../client/core.h"'),
            ("relative out of the bootstrap", "connect/bootstrap/agent.cpp",
             '#include "../host_connect.h"'),
            ("relative two folders up", "toolkit/xdr/value_xdr.cpp",
             '#include "../../worker/dispatch.h"'),
            ("angle brackets", "toolkit/xdr/call_xdr.cpp", "#include <toolkit/session/engine.h>"),
            ("angle brackets, spaced", "platform/clock_extra.cpp",
             "  #  include   <toolkit/vocabulary/tk_types.h>"),
            ("from the root", "toolkit/transport/port_map.cpp", '#include "toolkit/api/toolkit.h"'),
            ("walking up inside the path", "toolkit/client/rpc_table.cpp",
             '#include "toolkit/client/../api/toolkit.h"'),
            ("a header not written yet", "toolkit/vocabulary/texts.h",
             '#include "../session/not_there_yet.h"'),
            ("beside the file, in a header", "toolkit/api/stubs.hpp", '#include "../../connect/x.h"'),
        ]
        for what, rel, line in cases:
            with self.subTest(what):
                path = os.path.join(self.root, rel)
                write_tree(self.root, {rel: line + "\n#include <string>\n"})
                try:
                    code, out, err = run_checker(self.root)
                finally:
                    os.remove(path)
                self.assertEqual(code, 1, out + err)
                self.assertEqual(out, f"{rel}:1: {line.strip()}\n")
                self.assertIn("1 upward include(s)", err)

    def test_a_header_found_beside_the_file_is_taken_before_the_root(self):
        # "toolkit/client/core.h" read from connect/ names connect/toolkit/client/core.h when
        # that exists, as the compiler finds it there first; from platform/ it is upward.
        write_tree(self.root, {"connect/toolkit/client/core.h": "\n",
                               "connect/road.cpp": '#include "toolkit/client/core.h"\n'})
        self.assertEqual(run_checker(self.root)[0], 0)
        write_tree(self.root, {"platform/road.cpp": '#include "toolkit/client/core.h"\n'})
        self.assertEqual(run_checker(self.root)[1],
                         'platform/road.cpp:1: #include "toolkit/client/core.h"\n')

    def test_the_real_tree_passes(self):
        code, out, err = run_checker(REPO)
        self.assertEqual(code, 0, out + err)


def compiler():
    return os.environ.get("CXX") or "c++"


# Three layers: the session calls down to the platform (declared by hand, which is fine
# downward), into its own library and the C library, and up to the client only through a
# function pointer that the client installs.
SYMBOL_TREE = {
    "platform/CMakeLists.txt": "add_library(brantel_platform STATIC clock.cpp)\n",
    "platform/clock.cpp": "int platform_now() { return 1; }\n",
    "toolkit/session/CMakeLists.txt": (
        "# The session layer.\n"
        "add_library(brantel_tk_session STATIC\n  engine.cpp\n  packet.cpp)  # two objects\n"
        "target_link_libraries(brantel_tk_session PUBLIC brantel_platform)\n"),
    "toolkit/session/engine.cpp": (
        "#include <cstring>\n"
        "int platform_now();\n"
        "int session_packet(int n);\n"
        "int (*session_upcall)(int) = nullptr;\n"
        "int session_run(const char* text) {\n"
        "  int n = platform_now() + session_packet(static_cast<int>(std::strlen(text)));\n"
        "  return session_upcall ? session_upcall(n) : n;\n"
        "}\n"),
    "toolkit/session/packet.cpp": "int session_packet(int n) { return n + 1; }\n",
    "toolkit/client/CMakeLists.txt": (
        "add_library(brantel_tk_client STATIC core.cpp)\n"
        "add_library(brantel_tk_client_headers INTERFACE)\n"),
    "toolkit/client/core.cpp": (
        "int session_run(const char* text);\n"
        "extern int (*session_upcall)(int);\n"
        "namespace tk { int call_client(int n) { return n * 2; } }\n"
        "void install_client() { session_upcall = tk::call_client; }\n"
        "int client_call(const char* text) { return session_run(text); }\n"),
}

# The planted fault: the session declares the client's function by hand and calls it.
HAND_DECLARED = {
    "toolkit/session/CMakeLists.txt": (
        "add_library(brantel_tk_session STATIC engine.cpp packet.cpp revcall.cpp)\n"),
    "toolkit/session/revcall.cpp": (
        "namespace tk { int call_client(int n); }\n"
        "int session_revcall(int n) { return tk::call_client(n); }\n"),
}


LIBRARIES = {"platform": "brantel_platform", "toolkit/session": "brantel_tk_session",
             "toolkit/client": "brantel_tk_client"}


def build_libraries(root, build):
    """Compiles the .cpp files of each library's folder into BUILD/<folder>/lib<name>.a."""
    for folder, name in LIBRARIES.items():
        out = os.path.join(build, folder)
        os.makedirs(out, exist_ok=True)
        objects = []
        for source in sorted(os.listdir(os.path.join(root, folder))):
            if not source.endswith(".cpp"):
                continue
            obj = os.path.join(out, source + ".o")
            subprocess.run([compiler(), "-std=c++20", "-O0", "-fPIC", "-c",
                            os.path.join(root, folder, source), "-o", obj],
                           check=True, timeout=120)
            objects.append(obj)
        subprocess.run(["ar", "rcs", os.path.join(out, f"lib{name}.a"), *objects],
                       check=True, timeout=60)


class SymbolCheck(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, self.root)
        self.build = os.path.join(self.root, "build")

    def make(self, *extra):
        files = dict(SYMBOL_TREE)
        for more in extra:
            files.update(more)
        write_tree(self.root, files)
        build_libraries(self.root, self.build)

    def test_clean_libraries_pass(self):
        self.make()
        self.assertEqual(run_checker("--symbols", self.build, self.root), (0, "", ""))

    def test_a_hand_written_declaration_of_a_higher_function_fails(self):
        self.make(HAND_DECLARED)
        # No include names the client: the include check cannot see it.
        self.assertEqual(run_checker(self.root)[0], 0)
        code, out, err = run_checker("--symbols", self.build, self.root)
        self.assertEqual(code, 1, out + err)
        self.assertEqual(out, "brantel_tk_session (toolkit/session/, in revcall.cpp.o) uses "
                              "tk::call_client(int), defined only above it by "
                              "brantel_tk_client (toolkit/client/)\n")
        self.assertIn("1 upward symbol reference(s)", err)

    def test_a_symbol_also_defined_in_the_own_layer_or_below_passes(self):
        # The client defines session_packet too; the session's own definition is the one
        # its reference means.
        self.make({"toolkit/client/CMakeLists.txt":
                   "add_library(brantel_tk_client STATIC core.cpp more.cpp)\n",
                   "toolkit/client/more.cpp": "int session_packet(int n) { return n; }\n"})
        self.assertEqual(run_checker("--symbols", self.build, self.root), (0, "", ""))

    def test_a_library_missing_from_the_build_stops_the_check(self):
        self.make()
        os.remove(os.path.join(self.build, "toolkit/client/libbrantel_tk_client.a"))
        code, out, err = run_checker("--symbols", self.build, self.root)
        self.assertEqual(code, 2, out + err)
        self.assertIn("no libbrantel_tk_client.a (the library of toolkit/client/)", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
