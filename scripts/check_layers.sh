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
#   - nothing above platform/ makes the OS socket calls connect, sendto,
#     sendmsg, sendmmsg, bind or listen itself (by call, by "::name" alone,
#     with the "(" on the next line, or through syscall or dlsym); above the
#     engine not even through the platform (winsock::connect, winsock::sendto,
#     ..., nor unqualified after "using namespace winsock" or a namespace
#     alias of it). A family's library is also compiled with those names
#     poisoned (platform/os/family_socket_poison.h), which catches the
#     spellings a grep cannot (macros, token pasting); what the poison cannot
#     catch, extern "C" and asm labels, no family source may hold.
#   - the service families (proxies/, netservices/, dialer/, admin/) never
#     call a socket's Connect, ConnectAddress, ConnectNonBlocking, SendTo,
#     SendToHost, SendBatch, Bind, BindAddress or BindForConnect, in any spelling (a member
#     call, X1Socket::Connect, &X1Socket::Connect): their connections and
#     datagrams leave through engine/outgoing_connect.h and what they bind
#     goes through engine/client_bind.h. The compiler refuses those calls
#     too, as they take a key only the engine makes: nothing outside the
#     engine includes engine/socket_door.h or names its key's makers, and
#     only test code names the tests' key.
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
    # The socket calls that choose where a socket binds, connects or sends:
    # only the platform makes them (std::bind and members of that name are
    # something else).
    (re.compile(r'(?<![\w.>:])(::)?\b(connect|sendto|sendmsg|sendmmsg|bind|listen)\s*\('),
     'socket system call'),
    # The same calls by the global name alone (a pointer to one, an argument
    # to std::invoke), and the two ways round their names.
    (re.compile(r'(?<![\w.>:])::\s*(connect|sendto|sendmsg|sendmmsg|bind|listen)\b(?!\s*\()'),
     'socket system call'),
    (re.compile(r'(?<![\w.>:])(::)?\b(syscall|dlsym|dlvsym)\s*\('), 'system call by number or symbol'),
]
# A socket system call whose name ends one line and whose "(" opens the
# next: the per-line patterns above see only its "::" form.
SPLIT_CALL = re.compile(r'(?<![\w.>:])(::)?\b(connect|sendto|sendmsg|sendmmsg|bind|listen)[ \t]*\n\s*\(')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# A service family's connection or datagram leaves through the engine's
# outgoing door (engine/outgoing_connect.h), which applies the own-address
# rule; a socket's own connect and send-to calls go around it.
RAW_MEMBERS = (r'(Connect|ConnectAddress|ConnectNonBlocking|SendTo|SendToHost|SendBatch|Bind|'
               r'BindAddress|BindForConnect)')
RAW_OUTGOING = re.compile(r'(?:(?:\.|->)\s*' + RAW_MEMBERS + r'\s*\(|\bX1Socket\s*::\s*' +
                          RAW_MEMBERS + r'\b)')
# Above the engine the platform's own socket calls go around the doors too.
RAW_PLATFORM = re.compile(r'\bwinsock\s*::\s*(connect|sendto|sendto_batch|sendmsg|sendmmsg|bind|listen)\b')
# Ways of naming the platform's calls without "winsock::" before each.
# ("using winsock::connect" is caught above; an alias of a namespace inside
# winsock, such as its option numbers, holds none of the calls.)
WINSOCK_UNQUALIFIED = re.compile(r'\b(using\s+namespace|namespace\s+\w+\s*=)\s*(::\s*)?winsock\b'
                                 r'(?!\s*::)')
# In a family, a C-linkage declaration or an assembler label can give any
# name to the C library's socket calls (the poisoned names of
# platform/os/family_socket_poison.h in a string); families need neither.
FAMILY_ROOTS_ALL = ('proxies/', 'netservices/', 'dialer/', 'admin/')
FOREIGN_LINKAGE = re.compile(r'\bextern\s*""|\b(asm|__asm|__asm__)\b')
DOOR_ROOTS = ('proxies/', 'netservices/', 'dialer/', 'admin/', 'policy/', 'tools/')
# The makers of X1Socket's key and ChildProcess's: the engine's, and the
# tests'.
DOOR_KEY = re.compile(r'\bX1SocketDoor\b|\bProgramDoor\b')
TEST_KEY = re.compile(r'\bX1SocketTestKey\b|\bTestKey\s*\(|\bChildProcessTestKey\b')
KEY_DECLARED = 'foundation/x1_socket.h'
KEYS_DECLARED = (KEY_DECLARED, 'platform/os/child_process.h')
DOOR_HEADER = 'engine/socket_door.h'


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
            # The tools share helpers of their own (tools/*.h) beside the
            # layers up to the engine.
            if inc.startswith('tools/'):
                continue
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
        if inc == DOOR_HEADER and not rel.startswith('engine/') and not test:
            problems.append(f'{rel}:{no}: includes "{inc}", the key of the engine\'s socket doors')
    if test or rel.startswith('platform/'):
        return problems
    for no, line in enumerate(lines, 1):
        m = OS_HEADERS.search(line)
        if m and line.lstrip().startswith('#'):
            problems.append(f'{rel}:{no}: includes the OS header <{m.group(1)}> outside platform/')
    stripped = strip_code(text)
    code = stripped.split('\n')
    for m in SPLIT_CALL.finditer(stripped):
        if m.group(1):
            continue  # "::name" alone on its line is found above
        no = stripped.count('\n', 0, m.start()) + 1
        problems.append(f'{rel}:{no}: socket system call "{m.group(2)}" outside platform/')
    for no, line in enumerate(code, 1):
        if line.lstrip().startswith('#'):
            continue
        for pattern, what in OS_CALLS:
            for m in pattern.finditer(line):
                problems.append(f'{rel}:{no}: {what} "{m.group(0).strip()}" outside platform/')
        if rel.startswith(DOOR_ROOTS):
            for m in RAW_OUTGOING.finditer(line):
                problems.append(f'{rel}:{no}: socket call "{m.group(1) or m.group(2)}" outside the '
                                'engine\'s doors (engine/outgoing_connect.h, engine/client_bind.h)')
            for m in RAW_PLATFORM.finditer(line):
                problems.append(f'{rel}:{no}: socket call "winsock::{m.group(1)}" outside the '
                                'engine\'s doors')
            for m in WINSOCK_UNQUALIFIED.finditer(line):
                problems.append(f'{rel}:{no}: "{m.group(0)}" names the platform\'s socket calls '
                                'outside the engine\'s doors')
        if rel.startswith(FAMILY_ROOTS_ALL):
            for m in FOREIGN_LINKAGE.finditer(line):
                problems.append(f'{rel}:{no}: "{m.group(0)}" in a service family, which could '
                                'rename a socket system call')
        if rel not in KEYS_DECLARED:
            for m in DOOR_KEY.finditer(line) if not rel.startswith('engine/') else ():
                problems.append(f'{rel}:{no}: names {m.group(0)}, the engine\'s key to raw '
                                'socket calls or to starting a program')
            if TEST_KEY.search(line):
                problems.append(f'{rel}:{no}: names the tests\' key to raw socket calls or '
                                'to starting a program')
    return problems


def self_test(root):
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
        # Each spelling of a raw bind, connect or send in a family fails.
        ('proxies/socks/a.cpp', 'void f() { winsock::connect(s, a, n); }\n', 1),
        ('proxies/socks/b.cpp', 'void f() { winsock::sendto(s, b, n, 0, a, l); }\n', 1),
        ('proxies/socks/c.cpp', 'void f() { winsock::bind(s, a, n); winsock::sendto_batch(s, d, 1); }\n', 2),
        ('proxies/socks/d.cpp', 'void f(X1Socket& s) { s.X1Socket::Connect(k, "h", 1); }\n', 1),
        ('proxies/socks/e.cpp', 'auto p = &X1Socket::Connect;\nauto q = &X1Socket::SendTo;\n', 2),
        ('proxies/socks/f.cpp', 'void f() { s.SendBatch(k, d, 1); s->Bind(k, 0); '
                                's.BindAddress(k, 0, 0); }\n', 3),
        ('dialer/a.cpp', 'void f() { socket.SendTo(k, b, 1, 2, 3); }\n', 1),
        ('admin/remote/a.cpp', 'void f() { socket.Connect(k, "h", 1); socket.Bind(k, 80); }\n', 2),
        ('admin/scheduler/a.cpp', 'void f() { socket.SendToHost(k, b, 1, 2, h); }\n', 1),
        # The OS socket calls themselves, in every folder above the platform.
        ('engine/i.cpp', 'void f() { ::connect(s, a, n); sendto(s, b, n, 0, a, l); }\n', 2),
        ('dialer/b.cpp', 'void f() { bind(s, a, n); ::sendmsg(s, m, 0); sendmmsg(s, v, 1, 0); }\n', 3),
        ('foundation/a.cpp', 'void f() { ::bind(s, a, n); }\n', 1),
        ('engine/j.cpp', 'auto g = std::bind(f, 1);\nvoid F::bind(int) {}\nint h() { return s.connect(1); }\n', 0),
        ('engine/k.cpp', 'void f() { winsock::connect(s, a, n); }\n', 0),
        ('platform/os/b.cpp', 'void f() { ::connect(s, a, n); ::bind(s, a, n); }\n', 0),
        # The keys of the raw calls: the engine's stays in the engine, the
        # tests' in the tests.
        ('proxies/www/g.cpp', '#include "engine/socket_door.h"\nvoid f() { s.Connect(X1SocketDoor::Key(), "h", 1); }\n', 3),
        ('netservices/dns/b.cpp', 'class X1SocketDoor { public: static int Key(); };\n', 1),
        ('proxies/ftp/a.cpp', 'struct X1SocketTestKey {};\nvoid f() { g(TestKey()); }\n', 2),
        ('engine/l.cpp', '#include "engine/socket_door.h"\nvoid f() { BindIt(X1SocketDoor::Key()); }\n', 0),
        ('engine/m_test.cpp', 'void f() { s.Bind(TestKey(), 0); }\n', 0),
        # The key to starting a program, likewise.
        ('proxies/www/i.cpp', 'class ProgramDoor { public: static K Key(); };\n'
                              'void f() { p.Start(ProgramDoor::Key(), o); }\n', 2),
        ('proxies/www/j.cpp', 'void f() { p.Start(ChildProcessTestKey::Key(), o); }\n', 1),
        ('proxies/www/k.cpp', 'void f() { StartSessionProgram(*this, p, o); }\n', 0),
        ('engine/n.cpp', 'class ProgramDoor {};\n', 0),
        ('platform/os/c_test.cpp', 'void f() { p.Start(ChildProcessTestKey::Key(), o); }\n', 0),
        ('proxies/www/h.cpp', 'void f() { BindForClient(*this, s, 0, 0); BindGatewaySocket(s, 0, 0); '
                              'SendDatagramReplies(s, d, 1); }\n', 0),
        # The spellings that dodge a per-call grep: the platform's calls
        # unqualified, the C library's by pointer, on two lines, by number.
        ('proxies/socks/g.cpp', 'namespace w = winsock;\nvoid f() { w::bind(s, a, n); }\n', 1),
        ('netservices/dns/c.cpp', 'using namespace ::winsock;\nvoid f() { sendto_batch(s, d, 1); }\n', 1),
        ('proxies/www/i.cpp', 'namespace wo = winsock::windows_option;\n'
                              'using namespace winsock::windows_option;\n', 0),
        ('proxies/socks/h.cpp', 'auto f = &::bind;\nauto g = ::sendto;\n'
                                'void h() { std::invoke(::connect, s, a, n); }\n', 3),
        ('engine/n.cpp', 'void f() {\n  ::bind\n      (s, a, n);\n  sendto\n  (s, b, n, 0, a, l);\n}\n', 2),
        ('dialer/c.cpp', 'void f() { syscall(SYS_bind, s, a, n); ::listen(s, 5); '
                         'p = dlsym(h, n); }\n', 3),
        ('admin/remote/b.cpp', 'extern "C" int b(int, const sockaddr*, socklen_t) __asm__("bind");\n', 2),
        ('engine/o.cpp', 'extern "C" int f();\nvoid F::listen(int) {}\nint g() { return s.listen(1); }\n'
                         'int h() { return winsock::listen(s, 1); }\n', 0),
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
    failed += plant_in_copy(root)
    if failed:
        return 1
    print(f'check_layers self-test: {len(cases)} cases and {len(PLANTED)} planted calls pass')
    return 0


# Raw calls planted one at a time into a copy of this tree: each must be
# found there, in a real file of the folder it names.
PLANTED = [
    ('proxies/socks/socks_session.cpp', 'void P(X1Socket& s) { s.Bind(k, 0); }'),
    ('proxies/socks/socks_session.cpp', 'void P(X1Socket& s) { s.BindAddress(k, 0, 0); }'),
    ('proxies/socks/socks_session.cpp', 'void P(X1Socket& s) { s.Connect(k, "h", 1); }'),
    ('proxies/www/www_session.cpp', 'void P(X1Socket* s) { s->SendTo(k, b, 1, 2, 3); }'),
    ('proxies/www/www_session.cpp', 'void P(X1Socket& s) { s.X1Socket::ConnectAddress(k, 1, 2); }'),
    ('netservices/redirector/wrp_session.cpp', 'auto P = &X1Socket::ConnectNonBlocking;'),
    ('netservices/dns/dns_service.cpp', 'void P(X1Socket& s) { s.SendBatch(k, d, 1); }'),
    ('netservices/redirector/wrp_session.cpp', 'void P() { winsock::connect(s, a, n); }'),
    ('netservices/redirector/wrp_session.cpp', 'void P() { winsock::sendto(s, b, 1, 0, a, n); }'),
    ('dialer/dialer_monitor.cpp', 'void P(X1Socket& s) { s.SendToHost(k, b, 1, 2, "h"); }'),
    ('dialer/dialer_monitor.cpp', 'void P() { ::bind(s, a, n); }'),
    ('admin/remote/remote_control_service.cpp', 'void P() { sendmsg(s, m, 0); }'),
    ('engine/service.cpp', 'void P() { ::connect(s, a, n); }'),
    ('engine/service.cpp', 'void P() { sendmmsg(s, v, 1, 0); }'),
    ('proxies/ftp/ftp_session.cpp', 'void P() { s.Bind(X1SocketDoor::Key(), 0); }'),
    ('proxies/ftp/ftp_session.cpp', 'void P(X1Socket& s) { s.BindForConnect(k, 0x7F000001); }'),
    ('netservices/redirector/wrp_session.cpp', 'namespace P = winsock;'),
    ('proxies/socks/socks_session.cpp', 'using namespace winsock;'),
    ('proxies/www/www_session.cpp', 'auto P = &::bind;'),
    ('dialer/dialer_monitor.cpp', 'void P() {\n  ::connect\n      (s, a, n);\n}'),
    ('admin/scheduler/scheduler.cpp', 'extern "C" int P(int, int) __asm__("listen");'),
]


def plant_in_copy(root):
    import shutil
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for top in sorted(TOPS):
            if os.path.isdir(os.path.join(root, top)):
                shutil.copytree(os.path.join(root, top), os.path.join(tmp, top),
                                ignore=shutil.ignore_patterns('.*', 'build*'))
        for rel, line in PLANTED:
            path = os.path.join(tmp, rel)
            if not os.path.exists(path):
                failed += 1
                print(f'self-test: {rel} is missing from the tree')
                continue
            with open(path, encoding='utf-8') as fh:
                original = fh.read()
            clean = check_file(tmp, rel)
            with open(path, 'w', encoding='utf-8') as fh:
                fh.write(original + '\n' + line + '\n')
            found = check_file(tmp, rel)
            with open(path, 'w', encoding='utf-8') as fh:
                fh.write(original)
            if len(found) <= len(clean):
                failed += 1
                print(f'self-test: "{line}" planted in {rel} was not found')
    return failed


def main(argv):
    root = argv[1]
    args = argv[2:]
    if args and args[0] == '--self-test':
        return self_test(root)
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
