"""What the proxy benchmarks share: waiting for a port, stopping a server,
an nginx origin and this gateway with one service, all on loopback in a
work folder the benchmark owns.

A benchmark's run.py imports it from the folder above its own:

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    import bench_support
"""
import os
import signal
import socket
import subprocess
import time

APP = r"HKEY_LOCAL_MACHINE\SOFTWARE\Vorn Software\Trovane"


def wait_port(port, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port}")


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_nginx(work, port, root, settings=""):
    """nginx on 127.0.0.1:`port` serving the folder `root`; `settings` are
    more directives of its http block (one per line)."""
    (work / "nginx").mkdir()
    conf = work / "nginx.conf"
    conf.write_text(f"""
worker_processes 4;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
{settings}
  client_body_temp_path {work}/nginx;
  proxy_temp_path {work}/nginx;
  fastcgi_temp_path {work}/nginx;
  uwsgi_temp_path {work}/nginx;
  scgi_temp_path {work}/nginx;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    p = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return p


def service_keys(class_name, name, port):
    """The registry keys of one service of `class_name` on 127.0.0.1:`port`
    that anyone may use; every other setting is the class's default."""
    return f"""
[{APP}\\Services\\{name}]
"ServiceType"="{class_name}"
"Name"="{name}"
"Enabled"=dword:00000001
"PortNumber"=dword:{port:08x}
"BindingOption"=dword:00000001
"SpecificBinding"="127.0.0.1"

[{APP}\\Services\\{name}\\AccessRights]
"RightType"=dword:00000000
"IncludeDefaultRights"=dword:00000000

[{APP}\\Services\\{name}\\AccessRights\\Recipient0]
"UserName"="Everyone"
"""


def start_gateway(home, build, port, keys):
    """The gateway of `build` in the new home folder `home`, its registry
    holding `keys` (REGEDIT4 text, e.g. service_keys); returns once `port`
    takes connections."""
    home.mkdir()
    env = dict(os.environ, TROVANE_HOME=str(home))
    reg = home / "bench.reg"
    reg.write_text(f"""REGEDIT4

[{APP}\\Settings]
"Version"=dword:00000301
{keys}""")
    subprocess.run([str(build / "bin" / "trovane-reg"), "import", str(reg)], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    p = subprocess.Popen([str(build / "bin" / "trovane-engine")], env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        wait_port(port, timeout=30)
    except RuntimeError:
        stop(p)  # a gateway that never listened must not outlive the run
        raise
    return p
