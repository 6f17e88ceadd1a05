"""Authentication against the running agent and a loopback auth service:
tokens issued in the reply's initial metadata, verified on every call,
refused; the service's answers read as JSON; no token in any log line; and
the server's thread bound under a flood of calls."""
import json
import os
import tempfile
import time
import unittest
import uuid

import grpc

from agent_harness import Agent, AuthService, run_agent
import quor_agent_pb2 as pb
import quor_agent_pb2_grpc as rpc

DENIED = {"grpc_status": "PERMISSION_DENIED", "message": "Invalid Request!"}


def secret():
    return "sekrit-" + uuid.uuid4().hex


# Token files live here until the program ends, also when a test fails.
TOKENS = tempfile.TemporaryDirectory(prefix="quor-token-")


class TokenFile:
    def __init__(self, token=None):
        fd, self.path = tempfile.mkstemp(dir=TOKENS.name)
        with os.fdopen(fd, "w") as f:
            f.write(token or "")

    def read(self):
        with open(self.path) as f:
            return f.read()


class Authentication(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.issued = []

        def create(req):
            token = secret()
            cls.issued.append(token)
            return 200, json.dumps({"token": token})
        cls.service = AuthService(create=create)
        cls.service.default_create = create
        cls.agent = Agent("-auth", "-auth_url", cls.service.url)

    @classmethod
    def tearDownClass(cls):
        logs = cls.agent.all_logs()
        cls.agent.close()
        cls.service.close()
        # No token ever reaches a log line.
        for token in cls.issued + ["spaced-" + "token", 'we"ird\\tok-' + "42"]:
            assert token not in logs, "a token was logged"

    def setUp(self):
        self.service.create = self.service.default_create
        self.service.verify = lambda req: (200, json.dumps({"state": "valid"}))

    def test_token_issued_then_verified(self):
        tokens = TokenFile()
        n = len(self.service.requests)
        r = self.agent.client("agent-status", token_file=tokens.path)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.first["info"]["state"], "AGENT_READY")
        token = tokens.read()
        self.assertEqual(token, self.issued[-1])
        create = self.service.requests[n]
        self.assertEqual(create.path, "/v1/pelm-a/token/create")
        self.assertEqual(create.json, {})

        r = self.agent.client("agent-status", token_file=tokens.path)
        self.assertEqual(r.rc, 0, r)
        verify = self.service.requests[-1]
        self.assertEqual(verify.path, "/v1/pelm-a/token/verify")
        self.assertEqual(verify.json, {"token": token})
        self.assertEqual(tokens.read(), token)  # no new token for a verified caller

    def test_verify_answers_are_read_as_json(self):
        cases = [
            ((200, '{"state": "valid"}'), True),
            ((200, '{"state":"valid","ttl": 60}'), True),
            ((200, '{"state": "invalid"}'), False),
            ((200, '{"state": "expire"}'), False),
            ((200, '{"state": "VALID"}'), False),
            ((200, '{"state": "unknown", "note": "valid"}'), False),
            ((200, '{"result": "state", "x": "valid"}'), False),
            ((200, '{"state": ["valid"]}'), False),
            ((200, 'state "valid"'), False),
            ((200, ''), False),
            ((500, '{"state": "valid"}'), False),
        ]
        tokens = TokenFile("presented-token")
        for answer, admitted in cases:
            with self.subTest(answer=answer):
                self.service.verify = lambda req, a=answer: a
                r = self.agent.client("agent-status", token_file=tokens.path)
                if admitted:
                    self.assertEqual(r.rc, 0, r)
                else:
                    self.assertEqual((r.rc, r.lines), (2, [DENIED]), r)
                self.assertEqual(tokens.read(), "presented-token")

    def test_create_answers_are_read_as_json(self):
        cases = [
            ((200, '{"token" : "spaced-token"}'), "spaced-token"),
            ((200, '{"token": 42, "other": "not-the-token"}'), None),
            ((200, '{"token": ""}'), None),
            ((200, '{"token": "bad\\u0001token"}'), None),
            ((200, '{"session": "x"}'), None),
            ((200, 'token: "abc"'), None),
            ((500, '{"token": "abc"}'), None),
        ]
        for answer, token in cases:
            with self.subTest(answer=answer):
                self.service.create = lambda req, a=answer: a
                tokens = TokenFile()
                r = self.agent.client("agent-status", token_file=tokens.path)
                if token:
                    self.assertEqual(r.rc, 0, r)
                else:
                    self.assertEqual((r.rc, r.lines), (2, [DENIED]), r)
                self.assertEqual(tokens.read(), token or "")

    def test_presented_token_is_json_escaped(self):
        token = 'we"ird\\tok-42'
        tokens = TokenFile(token)
        r = self.agent.client("agent-status", token_file=tokens.path)
        self.assertEqual(r.rc, 0, r)
        verify = self.service.requests[-1]
        self.assertEqual(verify.json, {"token": token})

    def test_refused_caller_moves_no_reader_timer(self):
        # Runs before any admitted SystemInfo of this agent within a second.
        time.sleep(1.1)
        tokens = TokenFile("someone")
        self.service.verify = lambda req: (200, json.dumps({"state": "expire"}))
        for command in ("system-info", "devices-metrics", "agent-status"):
            with self.subTest(command=command):
                r = self.agent.client(command, token_file=tokens.path)
                self.assertEqual((r.rc, r.lines), (2, [DENIED]), r)
        self.service.verify = lambda req: (200, json.dumps({"state": "valid"}))
        r = self.agent.client("system-info", token_file=tokens.path)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("cpu", r.first["info"])


class AuthServiceAddress(unittest.TestCase):
    def test_flag_environment_and_absence(self):
        with AuthService() as service:
            port = service.url.rsplit(":", 1)[1]
            env = {"AUTH_SERVICE_HOST": "127.0.0.1", "AUTH_SERVICE_PORT": port}
            with Agent("-auth", env=env) as agent:
                self.assertEqual(agent.client("agent-status").rc, 0)
                self.assertEqual(service.paths()[-1], "/v1/pelm-a/token/create")
            # The base URL is used as given: a trailing '/' doubles.
            with Agent("-auth", "-auth_url", service.url + "/") as agent:
                self.assertEqual(agent.client("agent-status").rc, 0)
                self.assertEqual(service.paths()[-1], "//v1/pelm-a/token/create")
            # Authentication off: the service is never asked.
            n = len(service.paths())
            with Agent("-auth_url", service.url) as agent:
                self.assertEqual(agent.client("agent-status").rc, 0)
                self.assertEqual(len(service.paths()), n)
        # Neither: the agent does not start (startup_test checks the text).
        status, _, err = run_agent("-s", "/tmp/x", "-auth")
        self.assertEqual(status, 1, err[-2000:])
        self.assertIn("no auth service is named: give its URL with -auth_url", err)
        with Agent("-auth", "-auth_url", "http://127.0.0.1:9") as agent:
            r = agent.client("agent-status")
            self.assertEqual((r.rc, r.lines), (2, [DENIED]), r)


class ThreadBound(unittest.TestCase):
    def test_flood_is_answered_resource_exhausted(self):
        calls = 300
        with AuthService() as service, Agent("-auth", "-auth_url", service.url) as agent:
            # Three connections (a connection has 100 streams at most;
            # channels alike would share one).
            channels = [grpc.insecure_channel(agent.target, options=[("grpc.use_local_subchannel_pool", 1)])
                        for _ in range(3)]
            stubs = [rpc.AgentServiceStub(channel) for channel in channels]
            base_threads = agent.threads()
            service.hold()  # every auth exchange waits: every call holds its server thread
            futures = [stubs[n % 3].AgentStatus.future(pb.AgentStatusReq(), timeout=90) for n in range(calls)]
            deadline = time.monotonic() + 60
            exhausted = []
            while time.monotonic() < deadline:
                exhausted = [f for f in futures if f.done() and f.code() == grpc.StatusCode.RESOURCE_EXHAUSTED]
                if exhausted and sum(f.done() for f in futures) + service.waiting >= calls:
                    break
                time.sleep(0.1)
            peak = agent.threads()
            held = service.waiting
            service.release()
            codes = [f.code() for f in futures]
            for channel in channels:
                channel.close()
            self.assertGreater(len(exhausted), 0, "no call was refused")
            # Held calls end OK once released (or refused, should the auth
            # exchange time out on a slow machine); nothing else happens.
            self.assertLessEqual(set(codes), {grpc.StatusCode.OK, grpc.StatusCode.RESOURCE_EXHAUSTED,
                                              grpc.StatusCode.PERMISSION_DENIED})
            self.assertGreater(held, 0)
            self.assertLess(held, calls)
            # The bound (128 server threads) and the process's fixed threads.
            self.assertLess(peak, base_threads + 140, (base_threads, peak))
            self.assertEqual(agent.client("agent-status").rc, 0)


if __name__ == "__main__":
    unittest.main()
