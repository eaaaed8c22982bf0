"""Public datasets: load_dataset against a real HTTPS server on the loopback interface.

The test makes a throwaway certificate authority and a server certificate for 127.0.0.1
with the openssl command; requests trusts the authority through REQUESTS_CA_BUNDLE, so
certificate verification stays on. The endpoint's host is compiled into the module, so
the loader is pointed at the local server by a subclass that replaces `prefix` once the
constructor has set it, or by setting `prefix` on an object, as a user may.
"""

import http.server
import json
import re
import shutil
import ssl
import subprocess
import threading
import urllib.parse

import pandas as pd
import pytest

from orbilux.orbilux import load_dataset

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")

ROOT = "/dataset/public/"
META = {"description": "Fisher's iris – measurements", "data_type": "dataframe", "suffix": "csv", "rows": 2}
CSV = "sepal,species\n5.1,setosa\n4.9,versicolor é\n"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=orbilux test authority",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=d)
    (d / "ext.cnf").write_text(
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf", cwd=d)
    # Signed by nobody the client trusts.
    _openssl("req", "-x509", *ec, "-keyout", "rogue.key", "-out", "rogue.pem", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", cwd=d)
    return d


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        srv = self.server
        srv.log.append(self.path)
        status, ctype, body, *headers = srv.routes.get(self.path, (404, "text/plain", b"not found"))
        if status is None:  # hang up without an answer
            self.close_connection = True
            return
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _serve(cert=None, key=None):
    """A loopback server on a port of its own; TLS with the given certificate if any."""
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if cert is not None:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    httpd.routes, httpd.log = {}, []
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    return httpd


@pytest.fixture(scope="session")
def servers(certs):
    """The endpoint's HTTPS server and three more that redirects may point at."""
    found = {
        "https": _serve(certs / "server.pem", certs / "server.key"),
        "other": _serve(certs / "server.pem", certs / "server.key"),
        "rogue": _serve(certs / "rogue.pem", certs / "rogue.key"),
        "plain": _serve(),
    }
    yield found
    for httpd in found.values():
        httpd.shutdown()
        httpd.server_close()


@pytest.fixture(scope="session")
def https_server(servers):
    return servers["https"]


class Endpoint:
    def __init__(self, httpd):
        self.httpd = httpd
        self.base = f"https://127.0.0.1:{httpd.server_address[1]}{ROOT}"

    def serve(self, name, meta=None, data=None, meta_status=200, data_status=200, suffix="csv"):
        """Metadata (dict or raw text) and CSV text for dataset `name`."""
        if meta is not None:
            body = json.dumps(meta) if isinstance(meta, dict) else meta
            # Declares another charset on purpose: the loader decodes UTF-8 regardless.
            self.httpd.routes[f"{ROOT}{name}/{name}.json"] = (
                meta_status, "application/json; charset=iso-8859-1", body.encode("utf-8"))
        if data is not None:
            self.httpd.routes[f"{ROOT}{name}/{name}.{suffix}"] = (
                data_status, "text/csv; charset=iso-8859-1", data.encode("utf-8"))

    @property
    def log(self):
        return list(self.httpd.log)

    def loader(self):
        """load_dataset whose constructor goes to this endpoint instead of the built-in one."""
        base = self.base
        seen = []

        class Local(load_dataset):
            def get_meta_data(self):
                seen.append(self.prefix)
                self.prefix = base
                return load_dataset.get_meta_data(self)

        Local.built_in_prefixes = seen
        return Local

    def bare(self, name, **attrs):
        """An object with the attributes set, the constructor skipped."""
        obj = load_dataset.__new__(load_dataset)
        obj.prefix, obj.name = self.base, name
        for k, v in attrs.items():
            setattr(obj, k, v)
        return obj


@pytest.fixture
def endpoint(https_server, certs, monkeypatch):
    https_server.routes.clear()
    https_server.log.clear()
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(certs / "ca.pem"))
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    return Endpoint(https_server)


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_loads_a_dataset(endpoint, capsys):
    endpoint.serve("iris", META, CSV)
    Local = endpoint.loader()
    ds = Local("iris")
    b = endpoint.base
    assert lines(capsys) == [f"starting request {b}iris/iris.json ...", f"starting request {b}iris/iris.csv ..."]
    assert endpoint.log == [f"{ROOT}iris/iris.json", f"{ROOT}iris/iris.csv"]
    # The constructor set the compiled-in base address before the metadata request.
    assert len(Local.built_in_prefixes) == 1
    assert re.fullmatch(r"https://[^/]+/dataset/public/", Local.built_in_prefixes[0])
    assert [k for k in vars(ds) if k in META or k in ("prefix", "name", "data")] == [
        "prefix", "name", "description", "data_type", "suffix", "data"]
    assert (ds.prefix, ds.name, ds.description, ds.data_type, ds.suffix) == (
        b, "iris", META["description"], "dataframe", "csv")
    pd.testing.assert_frame_equal(
        ds.data, pd.DataFrame({"sepal": [5.1, 4.9], "species": ["setosa", "versicolor é"]}))
    assert str(ds) == str({"name": "iris", "url": b, "description": META["description"],
                           "data_type": "dataframe", "data": ds.data})


def test_methods_follow_changed_attributes(endpoint, capsys):
    endpoint.serve("iris", META, CSV)
    endpoint.serve("wine", data="x\n1\n")
    ds = endpoint.loader()("iris")
    first = ds.data
    ds.name = "wine"
    ds.get_real_data()
    assert ds.data["x"].tolist() == [1]
    again = ds.get_dataframe()
    assert again is not ds.data and again.equals(ds.data)
    assert endpoint.log[2:] == [f"{ROOT}wine/wine.csv"] * 2
    assert first["sepal"].tolist() == [5.1, 4.9]


def test_description_need_not_be_text(endpoint, capsys):
    endpoint.serve("n", dict(META, description=[1, {"a": None}]), "a\n1\n")
    ds = endpoint.loader()("n")
    assert ds.description == [1, {"a": None}]
    assert "'description': [1, {'a': None}]" in str(ds)


@pytest.mark.parametrize("status", [404, 500, 201, 204])
def test_metadata_status_other_than_200(endpoint, capsys, status):
    endpoint.serve("iris", META, CSV, meta_status=status)
    with pytest.raises(UnboundLocalError, match=r"^local variable 'json_data' referenced before assignment$"):
        endpoint.loader()("iris")
    assert lines(capsys) == [
        f"starting request {endpoint.base}iris/iris.json ...",
        f"Error: Error: Unable to fetch data. Status code: {status}",
    ]
    assert endpoint.log == [f"{ROOT}iris/iris.json"]


def test_metadata_not_json(endpoint, capsys):
    endpoint.serve("iris", "{description: nope", CSV)
    with pytest.raises(UnboundLocalError, match="'json_data'"):
        endpoint.loader()("iris")
    out = lines(capsys)
    assert out[1:] == ["Error: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"]


@pytest.mark.parametrize(
    "meta, error, message",
    [
        (dict(META, data_type="csv"), Exception, "^opening files in csv format is not supported currently$"),
        (dict(META, suffix="CSV"), Exception, "^opening files in CSV suffix is not supported currently$"),
        (dict(META, suffix=5), TypeError, "can only concatenate str"),
    ],
)
def test_unsupported_metadata_requests_no_data(endpoint, capsys, meta, error, message):
    endpoint.serve("iris", meta, CSV)
    with pytest.raises(error, match=message):
        endpoint.loader()("iris")
    assert lines(capsys) == [f"starting request {endpoint.base}iris/iris.json ..."]
    assert endpoint.log == [f"{ROOT}iris/iris.json"]


def test_missing_metadata_key_keeps_earlier_attributes(endpoint, capsys):
    endpoint.serve("iris", {"description": "d", "suffix": "csv"})
    ds = endpoint.bare("iris")
    with pytest.raises(KeyError, match="data_type"):
        ds.get_meta_data()
    assert ds.description == "d"
    assert not hasattr(ds, "data_type") and not hasattr(ds, "suffix")


@pytest.mark.parametrize(
    "data, status, last",
    [
        (CSV, 500, "Error: Unable to fetch data. Status code: 500"),
        (CSV, 404, "Error: Unable to fetch data. Status code: 404"),
        ("", 200, "Error: No columns to parse from file"),
        (CSV, None, "Error: ('Connection aborted.', "),
    ],
)
def test_data_failures(endpoint, capsys, data, status, last):
    endpoint.serve("iris", META, data, data_status=status)
    Local = endpoint.loader()
    with pytest.raises(UnboundLocalError, match=r"^local variable 'data' referenced before assignment$"):
        Local("iris")
    b = endpoint.base
    out = lines(capsys)
    assert out[:2] == [f"starting request {b}iris/iris.json ...", f"starting request {b}iris/iris.csv ..."]
    assert len(out) == 3 and out[2].startswith(last)
    assert endpoint.log == [f"{ROOT}iris/iris.json", f"{ROOT}iris/iris.csv"]


def test_data_failure_on_a_direct_call_leaves_data_unset(endpoint, capsys):
    endpoint.serve("iris", META, CSV, data_status=500)
    ds = endpoint.bare("iris", description="d", data_type="dataframe", suffix="csv")
    with pytest.raises(UnboundLocalError):
        ds.get_real_data()
    assert not hasattr(ds, "data")


def test_no_connection_prints_only_the_error(endpoint, capsys):
    ds = endpoint.bare("iris")
    ds.prefix = "https://127.0.0.1:1" + ROOT
    with pytest.raises(UnboundLocalError, match="'json_data'"):
        ds.get_meta_data()
    (out,) = lines(capsys)
    assert out.startswith("Error: HTTPSConnectionPool(host='127.0.0.1', port=1)")


def test_certificate_is_verified(endpoint, capsys, monkeypatch):
    # Trust only the system's authorities: the test server's certificate must be refused.
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", ssl.get_default_verify_paths().openssl_cafile)
    endpoint.serve("iris", META, CSV)
    with pytest.raises(UnboundLocalError, match="'json_data'"):
        endpoint.loader()("iris")
    (out,) = lines(capsys)
    assert out.startswith("Error: ") and "CERTIFICATE_VERIFY_FAILED" in out
    assert endpoint.log == []


HOSTILE = ["", ".", "..", "../admin", "a/b", "/", "a\\b", "x?y", "x#", "a%2e%2e", "%", "a\x00", "a\nb", "\t",
           "a\x7f", "a\x85", "a\x9f"]


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_names_are_refused_before_any_request(endpoint, capsys, name):
    endpoint.serve("admin", META, CSV)
    with pytest.raises(ValueError, match="invalid dataset name"):
        endpoint.loader()(name)
    assert capsys.readouterr().out == ""
    assert endpoint.log == []


def test_hostile_name_set_later_is_refused_by_both_fetches(endpoint, capsys):
    endpoint.serve("iris", META, CSV)
    ds = endpoint.loader()("iris")
    capsys.readouterr()
    ds.name = "../iris"
    for method in (ds.get_meta_data, ds.get_dataframe, ds.get_real_data):
        with pytest.raises(ValueError):
            method()
    assert capsys.readouterr().out == ""
    assert len(endpoint.log) == 2


@pytest.mark.parametrize("name", ["iris_v2.1", "iris-2019", "数据", "a b", "a..b", "...", "~x"])
def test_plain_names_keep_their_addresses(endpoint, capsys, name):
    endpoint.serve(urllib.parse.quote(name), META, "a\n1\n")
    ds = endpoint.loader()(name)
    b = endpoint.base
    assert lines(capsys) == [f"starting request {b}{name}/{name}.json ...",
                             f"starting request {b}{name}/{name}.csv ..."]
    assert ds.data["a"].tolist() == [1]


# The control characters refused are two ranges, C0 (U+0000-U+001F) and DEL with C1
# (U+007F-U+009F): each end of each, and the characters either side that are allowed.
CONTROL_EDGES = [
    ("\x00", True), ("\x1f", True), ("\x20", False),
    ("\x7e", False), ("\x7f", True), ("\x80", True), ("\x9f", True), ("\xa0", False),
]


@pytest.mark.parametrize("char, refused", CONTROL_EDGES, ids=[f"U+{ord(c):04X}" for c, _ in CONTROL_EDGES])
def test_control_ranges_end_where_they_should(endpoint, capsys, char, refused):
    name = f"a{char}b"
    endpoint.serve(urllib.parse.quote(name), META, "a\n1\n")
    if refused:
        with pytest.raises(ValueError, match="invalid dataset name"):
            endpoint.loader()(name)
        assert endpoint.log == []
    else:
        assert endpoint.loader()(name).data["a"].tolist() == [1]
        assert len(endpoint.log) == 2
    capsys.readouterr()


class Text(str):
    pass


@pytest.mark.parametrize("value, tname", [(None, "NoneType"), (3, "int"), (Text("iris"), "Text")])
def test_name_must_be_exact_text(endpoint, capsys, value, tname):
    endpoint.serve("iris", META, CSV)
    with pytest.raises(TypeError) as e:
        endpoint.loader()(value)
    assert str(e.value) == f"Argument 'name' has incorrect type (expected str, got {tname})"
    assert capsys.readouterr().out == "" and endpoint.log == []


def test_class_layout():
    methods = [k for k, v in vars(load_dataset).items() if callable(v)]
    assert methods == ["__init__", "get_meta_data", "get_real_data", "get_dataframe", "__str__"]
    assert load_dataset.__doc__ is None and load_dataset.__bases__ == (object,)
    assert (load_dataset.__module__, load_dataset.__qualname__) == ("orbilux.orbilux", "load_dataset")
    assert load_dataset.get_dataframe.__qualname__ == "load_dataset.get_dataframe"
    assert load_dataset.__init__.__annotations__ == {"name": "str"}
    assert load_dataset.get_dataframe.__annotations__ == {"return": "pd.DataFrame"}
    assert load_dataset.__str__.__annotations__ == {"return": "str"}
    assert load_dataset.get_meta_data.__annotations__ == {}
    summaries = [load_dataset.__dict__[m].__doc__.split("\n")[1] for m in methods]
    assert summaries == ["        " + s for s in [
        "初始化 load_dataset 类的实例。", "从预设的URL获取并解析数据集的元数据。",
        "根据元数据中定义的数据类型获取实际的数据。", "从远程URL获取DataFrame格式的数据。", "返回类实例的字符串表示。"]]
    assert "\n        Args:\n            name (str): 数据集的名称。\n" in load_dataset.__init__.__doc__
    with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 2 positional arguments \(1 given\)"):
        load_dataset()


# --- redirects: followed only to https:// addresses, each hop's certificate verified

META_PATH, DATA_PATH = f"{ROOT}iris/iris.json", f"{ROOT}iris/iris.csv"


@pytest.fixture
def hosts(servers, endpoint):
    for httpd in servers.values():
        httpd.routes.clear()
        httpd.log.clear()
    return servers


def address(httpd, path, scheme="https"):
    return f"{scheme}://127.0.0.1:{httpd.server_address[1]}{path}"


def moved(httpd, path, location, status=302):
    httpd.routes[path] = (status, "text/plain", b"moved", ("Location", location))


def refusal(target):
    return f"Error: redirect to {target!r} refused: only https:// addresses are followed"


@pytest.mark.parametrize("status, location", [
    (301, lambda h: address(h["plain"], META_PATH, "http")),
    (302, lambda h: address(h["plain"], META_PATH, "HTTP")),
    (307, lambda h: "ftp://127.0.0.1/iris.json"),
    (308, lambda h: "http:" + META_PATH),
])
def test_redirect_off_https_is_refused_before_asking_the_target(endpoint, hosts, capsys, status, location):
    plain = hosts["plain"]
    plain.routes[META_PATH] = (200, "application/json", json.dumps(META).encode())
    target = location(hosts)
    moved(hosts["https"], META_PATH, target, status)
    with pytest.raises(UnboundLocalError, match="'json_data'"):
        endpoint.loader()("iris")
    resolved = urllib.parse.urljoin(endpoint.base, target)
    assert lines(capsys) == [refusal(resolved)]
    assert endpoint.log == [META_PATH] and plain.log == []


def test_refused_at_a_later_hop(endpoint, hosts, capsys):
    target = address(hosts["plain"], META_PATH, "http")
    moved(hosts["https"], META_PATH, "/mirror/iris.json", 301)
    moved(hosts["https"], "/mirror/iris.json", target, 307)
    with pytest.raises(UnboundLocalError, match="'json_data'"):
        endpoint.loader()("iris")
    assert lines(capsys) == [refusal(target)]
    assert endpoint.log == [META_PATH, "/mirror/iris.json"] and hosts["plain"].log == []


def test_data_file_redirect_off_https_is_refused(endpoint, hosts, capsys):
    endpoint.serve("iris", META)
    target = address(hosts["plain"], DATA_PATH, "http")
    hosts["plain"].routes[DATA_PATH] = (200, "text/csv", CSV.encode())
    moved(hosts["https"], DATA_PATH, target)
    with pytest.raises(UnboundLocalError, match="'data'"):
        endpoint.loader()("iris")
    b = endpoint.base
    assert lines(capsys) == [f"starting request {b}iris/iris.json ...", f"starting request {b}iris/iris.csv ...",
                             refusal(target)]
    assert hosts["plain"].log == []


@pytest.mark.parametrize("location, server, path", [
    ("/mirror/iris.csv", "https", "/mirror/iris.csv"),  # outside the endpoint's folder, same host
    (lambda h: address(h["other"], "/files/iris.csv"), "other", "/files/iris.csv"),
    (lambda h: "//127.0.0.1:%d/files/iris.csv" % h["other"].server_address[1], "other", "/files/iris.csv"),
])
def test_redirect_to_https_is_followed(endpoint, hosts, capsys, location, server, path):
    endpoint.serve("iris", META)
    moved(hosts["https"], DATA_PATH, location(hosts) if callable(location) else location, 307)
    hosts[server].routes[path] = (200, "text/csv", CSV.encode())
    ds = endpoint.loader()("iris")
    assert ds.data["species"].tolist() == ["setosa", "versicolor é"]
    assert hosts[server].log[-1] == path and hosts["plain"].log == []


def test_redirect_target_certificate_is_verified(endpoint, hosts, capsys):
    moved(hosts["https"], META_PATH, address(hosts["rogue"], META_PATH))
    hosts["rogue"].routes[META_PATH] = (200, "application/json", json.dumps(META).encode())
    with pytest.raises(UnboundLocalError, match="'json_data'"):
        endpoint.loader()("iris")
    (out,) = lines(capsys)
    assert out.startswith("Error: ") and "CERTIFICATE_VERIFY_FAILED" in out
    assert hosts["rogue"].log == []


def test_redirects_are_bounded(endpoint, hosts, capsys):
    moved(hosts["https"], META_PATH, META_PATH)
    with pytest.raises(UnboundLocalError, match="'json_data'"):
        endpoint.loader()("iris")
    assert lines(capsys) == ["Error: Exceeded 30 redirects."]
    assert endpoint.log == [META_PATH] * 31
