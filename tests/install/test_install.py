"""The installed package as a user gets it: `cmake --install` into a temporary prefix, the
tree it makes, the public headers compiled through pkg-config in a file that defines GLib's
TRUE/FALSE and the platform's names itself, the examples built with find_package(Quillon)
and run against real clients, quillon-server run from the prefix, and the Debian package."""
import asyncio
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading

import pytest
import requests
import websockets

BUILD = os.environ["QUILLON_BUILD_DIR"]
SOURCE = os.environ["QUILLON_SOURCE"]
CXX = os.environ["QUILLON_CXX"]
SANITIZE = os.environ.get("QUILLON_SANITIZE", "")
WINDOW = os.environ.get("QUILLON_WINDOW") == "1"
BUILD_TYPE = os.environ.get("QUILLON_BUILD_TYPE", "Debug")

# The library of a sanitized build needs the same runtime in whatever links it.
SAN_FLAGS = [f"-fsanitize={SANITIZE}"] if SANITIZE else []


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(Quillon VERSION ([0-9.]+)", f.read()).group(1)


VERSION = project_version()
SERVER_NAME = f"Quillon {VERSION}"


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError(f"{name} not in the build's cache")


LIBDIR = cache_value("CMAKE_INSTALL_LIBDIR")


def run(args, timeout=600, **kw):
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    assert done.returncode == 0, f"{args} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
    return done.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """A server program on a free loopback port: started, ready once it prints its
    "listening" line, stopped with SIGTERM and then required to exit 0 (the sanitizers turn
    leaks and crashes into a non-zero status)."""

    def __init__(self, args, port_args):
        self.port = free_port()
        self._stderr = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen([*args, *port_args(self.port)], stdout=subprocess.PIPE,
                                     stderr=self._stderr, text=True)
        got = []
        reader = threading.Thread(target=lambda: got.append(self.proc.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(60)
        if not got or not got[0].startswith("listening "):
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"{args[0]} did not start: {got} {self.stderr()}")

    def stderr(self):
        self._stderr.seek(0)
        return self._stderr.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("did not stop on SIGTERM: " + self.stderr())
        finally:
            self.proc.stdout.close()
        assert code == 0, f"exited {code}: {self.stderr()}"

    def __enter__(self):
        return self

    def __exit__(self, kind, *rest):
        if kind is None:
            self.stop()
        elif self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module")
def workdir():
    path = tempfile.mkdtemp(prefix="quillon-install-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def prefix(workdir):
    path = os.path.join(workdir, "prefix")
    run(["cmake", "--install", BUILD, "--prefix", path])
    return path


@pytest.fixture(scope="module")
def examples(workdir, prefix):
    out = os.path.join(workdir, "examples")
    launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"] if shutil.which("ccache") else []
    run(["cmake", "-S", os.path.join(SOURCE, "examples"), "-B", out, "-G", "Ninja",
         f"-DCMAKE_PREFIX_PATH={prefix}", f"-DCMAKE_CXX_COMPILER={CXX}",
         f"-DCMAKE_BUILD_TYPE={BUILD_TYPE}", "-DCMAKE_CXX_FLAGS=" + " ".join(SAN_FLAGS),
         "-DCMAKE_EXE_LINKER_FLAGS=" + " ".join(SAN_FLAGS), *launcher])
    run(["cmake", "--build", out])
    return out


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def test_install_tree_holds_library_headers_programs_www_and_package_files(prefix):
    found = files_under(prefix)
    detail = {f for f in found if f.startswith("include/quillon/detail/")}
    www = {os.path.join("share/quillon/www", f) for f in files_under(os.path.join(SOURCE, "www"))}
    config = f"{LIBDIR}/cmake/Quillon"
    expected = {
        "bin/quillon-server", "bin/quillon-cert", f"{LIBDIR}/libquillon.a",
        "include/quillon/quillon.h", "include/quillon/bridge.h", "include/quillon/oauth2.h",
        "include/quillon/version.h", f"{LIBDIR}/pkgconfig/quillon.pc",
        f"{config}/QuillonConfig.cmake", f"{config}/QuillonConfigVersion.cmake",
        f"{config}/QuillonTargets.cmake",
        f"{config}/QuillonTargets-{BUILD_TYPE.lower()}.cmake",
    } | www
    if WINDOW:
        expected.add("bin/quillon")
    assert found - detail == expected

    # The headers the public ones reach, as they are in src/, and none of the platform's.
    for path in detail:
        rel = path[len("include/quillon/detail/"):]
        assert rel.endswith(".h"), path
        assert not re.match(r"platform/(win32|httpapi)/", rel), path
        with open(os.path.join(prefix, path), "rb") as a, open(os.path.join(SOURCE, "src", rel), "rb") as b:
            assert a.read() == b.read(), path
    for needed in ("server/lumWebSocket_Server_HTTPAPI.h", "connection/lumWebSocket_Classes.h",
                   "util/lumJSON.h", "bridge/lumWebSocket_Server_HTTPAPI_WebBrokerBridge.h",
                   "oauth2/lumHTTP_OAuth2_Server.h"):
        assert "include/quillon/detail/" + needed in detail

    with open(os.path.join(prefix, "include/quillon/version.h")) as f:
        text = f.read()
    assert f'#define QUILLON_VERSION "{VERSION}"' in text
    assert f'#define QUILLON_SERVER_NAME "{SERVER_NAME}"' in text


def test_public_headers_keep_platform_names_out_and_pkg_config_links(workdir, prefix):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, LIBDIR, "pkgconfig"))
    cflags = run(["pkg-config", "--cflags", "quillon"], env=env).split()
    libs = run(["pkg-config", "--libs", "quillon"], env=env).split()
    assert run(["pkg-config", "--modversion", "quillon"], env=env).strip() == VERSION
    exe = os.path.join(workdir, "global_namespace")
    # Only the prefix is on the include path: a public header reaching into src/ fails here.
    run([CXX, *cflags, *SAN_FLAGS, "-Wall", "-Wextra", "-Werror",
         os.path.join(SOURCE, "tests/install/global_namespace.cpp"), *libs, *SAN_FLAGS, "-o", exe])
    assert run([exe]).split()[:2] == SERVER_NAME.split()


def test_echo_example_echoes_to_a_websocket_client(examples):
    async def talk(url):
        async with websockets.connect(url) as ws:
            for text in ("hello", "ünïcødé", "x" * 70000):
                await ws.send(text)
                assert await asyncio.wait_for(ws.recv(), 30) == text

    with Program([os.path.join(examples, "echo_server")], lambda p: [str(p)]) as server:
        asyncio.run(talk(f"ws://127.0.0.1:{server.port}/"))


def test_chat_example_broadcasts_to_its_channel_only(examples):
    async def talk(url):
        async def recv(ws):
            return await asyncio.wait_for(ws.recv(), 30)

        async with websockets.connect(url) as a, websockets.connect(url) as b, \
                websockets.connect(url) as c:
            for ws in (a, b, c):
                assert await recv(ws) == "joined lobby"
            await a.send("/join red")
            assert await recv(a) == "joined red"
            await b.send("/join red")
            assert await recv(b) == "joined red"
            await a.send("hi")
            assert await recv(a) == "[red] hi"
            assert await recv(b) == "[red] hi"
            # c stayed in the lobby: its next message is its own, not red's.
            await c.send("anyone?")
            assert await recv(c) == "[lobby] anyone?"
            await c.send("/join a,b")
            assert await recv(c) == "a channel name is not empty and has no comma"

    with Program([os.path.join(examples, "chat_server")], lambda p: [str(p)]) as server:
        asyncio.run(talk(f"ws://127.0.0.1:{server.port}/"))


def test_json_example_answers_json(examples):
    with Program([os.path.join(examples, "json_handler")], lambda p: [str(p)]) as server:
        base = f"http://127.0.0.1:{server.port}"
        r = requests.get(base + "/api/echo?q=%22quoted%22%5C", timeout=30)
        assert r.status_code == 200
        assert r.headers["Content-Type"].startswith("application/json")
        assert r.headers["Server"] == SERVER_NAME
        # The client's quote and backslash come back escaped: the body stays JSON.
        assert r.json() == {"method": "GET", "path": "/api/echo", "query": 'q="quoted"\\',
                            "body_bytes": 0, "server": SERVER_NAME}
        r = requests.post(base + "/api/echo", data=b"12345", timeout=30)
        assert r.status_code == 200 and r.json()["method"] == "POST"
        assert r.json()["body_bytes"] == 5
        assert requests.get(base + "/elsewhere", timeout=30).status_code == 404


def test_installed_quillon_server_answers_from_the_prefix(prefix):
    server = os.path.join(prefix, "bin", "quillon-server")
    with Program([server, "--threads", "2"], lambda p: ["--port", str(p)]) as running:
        base = f"http://127.0.0.1:{running.port}"
        # The start page is rendered from the templates in share/quillon/www.
        r = requests.get(base + "/", timeout=30)
        assert r.status_code == 200, r.text
        assert r.headers["Server"] == SERVER_NAME
        with open(os.path.join(SOURCE, "www/css/quillon.css"), "rb") as f:
            css = f.read()
        r = requests.get(base + "/css/quillon.css", timeout=30)
        assert r.status_code == 200 and r.content == css
        r = requests.get(base + "/datasnap/rest/TServerMethods1/ReverseString/abc", timeout=30)
        assert r.status_code == 200 and r.json() == {"result": ["cba"]}


def test_debian_package_lists_programs_library_headers_and_www(workdir):
    out = os.path.join(workdir, "deb")
    run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")])
    debs = glob.glob(os.path.join(out, "*.deb"))
    assert len(debs) == 1, debs
    listing = run(["dpkg-deb", "-c", debs[0]])
    paths = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    expected = {"./usr/bin/quillon-server", "./usr/bin/quillon-cert", f"./usr/{LIBDIR}/libquillon.a",
                "./usr/include/quillon/quillon.h", "./usr/include/quillon/version.h",
                "./usr/include/quillon/detail/server/lumWebSocket_Server_HTTPAPI.h",
                f"./usr/{LIBDIR}/cmake/Quillon/QuillonConfig.cmake",
                f"./usr/{LIBDIR}/pkgconfig/quillon.pc",
                "./usr/share/quillon/www/templates/reversestring.html"}
    if WINDOW:
        expected.add("./usr/bin/quillon")
    assert expected <= paths, expected - paths
    assert not [p for p in paths if "/platform/win32/" in p or "/platform/httpapi/" in p]
    fields = run(["dpkg-deb", "-f", debs[0], "Package", "Version", "Depends"])
    assert "Package: quillon" in fields and f"Version: {VERSION}" in fields
    assert "libssl3" in fields


def test_source_tree_works_through_add_subdirectory(workdir):
    out = os.path.join(workdir, "subproject")
    run(["cmake", "-S", os.path.join(SOURCE, "tests/install/subproject"), "-B", out, "-G", "Ninja",
         f"-DQUILLON_SOURCE={SOURCE}", f"-DCMAKE_CXX_COMPILER={CXX}"])
    targets = run(["ninja", "-C", out, "-t", "targets", "all"])
    # Only the library comes along: no programs, tests or benchmarks of Quillon's own.
    assert "libquillon.a" in targets
    assert not re.search(r"quillon-server|quillon-cert|_test_|bench_", targets)
    # The consumer's file compiles against the target's include folders (the library
    # itself is not built here: the install tests above link it).
    run(["ninja", "-C", out, "CMakeFiles/app.dir/main.cpp.o"])
