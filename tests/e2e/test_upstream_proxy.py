"""A WWW proxy that passes its requests to an upstream proxy given by name,
as a user meets it: curl through the gateway, and the page and the log line
that come back when the upstream proxy's name leads nowhere."""
from gateway_support import Gateway, free_port, www_service
from test_www_proxy import curl, split


def test_an_upstream_proxy_whose_name_resolves_nowhere_is_named_in_the_error_page(tmp_path):
    home = tmp_path / "gateway"
    home.mkdir()
    port = free_port()
    g = Gateway(home, {"WWWUpstream": www_service(
        "WWWUpstream", port, ConnectMethod=1, ProxyServer="upstream-proxy.invalid",
        ProxyPort=free_port())})
    try:
        g.wait("127.0.0.1", port)
        r = curl(port, "http://www.example/page.html")
        status, head, body = split(r.stdout)
        assert status == "HTTP/1.0 502 Bad Gateway", r.stdout[:400]
        assert b"Host name lookup for &#39;upstream-proxy.invalid&#39; failed" in body
        assert b"Could not connect to remote host" not in body
        assert g.wait_log("WWWUpstream", "Host name lookup for 'upstream-proxy.invalid' failed")
    finally:
        g.stop()
