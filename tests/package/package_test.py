#!/usr/bin/python3
"""The installable package end to end.

usage: package_test.py <CPackConfig.cmake> <name> <version> <AppStream id> <maintainer>

Packs the build's own outputs with CPack into a temporary folder, unpacks the
.deb into a throwaway root (dpkg -x) and checks it as a person installing it
would meet it: the files in their places, the desktop entry and the AppStream
file accepted by their validators, every shared library of the executable
found, and the installed executable, started through bin/kestrune, reaching
the sign-in page, finding the runtime package beside itself and writing a
start-at-login entry that names a lasting path. Everything the running
desktop and the runtime's Python load must come from the package's
dependencies.
"""

import asyncio
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from cdp import Desktop, run  # noqa: E402

ICON_SIZES = (16, 32, 48, 64, 128, 256)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def sh(*command, timeout=120, ok=(0,)):
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if result.returncode not in ok:
        raise AssertionError(f"{' '.join(command)} exited {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def build_package(cpack_config, out_dir, expected_name):
    sh("cpack", "--config", cpack_config, "-B", out_dir, timeout=240)
    debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
    check(debs == [expected_name], f"cpack wrote {debs}, expected {expected_name}")
    return os.path.join(out_dir, expected_name)


def check_control(deb, name, version, maintainer):
    fields = {}
    for line in sh("dpkg-deb", "-f", deb).stdout.splitlines():
        if line and not line.startswith(" ") and ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    check(fields.get("Package") == name, f"control: {fields}")
    check(fields.get("Version") == version, f"control: {fields}")
    check(fields.get("Architecture") == "amd64", f"control: {fields}")
    check(fields.get("Maintainer") == maintainer, f"control: {fields}")
    depends = fields.get("Depends", "")
    # Computed from the executable's libraries, not written by hand.
    for library_package in ("libc6", "libqt6webenginecore6", "libssl3", "libzip4"):
        check(re.search(rf"(^|, ){re.escape(library_package)} \(>=", depends),
              f"Depends lacks {library_package}: {depends}")
    return fields


def check_lintian(deb):
    """Debian's own checks: no error and no warning (information and
    pedantic notes are not counted)."""
    result = sh("lintian", "--no-tag-display-limit", deb, timeout=240, ok=(0, 1, 2))
    tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    check(not tags, "lintian:\n" + "\n".join(tags))


def check_hardening(root):
    """The executable is built as Debian hardens its packages."""
    exe = os.path.join(root, "usr/lib/kestrune/kestrune")
    dynamic = sh("readelf", "-d", "-W", exe).stdout
    check("BIND_NOW" in dynamic or "FLAGS_1" in dynamic and "NOW" in dynamic, "not linked with -z now")
    check("GNU_RELRO" in sh("readelf", "-l", "-W", exe).stdout, "no read-only relocations")
    symbols = sh("readelf", "--dyn-syms", "-W", exe).stdout
    check("__stack_chk_fail" in symbols, "no stack protector")
    check(re.search(r"__\w+_chk@", symbols), "no fortified C library calls")


def check_files(root, app_id):
    lib = os.path.join(root, "usr/lib/kestrune")
    exe = os.path.join(lib, "kestrune")
    check(os.path.isfile(exe) and os.access(exe, os.X_OK), "no executable in /usr/lib/kestrune")
    check(os.path.isfile(os.path.join(lib, "kestrune-linux-amd64.zip")),
          "no runtime package beside the executable")
    link = os.path.join(root, "usr/bin/kestrune")
    check(os.path.islink(link), "/usr/bin/kestrune is not a link")
    # Relative, so that it also holds inside this throwaway root.
    check(os.readlink(link) == "../lib/kestrune/kestrune", f"link: {os.readlink(link)}")
    check(os.path.realpath(link) == os.path.realpath(exe), "the link misses the executable")
    for size in ICON_SIZES:
        icon = os.path.join(root, f"usr/share/icons/hicolor/{size}x{size}/apps/kestrune.png")
        check(os.path.isfile(icon), f"no {size}x{size} icon")
        check(png_size(icon) == (size, size), f"{icon} is {png_size(icon)}")
    copyright_file = os.path.join(root, "usr/share/doc/kestrune/copyright")
    check(os.path.isfile(copyright_file), "no copyright file")
    notices = os.path.join(root, "usr/share/kestrune/licences.txt")
    check(os.path.isfile(notices), "no licence notices for the About section")
    manual = os.path.join(root, "usr/share/man/man1/kestrune.1.gz")
    check(os.path.isfile(manual), "no manual page")
    shown = sh("man", "--warnings", "-l", manual, timeout=60)
    check("--version" in shown.stdout.replace("\u2010", "-") and not shown.stderr.strip(),
          f"manual page:\n{shown.stderr}")

    entry = os.path.join(root, "usr/share/applications/kestrune.desktop")
    sh("desktop-file-validate", entry)
    with open(entry, encoding="utf-8") as f:
        text = f.read()
    check("\nExec=kestrune\n" in text and "\nIcon=kestrune\n" in text, f"desktop entry:\n{text}")

    metainfo = os.path.join(root, f"usr/share/metainfo/{app_id}.metainfo.xml")
    sh("appstreamcli", "validate", "--no-net", metainfo)
    with open(metainfo, encoding="utf-8") as f:
        check("<launchable type=\"desktop-id\">kestrune.desktop</launchable>" in f.read(),
              "the metainfo does not launch the desktop entry")

    missing = [line.strip() for line in sh("ldd", exe).stdout.splitlines() if "not found" in line]
    check(not missing, f"unresolved libraries: {missing}")
    return exe


def session_pids(leader):
    """The desktop and every process it started (its own session)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == leader:
            pids.append(int(entry))
    return pids


def loaded_files(pids):
    files = set()
    for pid in pids:
        try:
            files.add(os.readlink(f"/proc/{pid}/exe"))
            with open(f"/proc/{pid}/maps") as f:
                for line in f:
                    parts = line.split(None, 5)
                    if len(parts) == 6 and parts[5].startswith("/"):
                        files.add(parts[5].strip())
        except OSError:
            continue
    return {f.removesuffix(" (deleted)") for f in files}


class Packages:
    """What dpkg knows of the installed packages: owners and dependencies."""

    def __init__(self):
        listing = sh("dpkg-query", "-W", "-f",
                     "${Package}\t${db:Status-Abbrev}\t${Essential}\t${Priority}\t"
                     "${Provides}\t${Depends}\t${Pre-Depends}\n").stdout
        self.depends = {}
        self.provides = {}
        self.always = set()
        for line in listing.splitlines():
            name, status, essential, priority, provides, *depends = line.split("\t")
            if not status.startswith("ii"):
                continue
            self.depends[name] = ", ".join(d for d in depends if d)
            if essential == "yes" or priority == "required":
                self.always.add(name)
            for provided in self.names(provides):
                self.provides.setdefault(provided, set()).add(name)

    @staticmethod
    def names(field):
        for group in field.split(","):
            for alternative in group.split("|"):
                name = alternative.strip().split(" ", 1)[0].split("(", 1)[0].split(":", 1)[0]
                if name:
                    yield name

    def resolve(self, name):
        """The installed packages a dependency on name can mean."""
        return ({name} if name in self.depends else set()) | self.provides.get(name, set())

    def closure(self, depends_field):
        """Installed packages that the field pulls in, with what every system has."""
        seen = set()
        todo = list(self.names(depends_field)) + list(self.always)
        while todo:
            for real in self.resolve(todo.pop()):
                if real not in seen:
                    seen.add(real)
                    todo.extend(self.names(self.depends[real]))
        return seen

    @staticmethod
    def owners(paths):
        """path -> owning packages, for the paths that a package owns."""
        candidates = {}
        for path in paths:
            # With merged /usr, dpkg may know the file under /lib or /bin.
            names = {path}
            for merged in ("/usr/lib/", "/usr/lib64/", "/usr/bin/", "/usr/sbin/"):
                if path.startswith(merged):
                    names.add(path[len("/usr"):])
            for name in names:
                candidates[name] = path
        result = subprocess.run(["dpkg-query", "-S", *sorted(candidates)],
                                capture_output=True, text=True, timeout=120)
        owned = {}
        for line in result.stdout.splitlines():
            packages, _, path = line.partition(": ")
            if path in candidates:
                owned.setdefault(candidates[path], set()).update(
                    p.strip().split(":", 1)[0] for p in packages.split(","))
        return owned


def check_dependencies(depends_field, files):
    packages = Packages()
    closure = packages.closure(depends_field)
    # Fonts are whatever the system has; any font does.
    wanted = [f for f in files
              if f.startswith(("/usr/", "/lib", "/bin", "/etc/", "/opt/"))
              and not f.startswith(("/usr/share/fonts/", "/usr/local/"))]
    owners = Packages.owners(wanted)
    check(len(owners) > 10, f"dpkg owns too few of the loaded files: {owners}")
    missing = {path: sorted(pkgs) for path, pkgs in owners.items() if not pkgs & closure}
    check(not missing, "loaded but not pulled in by Depends:\n" +
          "\n".join(f"  {path} ({', '.join(pkgs)})" for path, pkgs in sorted(missing.items())))


async def await_path(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = predicate()
        if found:
            return found
        await asyncio.sleep(0.2)
    raise TimeoutError(f"{what} within {timeout}s")


def prepared_runtime(data_dir):
    tools = os.path.join(data_dir, "company-runtime", "tools")
    try:
        for name in os.listdir(tools):
            root = os.path.join(tools, name)
            if re.fullmatch(r"[0-9a-f]{64}", name) and os.path.isfile(
                    os.path.join(root, "runtime", "bin", "python3")):
                return root
    except OSError:
        pass
    return None


def runtime_python_files(runtime_root):
    """The files the runtime's interpreter needs from the system."""
    python = os.path.join(runtime_root, "runtime", "bin", "python3")
    missing = [line.strip() for line in sh("ldd", python).stdout.splitlines()
               if "not found" in line]
    check(not missing, f"the runtime's interpreter misses libraries: {missing}")
    modules = sh(python, "-c", "import json, os, encodings, asyncio; "
                 "print(os.__file__); print(json.__file__); print(asyncio.__file__)").stdout.split()
    libraries = [line.split("=>")[1].split("(")[0].strip()
                 for line in sh("ldd", python).stdout.splitlines() if "=>" in line]
    return {os.path.realpath(p) for p in modules + libraries}


async def run_installed(root, work, depends_field):
    link = os.path.join(root, "usr/bin/kestrune")
    exe = os.path.realpath(os.path.join(root, "usr/lib/kestrune/kestrune"))
    # Empty values count as unset: the package must be found beside the executable.
    desktop = Desktop(link, platform="offscreen", keep_home=os.path.join(work, "session"),
                      env={"KESTRUNE_DESKTOP_PORTABLE_ZIP": "", "KESTRUNE_COMPANY_URL": ""},
                      show_preferences=True)
    async with desktop:
        login = await desktop.page(lambda u: u == "kestrune://app/login.html", timeout=60)
        await login.wait_for("document.readyState === 'complete' && typeof window.kestrune === 'object'")
        title = await login.evaluate("document.getElementById('heading').textContent")
        check(title == "员工登录", f"sign-in page heading: {title!r}")

        def runtime_ready():
            check("prepare company runtime" not in desktop.stderr(), desktop.stderr())
            return prepared_runtime(desktop.data_dir)
        runtime_root = await await_path(runtime_ready, "the runtime package beside the "
                                        "executable was not prepared")

        # Start at login, switched on in the preferences page.
        prefs = await desktop.preferences()
        await prefs.wait_for("document.documentElement.getAttribute('data-ready') === '1'")
        await prefs.evaluate("document.getElementById('autostart').click(), true")
        settings_file = os.path.join(desktop.data_dir, "desktop-settings.json")

        def saved():
            try:
                with open(settings_file, encoding="utf-8") as f:
                    return json.load(f).get("autostart") is True
            except (OSError, ValueError):
                return False
        await await_path(saved, "start at login was not saved", timeout=20)
        entry = os.path.join(desktop.config_dir, "autostart", "kestrune.desktop")
        sh("desktop-file-validate", entry)
        with open(entry, encoding="utf-8") as f:
            execs = [line[5:] for line in f.read().splitlines() if line.startswith("Exec=")]
        # Started through the link, the entry names the installed file itself,
        # which keeps its path across upgrades of the package.
        check(execs == [exe], f"autostart Exec {execs}, expected {exe}")
        with open(entry, encoding="utf-8") as f:
            try_execs = [line[8:] for line in f.read().splitlines() if line.startswith("TryExec=")]
        check(try_execs == [exe], f"autostart TryExec {try_execs}, expected {exe}")

        check_dependencies(depends_field,
                           loaded_files(session_pids(desktop.process.pid))
                           | runtime_python_files(runtime_root))


async def main():
    cpack_config, name, version, app_id, maintainer = sys.argv[1:6]
    work = tempfile.mkdtemp(prefix="kestrune-package-")
    try:
        deb = build_package(cpack_config, os.path.join(work, "out"), f"{name}_{version}_amd64.deb")
        fields = check_control(deb, name, version, maintainer)
        root = os.path.join(work, "root")
        sh("dpkg", "-x", deb, root)
        check_files(root, app_id)
        check_hardening(root)
        check_lintian(deb)
        await run_installed(root, work, fields["Depends"])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("package: ok")


if __name__ == "__main__":
    run(main)
