"""The generated Python stubs import and name the eleven methods."""
import os
import sys

sys.path.insert(0, os.environ["QUOR_AGENT_PYTHON"])
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402

methods = [(s.name, m.name) for s in pb.DESCRIPTOR.services_by_name.values() for m in s.methods]
assert len(methods) == 11, methods
for stub in ("AgentServiceStub", "PipelineServiceStub", "InferServiceStub", "PipelineInferServiceStub",
             "MicroBenchmarkStub"):
    assert hasattr(rpc, stub), stub
req = pb.InferenceReq(id="a-1")
assert req.WhichOneof("pipeline") == "id"
print("1 passed, 0 failed")
