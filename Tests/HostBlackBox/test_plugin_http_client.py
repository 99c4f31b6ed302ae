"""Outgoing HTTP(S) requests made by a plug-in through the host, checked on a
local server that records what it received."""

import base64
import json
import time

import pytest

from conftest import free_port, running_host
from recording_server import RecordingServer

CONNECT_NAME = "name.test"


@pytest.fixture(scope="module")
def servers(tls):
    with RecordingServer() as plain, \
            RecordingServer(tls.server_certificate, tls.server_key) as secure, \
            RecordingServer(tls.stranger_certificate, tls.stranger_key) as stranger:
        yield plain, secure, stranger


@pytest.fixture(scope="module")
def host(host_binary, test_plugin, tls, servers, tmp_path_factory):
    _, secure, _ = servers
    config = {"Plugins": [test_plugin],
              "HttpsCACertificates": tls.ca_certificate,
              "HttpTimeout": 20,
              "HttpConnectTo": ["%s:%d:127.0.0.1:%d" % (CONNECT_NAME, secure.port, secure.port)]}
    with running_host(host_binary, tmp_path_factory.mktemp("client"), config) as h:
        yield h


def call(host, url, method=1, headers=None, body=b"", **fields):
    description = dict(Method=method, Url=url, Headers=headers or {},
                       Body=base64.b64encode(body).decode(), **fields)
    answer = host.post("/testplugin/call-http", data=json.dumps(description))
    assert answer.status_code == 200, answer.text
    result = answer.json()
    result["Body"] = base64.b64decode(result["Body"])
    return result


def test_post_carries_headers_body_and_basic_credentials(host, servers):
    plain, _, _ = servers
    body = bytes(range(256)) * 64
    result = call(host, plain.url("/post-here"), method=2, body=body,
                  headers={"X-Custom": "custom value", "Content-Type": "application/octet-stream"},
                  Username="user", Password="p@ss:word")
    assert result["Code"] == 0 and result["Status"] == 200

    (seen,) = plain.recorder.find("/post-here")
    assert seen.method == "POST"
    assert seen.body == body
    assert seen.headers["x-custom"] == "custom value"
    assert seen.headers["content-type"] == "application/octet-stream"
    assert seen.credentials == ("user", "p@ss:word")

    # The answer: status, body and headers as a JSON object of texts.
    assert json.loads(result["Body"]) == {"path": "/post-here", "received": len(body)}
    headers = json.loads(result["HeadersText"])
    assert isinstance(headers, dict) and all(isinstance(v, str) for v in headers.values())
    assert {k.lower(): v for k, v in headers.items()}["x-answer-header"] == "answer-value"


@pytest.mark.parametrize("method,name", [(1, "GET"), (3, "PUT"), (4, "DELETE")])
def test_methods(host, servers, method, name):
    plain, _, _ = servers
    path = "/method-%s" % name
    body = b"put body" if name == "PUT" else b""
    assert call(host, plain.url(path), method=method, body=body)["Code"] == 0
    (seen,) = plain.recorder.find(path)
    assert seen.method == name and seen.body == body and seen.credentials is None


def test_an_empty_header_value_removes_the_header(host, servers):
    plain, _, _ = servers
    big = b"x" * (2 * 1024 * 1024)    # large enough for a client to want 100-continue
    result = call(host, plain.url("/no-expect"), method=2, body=big,
                  headers={"Expect": "", "Accept": ""})
    assert result["Code"] == 0
    (seen,) = plain.recorder.find("/no-expect")
    assert "expect" not in seen.headers
    assert "accept" not in seen.headers
    assert seen.body == big
    # Without the empty value, the client's usual Accept is there.
    assert call(host, plain.url("/with-accept"))["Code"] == 0
    assert "accept" in plain.recorder.find("/with-accept")[0].headers


def test_https_verified_with_the_configured_ca(host, servers):
    _, secure, _ = servers
    result = call(host, secure.url("/secure", host="localhost"), method=2, body=b"over tls")
    assert result["Code"] == 0 and result["Status"] == 200
    assert secure.recorder.find("/secure")[0].body == b"over tls"


def test_connect_to_reaches_an_https_name_on_a_local_port(host, servers):
    _, secure, _ = servers
    result = call(host, secure.url("/by-name", host=CONNECT_NAME))
    assert result["Code"] == 0 and result["Status"] == 200
    assert secure.recorder.find("/by-name")[0].headers["host"].startswith(CONNECT_NAME)


def test_an_untrusted_certificate_fails_with_39(host, servers):
    _, _, stranger = servers
    result = call(host, stranger.url("/untrusted", host="localhost"))
    assert result["Code"] == 39
    assert stranger.recorder.find("/untrusted") == []


@pytest.mark.parametrize("status", [400, 404, 500, 503])
def test_an_error_status_fails_the_service_but_is_reported(host, servers, status):
    plain, _, _ = servers
    result = call(host, plain.url("/status/%d" % status))
    assert result["Code"] != 0
    assert result["Status"] == status


def test_success_statuses_other_than_200(host, servers):
    plain, _, _ = servers
    result = call(host, plain.url("/status/201"), method=2, body=b"x")
    assert result["Code"] == 0 and result["Status"] == 201


def test_a_request_time_out_gives_16(host, servers):
    plain, _, _ = servers
    started = time.time()
    result = call(host, plain.url("/sleep/4"), Timeout=1)
    assert result["Code"] == 16
    assert time.time() - started < 3.5


def test_a_refused_connection_gives_9_an_unknown_host_17(host):
    assert call(host, "http://127.0.0.1:%d/nobody" % free_port())["Code"] == 9
    assert call(host, "http://nowhere.invalid/nobody")["Code"] == 17


def test_pkcs11_cannot_be_honoured_and_gives_2(host, servers):
    plain, _, _ = servers
    result = call(host, plain.url("/pkcs11"), Pkcs11=True)
    assert result["Code"] == 2
    assert plain.recorder.find("/pkcs11") == []


def test_a_request_without_time_out_uses_the_configured_one(host_binary, test_plugin, servers, tmp_path):
    plain, _, _ = servers
    with running_host(host_binary, tmp_path, {"Plugins": [test_plugin], "HttpTimeout": 1}) as h:
        started = time.time()
        result = call(h, plain.url("/sleep/4"))
        assert result["Code"] == 16
        assert time.time() - started < 3.5


def test_credentials_never_reach_the_log(host, servers):
    plain, _, _ = servers
    call(host, plain.url("/logged"), method=2, body=b"x", Username="user", Password="pw-never-logged-1",
         headers={"Authorization-Extra": "x", "X-Api-Key": "key-never-logged-2"})
    call(host, plain.url("/status/500"), Username="user", Password="pw-never-logged-3")
    call(host, "http://user:pw-never-logged-4@127.0.0.1:%d/refused" % free_port())
    log = host.log_text()
    for secret in ("pw-never-logged-1", "key-never-logged-2", "pw-never-logged-3", "pw-never-logged-4"):
        assert secret not in log
