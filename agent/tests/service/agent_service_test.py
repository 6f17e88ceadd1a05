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


class AgentServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Agent("-id", "node-7")
        cls.channel = grpc.insecure_channel(cls.agent.target)
        cls.stub = rpc.AgentServiceStub(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.agent.close()

    def test_1_system_info_reports_every_device_once_per_second(self):
        r = self.agent.client("system-info")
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

        # Within the second: every reader refuses, the call still succeeds.
        reply = self.stub.SystemInfo(pb.SystemInfoReq(), timeout=30)
        self.assertEqual(reply.status.code, pb.ResStatus.OK)
        self.assertEqual(reply.info, pb.SystemDevices())
        # The other service's readers have timers of their own.
        metrics = self.stub.DevicesMetrics(pb.DeviceMetricsReq(), timeout=30)
        self.assertTrue(metrics.info.HasField("cpu"))
        self.assertTrue(metrics.info.HasField("vpu"))

        time.sleep(1.2)
        again = self.stub.SystemInfo(pb.SystemInfoReq(), timeout=30)
        for section in ("cpu", "memory", "gpu", "vpu"):
            self.assertTrue(again.info.HasField(section), section)

    def test_2_devices_metrics_sections_and_rate_limit(self):
        time.sleep(1.2)  # past any earlier read
        before = time.time_ns()
        r = self.agent.client("devices-metrics")
        after = time.time_ns()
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

        second = self.stub.DevicesMetrics(pb.DeviceMetricsReq(), timeout=30)
        self.assertEqual(second.status.code, pb.ResStatus.OK)
        self.assertGreater(second.info.uptime_ns, int(info["uptime_ns"]))
        for section in ("cpu", "memory", "gpu", "vpu"):
            self.assertFalse(second.info.HasField(section), section)
        self.assertIn("Call the interface less than 1 seconds!", self.agent.log_text())

    def test_3_agent_status(self):
        r = self.agent.client("agent-status", "--id", "ignored")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.first, {"status": {}, "info": {"id": "node-7", "version": "0.0.1",
                                                              "state": "AGENT_READY"}})


if __name__ == "__main__":
    unittest.main()
