#!/usr/bin/python3
"""Stand-in for the HWN hospital system, for the agent's tests and the demo.

It serves HWN's JSON API over HTTPS on 127.0.0.1, plays HWN's TCP client side
(the address check during registration and the patient-call push) and offers a
plain-HTTP control port through which tests change its behaviour, read the
requests it received and push frames to the agent.

Only the Python standard library and the `openssl` command line tool are used.
"""

import argparse
import base64
import datetime
import ipaddress
import json
import os
import random
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FRAME_END = b"<_HWN_HWA_DATA_EOF_>"
BEGIN_MARKER = b"<_HWN_DATA_BOF_V00_C00_>"
JSON_CONTENT_TYPE = "application/json; charset=utf-8"
SERVER_NAME = "hwn.invalid"

HANDSHAKE_TIMEOUT_S = 10.0
# Idle keep-alive connections are dropped after this long, as a real web server would.
IDLE_TIMEOUT_S = 120.0
MAX_BODY_BYTES = 16 * 1024 * 1024
MAX_FRAME_BYTES = 4 * 1024 * 1024
NO_ANSWER_POLL_S = 0.25

CERT_MODES = ("good", "expired", "expiring-soon", "wrong-purpose", "untrusted", "mismatch-ok", "matching")

API_CHECK_PATIENT = "RBT_CheckPatient"
API_GET_RESERVATION = "RBT_GetReservation"
API_CHANGE_PATIENT = "RBT_ChangePatientForTreatment"
API_ADD_RETREATMENT = "RBT_AddRetreatment"
API_SEND_MESSAGE = "RBT_SendMessage"
API_START_SERVICE = "RBT_StartService"
API_CALL_PATIENT = "RBT_CallPatientForTreatment"
API_GET_TREATMENT_POS = "RBT_GetTreatmentPos"
API_GET_AGENT_INFO = "RBT_GetRobotAgentInfo"

CALL_PATIENT_MEMBERS = ("PAT_ID", "PAT_NM", "DEPT_CD", "DEPT_NM", "CHAIR_CD", "CHAIR_NM",
                        "DR_CD", "DR_NM", "POS_CD", "POS_NM")

# The names HWN holds for the two fixed test patients differ on purpose from the
# names the robot must be shown ("사아자", "차카타"): only the agent's renaming can
# produce those. "111222330" merely contains a test identifier and keeps its name.
PATIENTS = (
    {"PAT_ID": "11122233", "PAT_NM": "테스트일", "PAT_HP": "010-1112-2233", "PAT_DOB": "19800101"},
    {"PAT_ID": "11122234", "PAT_NM": "테스트이", "PAT_HP": "010-1112-2234", "PAT_DOB": "19851225"},
    {"PAT_ID": "111222330", "PAT_NM": "김민준", "PAT_HP": "010-2222-3300", "PAT_DOB": "19900315"},
    {"PAT_ID": "20240001", "PAT_NM": "이서연", "PAT_HP": "010-3333-0001", "PAT_DOB": "19720708"},
    {"PAT_ID": "20240002", "PAT_NM": "박지호", "PAT_HP": "010-4444-0002", "PAT_DOB": "20010203"},
    {"PAT_ID": "20240002", "PAT_NM": "박지우", "PAT_HP": "010-4444-0003", "PAT_DOB": "20010203"},
)

# Reservations are placed relative to today (days_ago, hour, minute) so that they
# fall inside the window the agent asks for (nine days back to one day ahead);
# the one 30 days back lies outside it and is never returned.
RESERVATIONS = (
    ("11122233", 0, 9, 30, "50", "치과", "00000001", "최의사", "초진"),
    ("11122233", 3, 14, 0, "10", "내과", "00000002", "정의사", "재진"),
    ("11122233", 8, 10, 15, "50", "치과", "00000001", "최의사", ""),
    ("11122233", 30, 11, 0, "50", "치과", "00000001", "최의사", "지난예약"),
    ("11122234", 1, 16, 45, "50", "치과", "00000003", "한의사", "재진"),
    ("20240001", 2, 8, 0, "20", "정형외과", "00000004", "오의사", ""),
)

TREATMENT_POSITIONS = (
    {"POS_CD": "진료실01", "POS_NM": "제1진료실"},
    {"POS_CD": "진료실02", "POS_NM": "제2진료실"},
    {"POS_CD": "진료실03", "POS_NM": "제3진료실"},
    {"POS_CD": "X-RAY", "POS_NM": "방사선촬영실"},
    {"POS_CD": "수납", "POS_NM": "원무과 수납창구"},
)

BEHAVIOUR_KEYS = ("delay_ms", "status", "begin_marker", "close_mid_answer", "no_answer",
                  "skip_tcp", "count")
PUSH_CONTROL_KEYS = ("api", "raw_b64", "addr", "timeout_ms", "expect_replies")


def log(text):
    stamp = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]
    sys.stderr.write("hwn-sim %s %s\n" % (stamp, text))
    sys.stderr.flush()


def to_json_bytes(value):
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


def answer(result, message="", data=None):
    return {"RESULT": result, "MESSAGE": message, "DATA": [] if data is None else data}


def text_member(request, name):
    """A request member as text, the way the agent's JSON library renders scalars."""
    value = request.get(name, "")
    if value is None:
        return ""
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


# ---------------------------------------------------------------- certificates

def run_openssl(args, cwd):
    done = subprocess.run(["openssl"] + args, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], done.stderr.strip()))


def asn1_time(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


def generate_certificates(cert_dir, mode):
    """Writes ca.pem, server.pem and server.key into cert_dir; returns their paths.

    ca.pem is always the CA that a client is meant to trust; the server
    certificate varies with mode so that each kind of TLS failure can be shown.
    """
    os.makedirs(cert_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="ca-", dir=cert_dir)
    try:
        ec_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run_openssl(["req", "-x509"] + ec_key + [
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
            "-subj", "/CN=HWN Simulator Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign"], work)

        usage = "clientAuth" if mode == "wrong-purpose" else "serverAuth"
        if mode == "mismatch-ok":
            common_name, alt_names = "hwn-other.invalid", "IP:127.0.0.2"
        elif mode == "matching":
            common_name, alt_names = "127.0.0.1", "IP:127.0.0.1"
        else:
            common_name, alt_names = SERVER_NAME, "DNS:" + SERVER_NAME

        if mode == "untrusted":
            # Self-signed: nothing in ca.pem vouches for it.
            run_openssl(["req", "-x509"] + ec_key + [
                "-keyout", "server.key", "-out", "server.pem", "-days", "365",
                "-subj", "/CN=" + common_name,
                "-addext", "subjectAltName=" + alt_names,
                "-addext", "extendedKeyUsage=" + usage], work)
        else:
            run_openssl(["req", "-new"] + ec_key + [
                "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + common_name], work)
            with open(os.path.join(work, "ext.cnf"), "w") as f:
                f.write("[server]\nbasicConstraints = CA:FALSE\n"
                        "keyUsage = critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage = %s\nsubjectAltName = %s\n" % (usage, alt_names))
            # `openssl ca` is used because it is the one signing command of
            # OpenSSL 3.0 that accepts an explicit start date, which the
            # expired variant needs.
            with open(os.path.join(work, "ca.cnf"), "w") as f:
                f.write("[ca]\ndefault_ca = sim\n[sim]\n"
                        "database = index.txt\nnew_certs_dir = .\nserial = serial\n"
                        "default_md = sha256\npolicy = any\nunique_subject = no\n"
                        "[any]\ncommonName = supplied\n")
            open(os.path.join(work, "index.txt"), "w").close()
            with open(os.path.join(work, "serial"), "w") as f:
                f.write("%016X\n" % random.getrandbits(62))
            now = datetime.datetime.now(datetime.timezone.utc)
            if mode == "expired":
                start, end = now - datetime.timedelta(days=400), now - datetime.timedelta(days=35)
            elif mode == "expiring-soon":
                # Inside the agent's 14-day warning window, still valid.
                start, end = now - datetime.timedelta(days=355), now + datetime.timedelta(days=10, hours=1)
            else:
                start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=365)
            run_openssl(["ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                         "-in", "server.csr", "-out", "server.pem", "-notext",
                         "-startdate", asn1_time(start), "-enddate", asn1_time(end),
                         "-extfile", "ext.cnf", "-extensions", "server"], work)

        paths = {}
        for name in ("ca.pem", "server.pem", "server.key"):
            target = os.path.join(cert_dir, name)
            os.replace(os.path.join(work, name), target)
            paths[name] = os.path.abspath(target)
        return paths
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------- agent TCP side

def parse_addr(text):
    """'host:port' -> (host, port); only loopback hosts are accepted."""
    if not isinstance(text, str) or ":" not in text:
        raise ValueError("주소 형식 오류: %r" % (text,))
    host, _, port_text = text.rpartition(":")
    host = host.strip("[]")
    try:
        port = int(port_text)
    except ValueError:
        raise ValueError("포트 형식 오류: %r" % (text,))
    if not 0 < port < 65536:
        raise ValueError("포트 범위 오류: %r" % (text,))
    if host != "localhost":
        try:
            loopback = ipaddress.ip_address(host).is_loopback
        except ValueError:
            loopback = False
        if not loopback:
            # This simulator never reaches beyond the local machine.
            raise ValueError("루프백 주소만 허용: %r" % (text,))
    return host, port


def exchange_frames(addr, payload, expect_replies, timeout_s):
    """Connects to the agent, sends payload and collects up to expect_replies frames.

    Returns (replies as bytes without the end marker, error text or None).
    """
    replies = []
    try:
        sock = socket.create_connection(addr, timeout=timeout_s)
    except OSError as e:
        return replies, "connect %s:%d failed: %s" % (addr[0], addr[1], e)
    deadline = time.monotonic() + timeout_s
    buffer = b""
    error = None
    try:
        sock.sendall(payload)
        while len(replies) < expect_replies:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                error = "timeout waiting for reply frame"
                break
            sock.settimeout(remaining)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                error = "timeout waiting for reply frame"
                break
            if not chunk:
                error = "agent closed the connection before the end marker" if buffer else \
                    "agent closed the connection"
                break
            buffer += chunk
            while FRAME_END in buffer and len(replies) < expect_replies:
                frame, _, buffer = buffer.partition(FRAME_END)
                replies.append(frame)
            if len(buffer) > MAX_FRAME_BYTES:
                error = "reply frame too large"
                break
    except OSError as e:
        error = "tcp error: %s" % e
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()
    return replies, error


def frame_of(value):
    return to_json_bytes(value) + FRAME_END


def reply_result(reply):
    try:
        value = json.loads(reply.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return value.get("RESULT") if isinstance(value, dict) else None


# ---------------------------------------------------------------- shared state

class SimState:
    """Everything the API side and the control side share; guarded by one lock."""

    def __init__(self, agent_addr, tcp_timeout_s):
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.fixed_agent_addr = agent_addr
        self.registered_agent_addr = None
        self.tcp_timeout_s = tcp_timeout_s
        self.behaviour = {}
        self.overrides = {}
        self.requests = []

    def take_behaviour(self):
        with self.lock:
            current = dict(self.behaviour)
            count = self.behaviour.get("count")
            if count is not None:
                if count <= 1:
                    self.behaviour = {}
                else:
                    self.behaviour["count"] = count - 1
            return current

    def agent_addr(self):
        with self.lock:
            return self.fixed_agent_addr or self.registered_agent_addr

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def annotate(self, entry, key, value):
        # The control port may be serialising the log at this moment.
        with self.lock:
            entry[key] = value

    def override_for(self, api):
        with self.lock:
            if api in self.overrides:
                return self.overrides[api]
            return self.overrides.get("*")


# ---------------------------------------------------------------- HWN API

def reservations_for(pat_id, hp_no, start_text, end_text):
    patient_phone = {p["PAT_ID"]: p for p in PATIENTS}
    window = None
    try:
        window = (datetime.datetime.strptime(start_text, "%Y-%m-%d %H:%M"),
                  datetime.datetime.strptime(end_text, "%Y-%m-%d %H:%M"))
    except (TypeError, ValueError):
        pass  # an unreadable window is not filtered on
    today = datetime.date.today()
    wanted_phone = "".join(c for c in hp_no if c.isdigit())
    found = []
    for rid, days_ago, hour, minute, dept_cd, dept_nm, dr_cd, dr_nm, custom1 in RESERVATIONS:
        if rid != pat_id:
            continue
        patient = patient_phone[rid]
        if wanted_phone and wanted_phone != "".join(c for c in patient["PAT_HP"] if c.isdigit()):
            continue
        day = today - datetime.timedelta(days=days_ago)
        moment = datetime.datetime(day.year, day.month, day.day, hour, minute)
        if window and not window[0] <= moment <= window[1]:
            continue
        found.append({
            "PAT_ID": rid, "PAT_NM": patient["PAT_NM"], "HP_NO": patient["PAT_HP"],
            "BIRTH_YMD": patient["PAT_DOB"], "REG_YMD": day.strftime("%Y%m%d"),
            "REG_TIME": "%02d%02d" % (hour, minute), "DEPT_CD": dept_cd, "DEPT_NM": dept_nm,
            "DR_CD": dr_cd, "DR_NM": dr_nm, "CUSTOM1": custom1,
        })
    return found


def known_patient(pat_id):
    return any(p["PAT_ID"] == pat_id for p in PATIENTS)


def handle_api(state, api, request, note):
    """Returns the JSON answer for one API call; note collects extra facts for the log."""
    if api == API_CHECK_PATIENT:
        matches = [dict(p) for p in PATIENTS if p["PAT_ID"] == text_member(request, "PAT_ID")]
        if not matches:
            return answer("EMPTY", "해당 환자가 없습니다.")
        return answer("OK", "", matches)

    if api == API_GET_RESERVATION:
        found = reservations_for(text_member(request, "PAT_ID"), text_member(request, "HP_NO"),
                                 request.get("START_DT"), request.get("END_DT"))
        if not found:
            return answer("EMPTY", "예약 내역이 없습니다.")
        return answer("OK", "", found)

    if api == API_CHANGE_PATIENT:
        if not known_patient(text_member(request, "PAT_ID")):
            return answer("FAIL", "등록되지 않은 환자입니다.")
        return answer("OK")

    if api == API_ADD_RETREATMENT:
        if not known_patient(text_member(request, "PAT_ID")):
            return answer("FAIL", "등록되지 않은 환자입니다.")
        trt_ymd = text_member(request, "TRT_YMD")
        try:
            datetime.datetime.strptime(trt_ymd, "%Y%m%d")
        except ValueError:
            return answer("FAIL", "진료일자 형식 오류입니다.")
        return answer("OK")

    if api == API_SEND_MESSAGE:
        return answer("OK")

    if api == API_GET_TREATMENT_POS:
        return answer("OK", "", [dict(p) for p in TREATMENT_POSITIONS])

    if api == API_START_SERVICE:
        return start_service(state, request, note)

    if api == API_CALL_PATIENT:
        return call_patient(state, request, note)

    return answer("ERROR", "지원하지 않는 API입니다: %s" % api)


def start_service(state, request, note):
    """Checks the advertised address by asking the agent for its info over TCP."""
    if note.get("skip_tcp"):
        return answer("OK")
    try:
        addr = parse_addr(request.get("AGT_ADDR"))
    except ValueError as e:
        note["tcp"] = {"error": str(e)}
        return answer("ERROR", "AGT_ADDR 오류: %s" % e)
    sent = {"_API_NAME": API_GET_AGENT_INFO}
    replies, error = exchange_frames(addr, frame_of(sent), 1, state.tcp_timeout_s)
    note["tcp"] = tcp_note(addr, sent, replies, error)
    if not replies:
        return answer("ERROR", "에이전트 접속 확인 실패: %s" % error)
    with state.lock:
        state.registered_agent_addr = addr
    result = reply_result(replies[0])
    if result != "OK":
        return answer("ERROR", "에이전트 응답 오류: %s" % result)
    return answer("OK")


def call_patient(state, request, note):
    """Pushes the patient call to the agent, as HWN does when a chair is ready."""
    if note.get("skip_tcp"):
        return answer("OK")
    addr = state.agent_addr()
    if addr is None:
        note["tcp"] = {"error": "no agent address"}
        return answer("ERROR", "등록된 에이전트가 없습니다.")
    sent = {"_API_NAME": API_CALL_PATIENT}
    for name in CALL_PATIENT_MEMBERS:
        sent[name] = text_member(request, name)
    replies, error = exchange_frames(addr, frame_of(sent), 1, state.tcp_timeout_s)
    note["tcp"] = tcp_note(addr, sent, replies, error)
    if not replies:
        return answer("ERROR", "에이전트 호출 실패: %s" % error)
    result = reply_result(replies[0])
    if result != "OK":
        return answer("ERROR", "에이전트 응답 오류: %s" % result)
    return answer("OK")


def tcp_note(addr, sent, replies, error):
    return {
        "addr": "%s:%d" % addr,
        "sent": json.dumps(sent, ensure_ascii=False),
        "replies": [r.decode("utf-8", "replace") for r in replies],
        "error": error,
    }


def send_head(handler, status, content_type, length):
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(length))
    handler.end_headers()


class LineRecorder:
    """Wraps the request stream while the header block is read, keeping each raw line."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.lines.append(line)
        return line


def headers_from_lines(lines):
    headers = []
    for raw in lines:
        text = raw.decode("utf-8", "replace").rstrip("\r\n")
        if not text:
            break
        if text[0] in " \t" and headers:
            headers[-1][1] += " " + text.strip()
            continue
        name, _, value = text.partition(":")
        headers.append([name, value.lstrip(" \t")])
    return headers


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes; with Nagle's algorithm the
    # body would wait for the client's delayed ACK (about 40 ms per call).
    disable_nagle_algorithm = True
    timeout = IDLE_TIMEOUT_S

    def version_string(self):
        return "HwnSimulator/1.0"

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread, so that a
        # stalled client cannot hold up the accepting thread.
        self.request.settimeout(HANDSHAKE_TIMEOUT_S)
        self.request.do_handshake()
        super().setup()

    def parse_request(self):
        recorder = LineRecorder(self.rfile)
        self.rfile = recorder
        try:
            return super().parse_request()
        finally:
            self.rfile = recorder.stream
            self.raw_header_lines = recorder.lines[:]

    def log_request(self, code="-", size="-"):
        pass

    def log_message(self, format, *args):
        log("api %s - %s" % (self.client_address[0], format % args))

    def do_GET(self):
        self.send_bytes(405, b"POST only\n", "text/plain; charset=utf-8")

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline(1024).split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline(1024)
                if len(body) > MAX_BODY_BYTES:
                    raise ValueError("body too large")
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length < 0 or length > MAX_BODY_BYTES:
            raise ValueError("bad Content-Length %d" % length)
        return self.rfile.read(length)

    def do_POST(self):
        state = self.server.state
        try:
            body = self.read_body()
        except ValueError as e:
            self.close_connection = True
            self.send_bytes(400, ("%s\n" % e).encode(), "text/plain; charset=utf-8")
            log("api %s -> 400 (%s)" % (self.path, e))
            return

        api = None
        request = None
        try:
            request = json.loads(body.decode("utf-8"))
            if isinstance(request, dict) and isinstance(request.get("_API_NAME"), str):
                api = request["_API_NAME"]
        except (UnicodeDecodeError, ValueError):
            request = None

        entry = {
            "path": self.path,
            "headers": headers_from_lines(self.raw_header_lines),
            "body_b64": base64.b64encode(body).decode("ascii"),
            "api": api,
            # Which connection carried the call, and whether its TLS session
            # was resumed from an earlier one: what a client's reuse shows.
            "client_port": self.client_address[1],
            "tls_resumed": bool(getattr(self.request, "session_reused", False)),
        }
        state.record(entry)
        behaviour = state.take_behaviour()
        note = {"skip_tcp": bool(behaviour.get("skip_tcp"))}

        if behaviour.get("no_answer"):
            log("api %s %s -> no answer" % (self.path, api))
            self.wait_for_client_to_leave()
            return

        if behaviour.get("status"):
            status = int(behaviour["status"])
            payload = ("simulated HTTP status %d\n" % status).encode()
            content_type = "text/plain; charset=utf-8"
        else:
            status = 200
            content_type = JSON_CONTENT_TYPE
            if not isinstance(request, dict):
                result = answer("ERROR", "요청 본문이 JSON 객체가 아닙니다.")
            elif api is None:
                result = answer("ERROR", "_API_NAME이 없습니다.")
            else:
                result = handle_api(state, api, request, note)
            override = state.override_for(api)
            if override is None:
                payload = to_json_bytes(result)
            elif "raw" in override:
                payload = override["raw"]
            else:
                payload = to_json_bytes(override["body"])
            if behaviour.get("begin_marker"):
                payload = BEGIN_MARKER + payload
        if "tcp" in note:
            state.annotate(entry, "tcp", note["tcp"])

        delay_ms = behaviour.get("delay_ms") or 0
        if delay_ms > 0:
            time.sleep(delay_ms / 1000.0)

        summary = "api %s %s -> %d" % (self.path, api, status)
        if "tcp" in note:
            summary += " tcp=%s" % json.dumps(note["tcp"], ensure_ascii=False)
        active = {k: v for k, v in behaviour.items() if v}
        if active:
            summary += " behaviour=%s" % json.dumps(active)
        log(summary)

        if behaviour.get("close_mid_answer"):
            self.send_half_and_close(status, payload, content_type)
        else:
            self.send_bytes(status, payload, content_type)

    def send_bytes(self, status, payload, content_type):
        send_head(self, status, content_type, len(payload))
        self.wfile.write(payload)

    def send_half_and_close(self, status, payload, content_type):
        send_head(self, status, content_type, len(payload))
        self.wfile.write(payload[:max(1, len(payload) // 2)])
        self.close_connection = True
        try:
            # Drops the TCP connection without a TLS close_notify: the client
            # sees a body cut short.
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def wait_for_client_to_leave(self):
        self.close_connection = True
        self.request.settimeout(NO_ANSWER_POLL_S)
        while not self.server.state.stopping.is_set():
            try:
                if not self.request.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return


class QuietThreadingServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        log("connection %s:%d dropped: %s: %s" % (client_address[0], client_address[1],
                                                 type(error).__name__, error))


# ---------------------------------------------------------------- control port

class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT_S

    def version_string(self):
        return "HwnSimulatorControl/1.0"

    def log_request(self, code="-", size="-"):
        pass

    def log_message(self, format, *args):
        log("control %s" % (format % args))

    def reply(self, status, value):
        payload = to_json_bytes(value)
        send_head(self, status, JSON_CONTENT_TYPE, len(payload))
        self.wfile.write(payload)

    def read_json(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length < 0 or length > MAX_BODY_BYTES:
            raise ValueError("bad Content-Length")
        body = self.rfile.read(length)
        if not body.strip():
            return {}
        value = json.loads(body.decode("utf-8"))
        if not isinstance(value, dict):
            raise ValueError("the control body must be a JSON object")
        return value

    def do_GET(self):
        state = self.server.state
        if self.path == "/requests":
            with state.lock:
                self.reply(200, list(state.requests))
        elif self.path == "/behaviour":
            with state.lock:
                self.reply(200, dict(state.behaviour))
        elif self.path == "/status":
            addr = state.agent_addr()
            self.reply(200, {"agent_addr": "%s:%d" % addr if addr else None})
        else:
            self.reply(404, {"error": "unknown path %s" % self.path})

    def do_DELETE(self):
        state = self.server.state
        if self.path == "/requests":
            with state.lock:
                state.requests.clear()
            self.reply(200, {"ok": True})
        else:
            self.reply(404, {"error": "unknown path %s" % self.path})

    def do_POST(self):
        try:
            value = self.read_json()
        except (UnicodeDecodeError, ValueError) as e:
            self.reply(400, {"error": str(e)})
            return
        handlers = {"/behaviour": self.set_behaviour, "/push": self.push, "/answer": self.set_answer}
        handler = handlers.get(self.path)
        if handler is None:
            self.reply(404, {"error": "unknown path %s" % self.path})
            return
        try:
            handler(value)
        except (TypeError, ValueError) as e:
            self.reply(400, {"error": str(e)})

    def set_behaviour(self, value):
        unknown = sorted(set(value) - set(BEHAVIOUR_KEYS))
        if unknown:
            raise ValueError("unknown behaviour keys: %s" % ", ".join(unknown))
        for key in ("delay_ms", "status", "count"):
            if key in value and value[key] is not None and (
                    not isinstance(value[key], int) or isinstance(value[key], bool) or value[key] < 0):
                raise ValueError("%s must be a non-negative integer" % key)
        if value.get("status") and not 100 <= value["status"] <= 599:
            raise ValueError("status must be an HTTP status code")
        behaviour = {k: v for k, v in value.items() if v is not None}
        if behaviour.get("count") == 0:
            behaviour = {}
        with self.server.state.lock:
            self.server.state.behaviour = behaviour
        log("control behaviour %s" % json.dumps(behaviour))
        self.reply(200, behaviour)

    def set_answer(self, value):
        api = value.get("api")
        if not isinstance(api, str) or not api:
            raise ValueError("api must name an API (or '*')")
        if "raw_b64" in value:
            override = {"raw": base64.b64decode(value["raw_b64"], validate=True)}
        elif "body" in value and value["body"] is not None:
            override = {"body": value["body"]}
        else:
            override = None
        with self.server.state.lock:
            if override is None:
                self.server.state.overrides.pop(api, None)
            else:
                self.server.state.overrides[api] = override
        log("control answer %s %s" % (api, "set" if override else "removed"))
        self.reply(200, {"ok": True})

    def push(self, value):
        state = self.server.state
        if "addr" in value:
            addr = parse_addr(value["addr"])
        else:
            addr = state.agent_addr()
        if addr is None:
            self.reply(409, {"error": "no agent address: none registered, none given"})
            return
        if "raw_b64" in value:
            payload = base64.b64decode(value["raw_b64"], validate=True)
            sent_text = payload.decode("utf-8", "replace")
        else:
            api = value.get("api")
            if not isinstance(api, str):
                raise ValueError("api (text) or raw_b64 is needed")
            frame = {"_API_NAME": api}
            frame.update({k: v for k, v in value.items() if k not in PUSH_CONTROL_KEYS})
            sent_text = json.dumps(frame, ensure_ascii=False)
            payload = sent_text.encode("utf-8") + FRAME_END
        expect = int(value.get("expect_replies", 1))
        timeout_ms = value.get("timeout_ms")
        timeout_s = state.tcp_timeout_s if timeout_ms is None else float(timeout_ms) / 1000.0
        replies, error = exchange_frames(addr, payload, expect, timeout_s)
        connect_failed = error is not None and error.startswith("connect ")
        texts = [r.decode("utf-8", "replace") for r in replies]
        log("control push to %s:%d sent=%s replies=%s error=%s"
            % (addr[0], addr[1], sent_text, json.dumps(texts, ensure_ascii=False), error))
        self.reply(502 if connect_failed else 200, {
            "addr": "%s:%d" % addr,
            "sent": sent_text,
            "reply": texts[0] if texts else None,
            "replies": texts,
            "replies_b64": [base64.b64encode(r).decode("ascii") for r in replies],
            "error": error,
        })


# ---------------------------------------------------------------- start-up

def main(argv=None):
    parser = argparse.ArgumentParser(description="HWN stand-in for tests and demos (loopback only).")
    parser.add_argument("--port", type=int, default=0, help="HTTPS API port (0 = pick a free one)")
    parser.add_argument("--control-port", type=int, default=0,
                        help="plain-HTTP control port (0 = pick a free one)")
    parser.add_argument("--cert-dir", help="where ca.pem, server.pem and server.key are written "
                                           "(created if missing; default: a temporary directory "
                                           "removed at exit)")
    parser.add_argument("--cert-mode", choices=CERT_MODES, default="good")
    parser.add_argument("--agent-addr", help="host:port of the agent's TCP service for pushes "
                                             "(default: the address the agent registered)")
    parser.add_argument("--tcp-timeout-ms", type=int, default=5000,
                        help="time limit for connecting to the agent and for its reply frame")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="stop when the process that started the simulator has gone")
    args = parser.parse_args(argv)

    try:
        fixed_addr = parse_addr(args.agent_addr) if args.agent_addr else None
    except ValueError as e:
        parser.error("--agent-addr: %s" % e)

    own_cert_dir = args.cert_dir is None
    cert_dir = tempfile.mkdtemp(prefix="hwn-sim-") if own_cert_dir else args.cert_dir
    try:
        paths = generate_certificates(cert_dir, args.cert_mode)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(paths["server.pem"], paths["server.key"])

        state = SimState(fixed_addr, args.tcp_timeout_ms / 1000.0)
        api_server = QuietThreadingServer(("127.0.0.1", args.port), ApiHandler)
        api_server.socket = context.wrap_socket(api_server.socket, server_side=True,
                                                do_handshake_on_connect=False)
        api_server.state = state
        control_server = QuietThreadingServer(("127.0.0.1", args.control_port), ControlHandler)
        control_server.state = state

        stop = threading.Event()

        def on_signal(signum, frame):
            stop.set()

        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGINT, on_signal)

        threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
                   for s in (api_server, control_server)]
        for t in threads:
            t.start()

        print("READY https_port=%d control_port=%d ca=%s"
              % (api_server.server_address[1], control_server.server_address[1], paths["ca.pem"]),
              flush=True)
        log("serving HTTPS on 127.0.0.1:%d (certificate mode %s), control on 127.0.0.1:%d"
            % (api_server.server_address[1], args.cert_mode, control_server.server_address[1]))

        parent = os.getppid()
        while not stop.wait(0.5):
            if args.exit_with_parent and os.getppid() != parent:
                log("parent process gone")
                break
        log("stopping")
        state.stopping.set()
        # Both servers are told at once, so stopping costs one poll interval.
        stoppers = [threading.Thread(target=s.shutdown) for s in (api_server, control_server)]
        for t in stoppers:
            t.start()
        for t in stoppers:
            t.join()
        for s in (api_server, control_server):
            s.server_close()
        return 0
    except (OSError, RuntimeError) as e:
        log("cannot start: %s" % e)
        return 1
    finally:
        if own_cert_dir:
            shutil.rmtree(cert_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
