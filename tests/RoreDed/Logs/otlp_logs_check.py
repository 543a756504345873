#!/usr/bin/python3
"""Parses OpenTelemetry logs export requests in the protocol's JSON encoding with protobuf's own JSON parser,
built from the protocol's published .proto files; unknown fields are refused.

Usage: otlp_logs_check.py PROTO_ROOT DOCUMENT.json
Prints the parsed request again in protobuf's JSON form (ids back in hexadecimal) and exits 0, or prints the
parser's complaint and exits 1.
"""
import base64
import json
import subprocess
import sys
import tempfile

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

SERVICE = "opentelemetry/proto/collector/logs/v1/logs_service.proto"
REQUEST = "opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest"


def request_class(proto_root):
    with tempfile.NamedTemporaryFile(suffix=".pb") as descriptors:
        subprocess.run(["protoc", "--include_imports", "--descriptor_set_out=" + descriptors.name,
                        "-I", proto_root, SERVICE], check=True)
        files = descriptor_pb2.FileDescriptorSet.FromString(descriptors.read())
    pool = descriptor_pool.DescriptorPool()
    for file in files.file:
        pool.Add(file)
    return message_factory.MessageFactory(pool).GetPrototype(pool.FindMessageTypeByName(REQUEST))


def log_records(document):
    for resource_logs in document.get("resourceLogs", []):
        for scope_logs in resource_logs.get("scopeLogs", []):
            yield from scope_logs.get("logRecords", [])


def main():
    proto_root, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as file:
        document = json.load(file)
    request = request_class(proto_root)()
    try:
        # The protocol writes ids in hexadecimal where protobuf's JSON mapping expects base64.
        for record in log_records(document):
            for key in ("traceId", "spanId"):
                if key in record:
                    record[key] = base64.b64encode(bytes.fromhex(record[key])).decode()
        json_format.Parse(json.dumps(document), request, ignore_unknown_fields=False)
    except (json_format.ParseError, ValueError) as error:
        print(error)
        return 1
    parsed = json_format.MessageToDict(request)
    for record in log_records(parsed):
        for key in ("traceId", "spanId"):
            if key in record:
                record[key] = base64.b64decode(record[key]).hex()
    print(json.dumps(parsed, sort_keys=True, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
