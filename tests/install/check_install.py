#!/usr/bin/env python3
"""Installs the build into a prefix of its own, as a user would, and checks what lands there.

    check_install.py BUILD_DIR SOURCE_DIR

- The prefix holds exactly the two programs, the menu launcher and the icon at each size, and the
  install manifest lists exactly those files: removing them by the manifest leaves no file.
- desktop-file-validate accepts the launcher, which starts the installed program by its full path
  (the prefix has a blank in it, which the Exec line must quote) and names the installed icon.
- The installed programs need nothing from the build or source folder: with both hidden behind
  empty folders in a private mount namespace, `quillora-cli --help` runs and every library
  `quillora` links is found.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
DESKTOP_ID = "quillora"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)


def desktop_entry(path):
    values = {}
    group = None
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("["):
            group = line
        elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            values[key] = value
    return values


def png_size(path):
    data = path.read_bytes()[:24]
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def hidden_run(command, hidden):
    """Runs `command` with each folder of `hidden` covered by an empty one, for it alone."""
    script = 'for d in "$@"; do [ "$d" = -- ] && break; mount -t tmpfs none "$d" || exit 125; ' \
             'shift; done; shift; exec "$@"'
    args = ["sh", "-c", script, "sh", *map(str, hidden), "--", *map(str, command)]
    # As root a mount namespace is enough; elsewhere a user namespace makes the caller its root.
    for unshare in (["unshare", "--mount", "--propagation", "private"],
                    ["unshare", "--user", "--map-root-user", "--mount", "--propagation",
                     "private"]):
        result = run(unshare + args)
        if result.returncode != 125 and "unshare failed" not in result.stderr:
            return result
    sys.exit("cannot hide the build folder (no mount namespace here): " + result.stderr)


def main():
    build, source = (Path(p).resolve() for p in sys.argv[1:3])
    work = Path(tempfile.mkdtemp(prefix="quillora-install-"))
    try:
        prefix = work / "my prefix"
        component = "quillora"
        result = run(["cmake", "--install", str(build), "--prefix", str(prefix),
                      "--component", component])
        if not check(result.returncode == 0, "install failed:\n" + result.stdout + result.stderr):
            return

        bin_files = {"bin/quillora", "bin/quillora-cli"}
        expected = bin_files | {f"share/applications/{DESKTOP_ID}.desktop"} | {
            f"share/icons/hicolor/{n}x{n}/apps/{DESKTOP_ID}.png" for n in ICON_SIZES}
        installed = {p.relative_to(prefix).as_posix() for p in prefix.rglob("*")
                     if p.is_file() or p.is_symlink()}
        check(installed == expected, f"installed {sorted(installed ^ expected)} differently")
        manifest = build / f"install_manifest_{component}.txt"
        listed = set(manifest.read_text().split("\n")) - {""}
        check(listed == {str(prefix / f) for f in installed},
              f"the manifest lists {sorted(listed)}, the prefix holds {sorted(installed)}")
        for name in bin_files:
            check(os.access(prefix / name, os.X_OK), f"{name} is not executable")
        for n in ICON_SIZES:
            icon = prefix / f"share/icons/hicolor/{n}x{n}/apps/{DESKTOP_ID}.png"
            if icon.exists():
                check(png_size(icon) == (n, n), f"{icon} is not a {n}x{n} PNG")

        launcher = prefix / f"share/applications/{DESKTOP_ID}.desktop"
        if check(launcher.exists(), "no launcher"):
            result = run(["desktop-file-validate", str(launcher)])
            check(result.returncode == 0 and not result.stdout.strip(),
                  "desktop-file-validate: " + result.stdout + result.stderr)
            entry = desktop_entry(launcher)
            wanted = {"Type": "Application", "Name": "Quillora",
                      "Exec": f'"{prefix}/bin/quillora"', "Icon": DESKTOP_ID,
                      "Categories": "Utility;Accessibility;", "StartupNotify": "false"}
            for key, value in wanted.items():
                check(entry.get(key) == value, f"launcher {key}={entry.get(key)}, not {value}")
            check(entry.get("Comment"), "the launcher has no Comment")

        for name in bin_files:
            result = run(["readelf", "-d", str(prefix / name)])
            for line in result.stdout.splitlines():
                if "RPATH" in line or "RUNPATH" in line:
                    check(str(build) not in line and str(source) not in line,
                          f"{name} looks for libraries in the build tree: {line.strip()}")
        hidden = [build, source]
        help_text = hidden_run([prefix / "bin/quillora-cli", "--help"], hidden)
        check(help_text.returncode == 0 and "--model-path" in help_text.stdout,
              f"installed quillora-cli --help, build folder hidden: {help_text.returncode}\n"
              + help_text.stdout + help_text.stderr)
        libraries = hidden_run(["ldd", prefix / "bin/quillora"], hidden)
        check(libraries.returncode == 0 and "not found" not in libraries.stdout,
              "installed quillora, build folder hidden, lacks libraries:\n" + libraries.stdout
              + libraries.stderr)

        # What the README says removes the program: every file of the manifest.
        for path in listed:
            Path(path).unlink()
        left = [p for p in prefix.rglob("*") if not p.is_dir()]
        check(not left, f"removing the manifest's files left {left}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)
