#!/usr/bin/env bash
# Checks the layers of the source tree without building it:
#   - an #include "x/..." never runs up a layer. Bottom-up: platform/os,
#     platform/classlib, platform/dbase, foundation, policy, engine, then the
#     service families (proxies/<name>, netservices/<name>, dialer, admin/<name>),
#     each of which may include everything below the services but no other
#     family. The tools may include everything up to the engine; bench/ and
#     tests/ may include anything.
#   - nothing outside platform/ includes an OS header or calls the OS itself
#     (sockets, files, threads, signals, time conversion, environment, SQLite):
#     those go through a platform facility. Test code (*_test.cpp,
#     *_test_util.h, *_test_util.cpp, *test_support*, tests/, bench/) is exempt.
#   - the service families in proxies/ and netservices/ never call a socket's
#     Connect, ConnectAddress, ConnectNonBlocking, SendTo or SendToHost: their
#     connections and datagrams leave through engine/outgoing_connect.h.
# Prints every violation as file:line and exits 1 when there is one.
#
#   scripts/check_layers.sh [ROOT]     check ROOT (default: this checkout)
#   scripts/check_layers.sh --self-test
set -euo pipefail
root_default="$(cd "$(dirname "$0")/.." && pwd)"
exec python3 - "$root_default" "$@" <<'PY'
import os, re, sys, tempfile

SOURCE_EXT = ('.cpp', '.h', '.cc', '.hpp')
# Rank of each layer; a file may include its own rank or below.
FIXED = [('platform/os/', 0), ('platform/classlib/', 1), ('platform/dbase/', 2),
         ('foundation/', 3), ('policy/', 4), ('engine/', 5)]
SERVICES = 6
FAMILY_ROOTS = ('proxies/', 'netservices/', 'admin/')   # one family per sub-folder
TOOLS_MAX = 5                                         # the tools: up to the engine
TOPS = {'platform', 'foundation', 'policy', 'engine', 'proxies', 'netservices',
        'dialer', 'admin', 'tools', 'tests', 'bench'}

OS_HEADERS = re.compile(
    r'#\s*include\s*<(sys/[^>]*|unistd\.h|fcntl\.h|netinet/[^>]*|arpa/[^>]*|netdb\.h|poll\.h|'
    r'pthread\.h|dirent\.h|signal\.h|csignal|ifaddrs\.h|linux/[^>]*|sqlite3\.h|filesystem|'
    r'fstream)>')
OS_CALLS = [
    (re.compile(r'\bstd::filesystem\b'), 'std::filesystem'),
    (re.compile(r'\b(localtime_r|gmtime_r|localtime|gmtime)\s*\('), 'time conversion'),
    # winsock::inet_addr is the platform's own form and is allowed.
    (re.compile(r'(?<!winsock::)(?<![\w:])(::)?\binet_(addr|ntoa|aton|pton|ntop)\s*\('), 'libc address call'),
    (re.compile(r'\bstd::(i|o)?fstream\b'), 'file stream'),
    (re.compile(r'(?<![\w.>])(std::|::)?\b(fopen|freopen|getenv|secure_getenv)\s*\('), 'libc call'),
    (re.compile(r'(?<![\w>.])::(open|close|read|write)\s*\('), 'system call'),
]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# A service family's connection or datagram leaves through the engine's
# outgoing door (engine/outgoing_connect.h), which applies the own-address
# rule; a socket's own connect and send-to calls go around it.
RAW_OUTGOING = re.compile(
    r'(\.|->)\s*(Connect|ConnectAddress|ConnectNonBlocking|SendTo|SendToHost)\s*\(')
DOOR_ROOTS = ('proxies/', 'netservices/')


def layer_of(rel):
    """(rank, family) of a production file or included path; None when outside the layers."""
    for prefix, rank in FIXED:
        if rel.startswith(prefix):
            return rank, None
    for prefix in FAMILY_ROOTS:
        if rel.startswith(prefix):
            parts = rel.split('/')
            return SERVICES, '/'.join(parts[:2])
    if rel.startswith('dialer/'):
        return SERVICES, 'dialer'
    return None


def is_test_file(rel):
    name = os.path.basename(rel)
    return (rel.startswith('tests/') or rel.startswith('bench/') or name.endswith('_test.cpp')
            or name.endswith(('_test_util.h', '_test_util.cpp')) or 'test_support' in rel)


def strip_code(text):
    """The text with comments and string/char literals blanked, lines kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append('\n' * text.count('\n', i, j))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i-1].isalnum() or text[i-1] == '_')):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c); i += 1; continue
            end = ')' + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + '\n' * text.count('\n', i, j))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def check(root):
    problems = []
    for top in sorted(TOPS):
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith('.'))
            for f in sorted(filenames):
                if f.endswith(SOURCE_EXT):
                    path = os.path.join(dirpath, f)
                    problems += check_file(root, os.path.relpath(path, root).replace(os.sep, '/'))
    return problems


def check_file(root, rel):
    problems = []
    with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as fh:
        text = fh.read()
    lines = text.split('\n')
    test = is_test_file(rel)
    free = rel.startswith('tests/') or rel.startswith('bench/')
    own = layer_of(rel)
    tool = rel.startswith('tools/')
    for no, line in enumerate(lines, 1):
        m = INCLUDE.match(line)
        if not m or free:
            continue
        inc = m.group(1)
        if inc.split('/')[0] not in TOPS or '/' not in inc:
            continue
        target = layer_of(inc)
        if tool:
            if target is None or target[0] > TOOLS_MAX:
                problems.append(f'{rel}:{no}: a tool includes "{inc}", above the engine')
            continue
        if own is None:
            continue
        if target is None:
            problems.append(f'{rel}:{no}: includes "{inc}", which no layer may include')
        elif target[0] > own[0]:
            problems.append(f'{rel}:{no}: includes "{inc}", a layer above its own')
        elif target[0] == SERVICES and target[1] != own[1]:
            problems.append(f'{rel}:{no}: includes "{inc}", the internals of another service family')
    if test or rel.startswith('platform/'):
        return problems
    for no, line in enumerate(lines, 1):
        m = OS_HEADERS.search(line)
        if m and line.lstrip().startswith('#'):
            problems.append(f'{rel}:{no}: includes the OS header <{m.group(1)}> outside platform/')
    code = strip_code(text).split('\n')
    for no, line in enumerate(code, 1):
        if line.lstrip().startswith('#'):
            continue
        for pattern, what in OS_CALLS:
            m = pattern.search(line)
            if m:
                problems.append(f'{rel}:{no}: {what} "{m.group(0).strip()}" outside platform/')
        if rel.startswith(DOOR_ROOTS):
            for m in RAW_OUTGOING.finditer(line):
                problems.append(f'{rel}:{no}: socket call "{m.group(2)}" outside the outgoing '
                                'door (engine/outgoing_connect.h)')
    return problems


def self_test():
    cases = [
        # (file, text, violations expected)
        ('foundation/a.cpp', '#include "engine/log_manager.h"\n', 1),
        ('policy/a.cpp', '#include "foundation/x.h"\n#include "platform/os/y.h"\n', 0),
        ('platform/os/a.cpp', '#include "platform/classlib/text.h"\n', 1),
        ('proxies/www/a.cpp', '#include "proxies/socks/socks.h"\n#include "engine/x.h"\n', 1),
        ('proxies/www/b.cpp', '#include "proxies/www/www.h"\n', 0),
        ('tools/a.cpp', '#include "engine/x.h"\n#include "proxies/www/w.h"\n', 1),
        ('tests/a.cpp', '#include "proxies/www/w.h"\n#include <unistd.h>\n', 0),
        ('engine/a.cpp', '#include <sys/socket.h>\n', 1),
        ('engine/b.cpp', 'void f() { std::filesystem::path p; }\n', 1),
        ('engine/c.cpp', 'int x = winsock::inet_addr("1.2.3.4");\n', 0),
        ('engine/d.cpp', 'int x = inet_addr("1.2.3.4");\n', 1),
        ('engine/e.cpp', '// localtime_r in a comment\nconst char* s = "fopen(";\n', 0),
        ('engine/f.cpp', 'void F::close() {}\nint g() { return ::close(3); }\n', 1),
        ('engine/g_test.cpp', '#include <unistd.h>\nauto p = std::getenv("HOME");\n', 0),
        ('proxies/www/c.cpp', 'void f() { ServerSocket.Connect("h", 80); '
                              's->SendTo(b, 1, 2, 3); }\n', 2),
        ('netservices/dns/a.cpp', 'void f() {\n  socket.ConnectNonBlocking(h, 1);\n'
                                  '  s.SendToHost(b, 1, 2, h);\n}\n', 2),
        ('proxies/www/d.cpp', 'void f() { ConnectOutgoing(*this, s, h, 80, t); '
                              'SendDatagramOutgoing(*this, s, b, 1, 2, 3, t); }\n', 0),
        ('proxies/www/e_test.cpp', 'void f() { client.Connect("127.0.0.1", 80); }\n', 0),
        ('engine/h.cpp', 'void f() { socket.ConnectAddress(a, 80); }\n', 0),
        ('proxies/www/f.cpp', 'void CWWW::OnConnect(SOCKET s, int e) { Connect(); }\n', 0),
    ]
    failed = 0
    for rel, text, expected in cases:
        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(tmp, rel), 'w') as fh:
                fh.write(text)
            found = check(tmp)
            if len(found) != expected:
                failed += 1
                print(f'self-test: {rel}: {len(found)} violations, expected {expected}: {found}')
    if failed:
        return 1
    print(f'check_layers self-test: {len(cases)} cases pass')
    return 0


def main(argv):
    root = argv[1]
    args = argv[2:]
    if args and args[0] == '--self-test':
        return self_test()
    if args:
        root = args[0]
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f'check_layers: {len(problems)} violations', file=sys.stderr)
        return 1
    return 0


sys.exit(main(sys.argv))
PY
