"""AgentService against the running agent: SystemInfo, DevicesMetrics (with
the one-second rate limit per reader) and AgentStatus. The devices are the
real plug-ins' (the GenX GPU and the two VPUs are the stand-ins' simulated
ones)."""
import os
import time
import unittest

import grpc

from agent_harness import Agent
import quor_agent_pb2 as pb
import quor_agent_pb2_grpc as rpc


def mem_total_mb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) >> 10
    return -1


def cpu_max_mhz():
    """The first CPU's maximum frequency in MHz, or None without cpufreq."""
    try:
        with open("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq") as f:
            return (int(f.read()) + 500) // 1000
    except OSError:
        return None


SECTIONS = ("cpu", "memory", "gpu", "vpu")


class AgentServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Agent("-id", "node-7")
        cls.channel = grpc.insecure_channel(cls.agent.target)
        cls.stub = rpc.AgentServiceStub(cls.channel)
        cls.last_call_end = time.monotonic()

    def call(self, method, request):
        reply = method(request, timeout=30)
        self.assertEqual(reply.status.code, pb.ResStatus.OK)
        type(self).last_call_end = time.monotonic()
        return reply

    def wait_past_rate_limit(self):
        """Waits until a second has passed since the end of the last call, so
        that every reader's next read passes whenever its earlier ones were."""
        left = type(self).last_call_end + 1.05 - time.monotonic()
        if left > 0:
            time.sleep(left)

    def assert_rate_limited(self, method, request):
        """Two calls in a row: the first is answered in full; the second,
        when both fell within one second, is answered with no section. On a
        machine so slow that the pair took a second or more the second
        answer proves nothing, and the pair is tried again."""
        for _ in range(20):
            self.wait_past_rate_limit()
            start = time.monotonic()
            first = self.call(method, request)
            for section in SECTIONS:
                self.assertTrue(first.info.HasField(section), section)
            second = self.call(method, request)
            if time.monotonic() - start < 1.0:
                for section in SECTIONS:
                    self.assertFalse(second.info.HasField(section), section)
                return first, second
        self.fail("no two calls fell within one second")

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.agent.close()

    def test_0_first_calls_after_start_have_every_figure(self):
        # The agent is fresh, so the readers load their resource managers on
        # these very calls: the figures must be measured ones, not the zeros
        # of a monitor that has not sampled yet.
        reply = self.call(self.stub.SystemInfo, pb.SystemInfoReq())
        self.assertAlmostEqual(reply.info.memory.memory_MB, mem_total_mb(), delta=1)
        self.assertEqual(reply.info.cpu.kernel_num, os.cpu_count())
        self.assertEqual(reply.info.gpu.eu_num, 24)
        self.assertGreater(reply.info.vpu.memory.memory_MB, 0)
        metrics = self.call(self.stub.DevicesMetrics, pb.DeviceMetricsReq())
        self.assertGreater(metrics.info.memory.used_MB, 0)
        self.assertEqual(len(metrics.info.vpu.devices), 2)
        for device in metrics.info.vpu.devices:
            self.assertGreater(device.thermal, 0)

    def test_1_system_info_reports_every_device_once_per_second(self):
        self.wait_past_rate_limit()
        r = self.agent.client("system-info")
        type(self).last_call_end = time.monotonic()
        self.assertEqual(r.rc, 0, r)
        info = r.first["info"]
        self.assertEqual(r.first["status"], {})  # OK with no message
        self.assertEqual(info["cpu"]["kernel_num"], os.cpu_count())
        mhz = cpu_max_mhz()
        if mhz:
            self.assertEqual(info["cpu"]["freq_mhz"], mhz)
        else:
            self.assertNotIn("freq_mhz", info["cpu"])
        self.assertAlmostEqual(info["memory"]["memory_MB"], mem_total_mb(), delta=1)
        self.assertEqual(info["gpu"], {"eu_num": 24, "freq_mhz": 1150})
        self.assertEqual(info["vpu"]["device_num"], 2)
        self.assertEqual(info["vpu"]["freq_mhz"], 700)
        self.assertGreater(info["vpu"]["memory"]["memory_MB"], 0)

        # Within the second every reader refuses, and the call still
        # succeeds; the other service's readers have timers of their own, so
        # a DevicesMetrics call right after is answered in full.
        _, refused = self.assert_rate_limited(self.stub.SystemInfo, pb.SystemInfoReq())
        self.assertEqual(refused.info, pb.SystemDevices())
        metrics = self.call(self.stub.DevicesMetrics, pb.DeviceMetricsReq())
        for section in SECTIONS:
            self.assertTrue(metrics.info.HasField(section), section)

    def test_2_devices_metrics_sections_and_rate_limit(self):
        self.wait_past_rate_limit()
        before = time.time_ns()
        r = self.agent.client("devices-metrics")
        after = time.time_ns()
        type(self).last_call_end = time.monotonic()
        self.assertEqual(r.rc, 0, r)
        info = r.first["info"]
        self.assertTrue(before <= int(info["uptime_ns"]) <= after)
        self.assertLessEqual(len(info["cpu"].get("usages", [])), os.cpu_count())
        for usage in info["cpu"].get("usages", []):
            self.assertTrue(0 <= usage <= 100, usage)
        self.assertGreater(info["memory"]["available_MB"], 0)
        self.assertGreater(info["memory"]["used_MB"], 0)
        self.assertLessEqual(info["memory"]["used_MB"], mem_total_mb())
        self.assertEqual(set(info["gpu"]["usages"]), {"render", "videoE", "video"})
        devices = info["vpu"]["devices"]
        self.assertEqual([d["name"] for d in devices], ["myriadX_0", "myriadX_1"])
        for d in devices:
            self.assertGreater(d["thermal"], 0)
            self.assertIn("available_MB", d["memory"])
            self.assertNotIn("used_MB", d["memory"])

        first, second = self.assert_rate_limited(self.stub.DevicesMetrics, pb.DeviceMetricsReq())
        self.assertGreater(second.info.uptime_ns, first.info.uptime_ns)  # set in every reply
        self.assertIn("Call the interface less than 1 seconds!", self.agent.log_text())

    def test_3_agent_status(self):
        r = self.agent.client("agent-status", "--id", "ignored")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.first, {"status": {}, "info": {"id": "node-7", "version": "0.0.1",
                                                              "state": "AGENT_READY"}})


if __name__ == "__main__":
    unittest.main()
