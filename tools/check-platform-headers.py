#!/usr/bin/env python3
"""Fails when a source file outside host/*/linux/ includes a Linux- or
X11-specific header or tests __linux__: the host layer's modules are the only
places that know which system the program runs on.

Usage: check-platform-headers.py ROOT      check the tree at ROOT
       check-platform-headers.py --self-test
"""
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".mm", ".m")
SKIPPED_DIRS = {".git", "build", "node_modules"}

LINUX_HEADERS = re.compile(
    r"^\s*#\s*include\s*[<\"]("
    r"linux/[^>\"]*|asm/[^>\"]*|asm-generic/[^>\"]*|X11/[^>\"]*|xcb/[^>\"]*|GL/glx\.h|"
    r"sys/epoll\.h|sys/eventfd\.h|sys/timerfd\.h|sys/signalfd\.h|sys/inotify\.h|sys/fanotify\.h|"
    r"sys/prctl\.h|sys/sysinfo\.h|sys/sendfile\.h|sys/vfs\.h|sys/statfs\.h|sys/fsuid\.h|"
    r"sys/personality\.h|sys/xattr\.h|sys/auxv\.h|sys/sysmacros\.h|mntent\.h|pty\.h|"
    r"security/pam_appl\.h|security/pam_misc\.h|avahi-[^>\"]*|systemd/[^>\"]*|cpuid\.h"
    r")[>\"]")
LINUX_TESTS = re.compile(r"\b(__linux__|__linux|__gnu_linux__)\b|defined\s*\(\s*linux\s*\)")


def allowed(relative):
    parts = relative.split("/")
    if len(parts) >= 3 and parts[0] == "host" and parts[2] == "linux":
        return True
    # Benchmarks drive their peers (an X11 client beside ours) through the
    # peer's own library; they are not part of the product.
    if len(parts) >= 2 and parts[0] == "bench":
        return True
    return False


def violations(root):
    found = []
    for directory, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build")]
        for name in files:
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            if allowed(relative):
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    if LINUX_HEADERS.search(line) or LINUX_TESTS.search(line):
                        found.append(f"{relative}:{number}: {line.strip()}")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as root:
        def write(relative, text):
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        write("host/kqueue/linux/VPollerEpoll.cpp", "#include <sys/epoll.h>\n#ifdef __linux__\n#endif\n")
        write("foundation/base/VFine.cpp", "#include <sys/socket.h>\n// linux is mentioned here\n")
        if violations(root):
            print("self-test: allowed files were reported", violations(root))
            return 1
        write("foundation/base/VBad.cpp", "#include <sys/epoll.h>\n")
        write("media/VBad2.h", "#  include <X11/Xlib.h>\n")
        write("host/kqueue/fake/VBad3.cpp", "#ifdef __linux__\n#endif\n")
        write("app/VBad4.cpp", "#include <linux/netlink.h>\n")
        write("foundation/net/VPicker.cpp", "#if defined(__linux__)\n#endif\n")
        found = violations(root)
        if len(found) != 5:
            print("self-test: expected 5 violations, got", found)
            return 1
    print("self-test passed")
    return 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    found = violations(sys.argv[1])
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} platform-specific line(s) outside host/*/linux/")
        return 1
    print("no platform-specific headers outside host/*/linux/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
