#!/usr/bin/python3
"""Self-test of the HWN simulator: real HTTPS with generated certificates, real
TCP sockets on loopback, the simulator running as its own process."""

import base64
import http.client
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SIMULATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hwn_simulator.py")
FRAME_END = b"<_HWN_HWA_DATA_EOF_>"
BEGIN_MARKER = b"<_HWN_DATA_BOF_V00_C00_>"
START_TIMEOUT_S = 15.0


class Simulator:
    """The simulator as a child process, with helpers for its two ports."""

    def __init__(self, *args):
        self.cert_dir = tempfile.TemporaryDirectory(prefix="hwn-sim-test-")
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [sys.executable, SIMULATOR, "--port", "0", "--control-port", "0",
             "--cert-dir", self.cert_dir.name, "--tcp-timeout-ms", "1000"] + list(args),
            stdout=subprocess.PIPE, stderr=self.stderr)
        ready, _, _ = select.select([self.process.stdout], [], [], START_TIMEOUT_S)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError("simulator did not start: %r %s" % (line, self.log()))
        head, _, self.ca = line.rstrip("\n").partition(" ca=")
        fields = dict(item.split("=", 1) for item in head.split()[1:])
        self.https_port = int(fields["https_port"])
        self.control_port = int(fields["control_port"])

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.stderr.close()
        self.cert_dir.cleanup()
        return self.process.returncode

    def tls_context(self):
        context = ssl.create_default_context(cafile=self.ca)
        # The server's name never matches 127.0.0.1, like the real HWN's.
        context.check_hostname = False
        return context

    def connection(self, timeout=10):
        return http.client.HTTPSConnection("127.0.0.1", self.https_port, timeout=timeout,
                                           context=self.tls_context())

    def call(self, request, conn=None):
        """Posts one API request; returns (status, headers, raw body)."""
        own = conn is None
        conn = conn or self.connection()
        try:
            body = request if isinstance(request, bytes) else \
                json.dumps(request, ensure_ascii=False).encode("utf-8")
            conn.request("POST", "/api/v1", body=body)
            response = conn.getresponse()
            return response.status, response, response.read()
        finally:
            if own:
                conn.close()

    def api(self, request):
        status, _, body = self.call(request)
        assert status == 200, (status, body)
        return json.loads(body.decode("utf-8"))

    def control(self, method, path, value=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=15)
        try:
            body = None if value is None else json.dumps(value, ensure_ascii=False).encode("utf-8")
            conn.request(method, path, body=body)
            response = conn.getresponse()
            return response.status, json.loads(response.read().decode("utf-8"))
        finally:
            conn.close()


class FakeAgent:
    """Plays the agent's TCP service: records every frame, answers through `respond`."""

    def __init__(self, respond):
        self.respond = respond
        self.frames = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.addr = "127.0.0.1:%d" % self.port
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        buffer = b""
        with conn:
            while True:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    return
                if not chunk:
                    return
                buffer += chunk
                while FRAME_END in buffer:
                    frame, _, buffer = buffer.partition(FRAME_END)
                    self.frames.append(frame)
                    reply = self.respond(json.loads(frame.decode("utf-8")))
                    if reply is not None:
                        conn.sendall(json.dumps(reply, ensure_ascii=False).encode("utf-8") + FRAME_END)

    def close(self):
        self.listener.close()


def agent_reply(result, message="", data=None):
    return {"DATA": data if data is not None else [None], "MESSAGE": message, "RESULT": result,
            "TIME_STAMP": "2024-05-01 13:45:07:0000"}


def agreeable(frame):
    if frame.get("_API_NAME") == "RBT_GetRobotAgentInfo":
        return agent_reply("OK", data=[{"AGT_INFO": ""}])
    return agent_reply("OK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


SIM = None


def setUpModule():
    global SIM
    SIM = Simulator()


def tearDownModule():
    SIM.stop()


class SimulatorCase(unittest.TestCase):
    def setUp(self):
        SIM.control("POST", "/behaviour", {})
        SIM.control("DELETE", "/requests")

    def tearDown(self):
        SIM.control("POST", "/behaviour", {})


class ApiAnswerTest(SimulatorCase):
    def test_answers_carry_the_data_each_api_describes(self):
        cases = [
            ({"_API_NAME": "RBT_CheckPatient", "PAT_ID": "11122233", "PAT_NM": ""}, "OK",
             [{"PAT_ID": "11122233", "PAT_NM": "테스트일", "PAT_HP": "010-1112-2233", "PAT_DOB": "19800101"}]),
            ({"_API_NAME": "RBT_CheckPatient", "PAT_ID": "20240002"}, "OK", 2),
            ({"_API_NAME": "RBT_CheckPatient", "PAT_ID": "99999999"}, "EMPTY", []),
            ({"_API_NAME": "RBT_GetTreatmentPos"}, "OK", 5),
            ({"_API_NAME": "RBT_ChangePatientForTreatment", "PAT_ID": "11122234"}, "OK", []),
            ({"_API_NAME": "RBT_ChangePatientForTreatment", "PAT_ID": "nobody"}, "FAIL", []),
            ({"_API_NAME": "RBT_AddRetreatment", "PAT_ID": "11122233", "TRT_YMD": "20240301"}, "OK", []),
            ({"_API_NAME": "RBT_AddRetreatment", "PAT_ID": "11122233", "TRT_YMD": "2024-03"}, "FAIL", []),
            ({"_API_NAME": "RBT_SendMessage", "TITLE": "제목", "CONTENT": "내용"}, "OK", []),
            ({"_API_NAME": "RBT_NoSuchThing"}, "ERROR", []),
            ({"PAT_ID": "11122233"}, "ERROR", []),
            (b"not json", "ERROR", []),
        ]
        for request, result, data in cases:
            with self.subTest(request=request):
                answer = SIM.api(request)
                self.assertEqual(answer["RESULT"], result)
                self.assertIsInstance(answer["MESSAGE"], str)
                if isinstance(data, int):
                    self.assertEqual(len(answer["DATA"]), data)
                else:
                    self.assertEqual(answer["DATA"], data)

    def test_reservations_follow_the_requested_window_and_phone(self):
        now = time.time()
        window = {"START_DT": time.strftime("%Y-%m-%d %H:%M", time.localtime(now - 9 * 86400)),
                  "END_DT": time.strftime("%Y-%m-%d %H:%M", time.localtime(now + 86400))}
        base = dict(window, _API_NAME="RBT_GetReservation")
        answer = SIM.api(dict(base, PAT_ID="11122233", HP_NO="010-1112-2233"))
        self.assertEqual(answer["RESULT"], "OK")
        self.assertEqual([r["CUSTOM1"] for r in answer["DATA"]], ["초진", "재진", ""])
        members = {"PAT_ID", "PAT_NM", "HP_NO", "BIRTH_YMD", "REG_YMD", "REG_TIME", "DEPT_CD",
                   "DEPT_NM", "DR_CD", "DR_NM", "CUSTOM1"}
        for row in answer["DATA"]:
            self.assertEqual(set(row), members)
        self.assertEqual(SIM.api(dict(base, PAT_ID="11122233", HP_NO=""))["RESULT"], "OK")
        self.assertEqual(SIM.api(dict(base, PAT_ID="11122233", HP_NO="010-0000-0000"))["RESULT"], "EMPTY")
        self.assertEqual(SIM.api(dict(base, PAT_ID="99999999"))["RESULT"], "EMPTY")

    def test_answer_is_raw_utf8_json_on_a_kept_connection(self):
        conn = SIM.connection()
        try:
            status, response, body = SIM.call({"_API_NAME": "RBT_GetTreatmentPos"}, conn)
            first_socket = conn.sock
            self.assertEqual(status, 200)
            self.assertEqual(response.getheader("Content-Type"), "application/json; charset=utf-8")
            self.assertEqual(int(response.getheader("Content-Length")), len(body))
            self.assertIn("진료실01".encode("utf-8"), body)
            self.assertNotIn(b"\\u", body)
            status, _, _ = SIM.call({"_API_NAME": "RBT_SendMessage"}, conn)
            self.assertEqual(status, 200)
            self.assertIs(conn.sock, first_socket)
        finally:
            conn.close()


class RequestLogTest(SimulatorCase):
    def test_log_keeps_headers_in_wire_order_and_raw_body(self):
        body = json.dumps({"_API_NAME": "RBT_SendMessage", "TITLE": "안녕"}, ensure_ascii=False,
                          indent="\t").encode("utf-8")
        head = ("POST /api/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n"
                "Accept-Charset: utf-8\r\nAccept-Language: ko, en-US\r\n"
                "HWN_HWA_HDR_COMP_ID: 727\r\nHWN_HWA_HDR_COMP_PASS: 727\r\n"
                "HWN_HWA_HDR_YYK_ID: 29366121\r\nContent-Length: %d\r\n\r\n" % len(body))
        with socket.create_connection(("127.0.0.1", SIM.https_port), timeout=10) as raw:
            with SIM.tls_context().wrap_socket(raw) as tls:
                tls.sendall(head.encode("ascii") + body)
                self.assertTrue(tls.recv(4096).startswith(b"HTTP/1.1 200"))
        SIM.api({"_API_NAME": "RBT_GetTreatmentPos"})

        status, log = SIM.control("GET", "/requests")
        self.assertEqual(status, 200)
        self.assertEqual([e["api"] for e in log], ["RBT_SendMessage", "RBT_GetTreatmentPos"])
        self.assertEqual(log[0]["path"], "/api/v1")
        self.assertEqual(log[0]["headers"], [
            ["Host", "127.0.0.1"], ["Accept", "application/json"], ["Accept-Charset", "utf-8"],
            ["Accept-Language", "ko, en-US"], ["HWN_HWA_HDR_COMP_ID", "727"],
            ["HWN_HWA_HDR_COMP_PASS", "727"], ["HWN_HWA_HDR_YYK_ID", "29366121"],
            ["Content-Length", str(len(body))]])
        self.assertEqual(base64.b64decode(log[0]["body_b64"]), body)

        SIM.control("DELETE", "/requests")
        self.assertEqual(SIM.control("GET", "/requests"), (200, []))


class BehaviourTest(SimulatorCase):
    REQUEST = {"_API_NAME": "RBT_GetTreatmentPos"}

    def test_delay_and_count(self):
        SIM.control("POST", "/behaviour", {"delay_ms": 400, "count": 1})
        started = time.monotonic()
        self.assertEqual(SIM.api(self.REQUEST)["RESULT"], "OK")
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        self.assertEqual(SIM.control("GET", "/behaviour"), (200, {}))

    def test_status_lasts_for_count_calls_then_normal_answers_return(self):
        SIM.control("POST", "/behaviour", {"status": 503, "count": 2})
        self.assertEqual([SIM.call(self.REQUEST)[0] for _ in range(3)], [503, 503, 200])

    def test_status_without_count_lasts_until_reset(self):
        SIM.control("POST", "/behaviour", {"status": 404})
        self.assertEqual([SIM.call(self.REQUEST)[0] for _ in range(2)], [404, 404])
        SIM.control("POST", "/behaviour", {})
        self.assertEqual(SIM.call(self.REQUEST)[0], 200)

    def test_begin_marker_precedes_the_normal_json(self):
        SIM.control("POST", "/behaviour", {"begin_marker": True})
        status, _, body = SIM.call(self.REQUEST)
        self.assertEqual(status, 200)
        self.assertEqual(body[:24], BEGIN_MARKER)
        self.assertEqual(json.loads(body[24:].decode("utf-8"))["RESULT"], "OK")

    def test_close_mid_answer_cuts_the_body(self):
        SIM.control("POST", "/behaviour", {"close_mid_answer": True, "count": 1})
        conn = SIM.connection()
        try:
            conn.request("POST", "/api/v1", body=json.dumps(self.REQUEST).encode())
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            with self.assertRaises((http.client.IncompleteRead, ssl.SSLError, ConnectionError)):
                response.read()
        finally:
            conn.close()
        self.assertEqual(SIM.api(self.REQUEST)["RESULT"], "OK")

    def test_no_answer_holds_the_call_until_the_client_leaves(self):
        SIM.control("POST", "/behaviour", {"no_answer": True, "count": 1})
        conn = SIM.connection(timeout=0.5)
        try:
            conn.request("POST", "/api/v1", body=json.dumps(self.REQUEST).encode())
            with self.assertRaises(TimeoutError):
                conn.getresponse()
        finally:
            conn.close()
        self.assertEqual(SIM.api(self.REQUEST)["RESULT"], "OK")
        status, log = SIM.control("GET", "/requests")
        self.assertEqual(len(log), 2)

    def test_bad_behaviour_is_refused(self):
        for value in ({"delay": 5}, {"status": "x"}, {"status": 42}, {"count": -1}):
            with self.subTest(value=value):
                self.assertEqual(SIM.control("POST", "/behaviour", value)[0], 400)


class AnswerOverrideTest(SimulatorCase):
    def tearDown(self):
        for api in ("RBT_CheckPatient", "*"):
            SIM.control("POST", "/answer", {"api": api, "body": None})
        super().tearDown()

    def test_override_replaces_and_removal_restores(self):
        request = {"_API_NAME": "RBT_CheckPatient", "PAT_ID": "11122233"}
        SIM.control("POST", "/answer", {"api": "RBT_CheckPatient", "body": [1, "둘"]})
        self.assertEqual(SIM.api(request), [1, "둘"])
        self.assertEqual(SIM.api({"_API_NAME": "RBT_SendMessage"})["RESULT"], "OK")

        SIM.control("POST", "/answer", {"api": "*", "raw_b64": base64.b64encode(b"{oops").decode()})
        self.assertEqual(SIM.call({"_API_NAME": "RBT_SendMessage"})[2], b"{oops")
        self.assertEqual(SIM.api(request), [1, "둘"], "a named override wins over '*'")

        SIM.control("POST", "/answer", {"api": "RBT_CheckPatient", "body": None})
        SIM.control("POST", "/answer", {"api": "*", "body": None})
        self.assertEqual(SIM.api(request)["RESULT"], "OK")


class AgentTcpTest(SimulatorCase):
    def test_registration_then_patient_call_reach_the_agent(self):
        agent = FakeAgent(agreeable)
        self.addCleanup(agent.close)
        answer = SIM.api({"_API_NAME": "RBT_StartService", "AGT_ADDR": agent.addr, "AGT_GB": "HWN"})
        self.assertEqual(answer["RESULT"], "OK")
        self.assertEqual(json.loads(agent.frames[0]), {"_API_NAME": "RBT_GetRobotAgentInfo"})
        _, log = SIM.control("GET", "/requests")
        self.assertEqual(json.loads(log[0]["tcp"]["replies"][0])["DATA"], [{"AGT_INFO": ""}])
        self.assertEqual(SIM.control("GET", "/status")[1]["agent_addr"], agent.addr)

        call = {"_API_NAME": "RBT_CallPatientForTreatment", "_PLATFORM_ID": "EMR", "AGT_GB": "RBT",
                "PAT_ID": "00001", "PAT_NM": "가나다", "DEPT_CD": "50", "DEPT_NM": "치과",
                "CHAIR_CD": "Slot1", "CHAIR_NM": "체어1", "DR_CD": "00000000", "DR_NM": "라마바",
                "POS_CD": "진료실01", "POS_NM": "진료실01"}
        self.assertEqual(SIM.api(call)["RESULT"], "OK")
        pushed = json.loads(agent.frames[1].decode("utf-8"))
        expected = {k: v for k, v in call.items() if k not in ("_PLATFORM_ID", "AGT_GB")}
        self.assertEqual(pushed, expected)
        self.assertIn("가나다".encode("utf-8"), agent.frames[1])

    def test_registration_fails_when_the_agent_cannot_be_reached_or_refuses(self):
        refusing = FakeAgent(lambda frame: agent_reply("ERROR", "비정상적 접근 오류"))
        self.addCleanup(refusing.close)
        silent = FakeAgent(lambda frame: None)
        self.addCleanup(silent.close)
        cases = [
            ("127.0.0.1:%d" % free_port(), "connect"),
            ("10.0.0.5:6000", "루프백"),
            ("no-port", "형식"),
            (refusing.addr, "ERROR"),
            (silent.addr, "timeout"),
        ]
        for addr, hint in cases:
            with self.subTest(addr=addr):
                answer = SIM.api({"_API_NAME": "RBT_StartService", "AGT_ADDR": addr})
                self.assertEqual(answer["RESULT"], "ERROR")
                self.assertIn(hint, answer["MESSAGE"])

    def test_control_push_returns_the_agent_replies(self):
        agent = FakeAgent(lambda frame: agent_reply("OK") if frame.get("PAT_ID") != "silent" else None)
        self.addCleanup(agent.close)
        status, pushed = SIM.control("POST", "/push", {
            "api": "RBT_CallPatientForTreatment", "addr": agent.addr, "PAT_ID": "11122233",
            "PAT_NM": "사아자", "POS_CD": "진료실02"})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(pushed["reply"])["RESULT"], "OK")
        self.assertIsNone(pushed["error"])
        self.assertEqual(json.loads(agent.frames[0].decode("utf-8")), {
            "_API_NAME": "RBT_CallPatientForTreatment", "PAT_ID": "11122233", "PAT_NM": "사아자",
            "POS_CD": "진료실02"})

        two_frames = b'{"PAT_ID":"a"}' + FRAME_END + b'{"PAT_ID":"b"}' + FRAME_END
        status, pushed = SIM.control("POST", "/push", {
            "addr": agent.addr, "raw_b64": base64.b64encode(two_frames).decode(), "expect_replies": 2})
        self.assertEqual(status, 200)
        self.assertEqual(len(pushed["replies"]), 2)

        status, pushed = SIM.control("POST", "/push", {
            "api": "RBT_CallPatientForTreatment", "addr": agent.addr, "PAT_ID": "silent",
            "timeout_ms": 300})
        self.assertEqual(status, 200)
        self.assertIsNone(pushed["reply"])
        self.assertIn("timeout", pushed["error"])

        status, pushed = SIM.control("POST", "/push", {
            "api": "RBT_CallPatientForTreatment", "addr": "127.0.0.1:%d" % free_port()})
        self.assertEqual(status, 502)

    def test_skip_tcp_answers_without_contacting_the_agent(self):
        agent = FakeAgent(agreeable)
        self.addCleanup(agent.close)
        SIM.control("POST", "/behaviour", {"skip_tcp": True, "count": 1})
        self.assertEqual(SIM.api({"_API_NAME": "RBT_StartService", "AGT_ADDR": agent.addr})["RESULT"], "OK")
        self.assertEqual(agent.frames, [])


class CertificateTest(unittest.TestCase):
    """Each certificate mode shows the TLS outcome it exists for."""

    def handshake(self, sim, check_hostname, server_hostname="127.0.0.1"):
        context = ssl.create_default_context(cafile=sim.ca)
        context.check_hostname = check_hostname
        try:
            with socket.create_connection(("127.0.0.1", sim.https_port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname=server_hostname):
                    return "ok"
        except ssl.SSLCertVerificationError as e:
            return e.verify_message

    def test_modes(self):
        ip_mismatch = "IP address mismatch"
        cases = [
            ("good", "ok", [("127.0.0.1", ip_mismatch), ("hwn.invalid", "ok")]),
            ("mismatch-ok", "ok", [("127.0.0.1", ip_mismatch), ("hwn.invalid", "Hostname mismatch")]),
            ("matching", "ok", [("127.0.0.1", "ok")]),
            ("expired", "certificate has expired", []),
            ("wrong-purpose", "unsuitable certificate purpose", []),
            ("untrusted", "self-signed certificate", []),
        ]
        for mode, chain_outcome, name_outcomes in cases:
            with self.subTest(mode=mode):
                sim = Simulator("--cert-mode", mode)
                try:
                    self.assertEqual(self.handshake(sim, False), chain_outcome)
                    for server_hostname, outcome in name_outcomes:
                        self.assertTrue(self.handshake(sim, True, server_hostname).startswith(outcome),
                                        server_hostname)
                finally:
                    sim.stop()


class LifecycleTest(unittest.TestCase):
    def test_sigterm_stops_it_cleanly_even_with_a_call_held_open(self):
        sim = Simulator()
        sim.control("POST", "/behaviour", {"no_answer": True})
        conn = sim.connection(timeout=5)
        conn.request("POST", "/api/v1", body=b'{"_API_NAME":"RBT_SendMessage"}')
        time.sleep(0.2)
        try:
            self.assertEqual(sim.stop(), 0)
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
