#pragma once

#include "RoreDed/Queue/QueueEndpoint.h"

#include <string>

// An endpoint of text records for queue tests, without its `send`, which each test gives. The record
// "unserialisable" does not encode, and "undecodable" is stored but does not decode; 503 and 429 are retried.
inline QueueEndpoint<std::string> textRecordEndpoint(int64_t cap = 50, int64_t flushAt = 20, int64_t rateCapMax = 0)
{
    QueueEndpoint<std::string> endpoint;
    endpoint.storageKey = StorageKey::queue;
    endpoint.dispatchQueueLabel = "test.queue";
    endpoint.initialCap = [cap](const RoreDedConfig&) { return cap; };
    endpoint.initialFlushAt = [flushAt](const RoreDedConfig&) { return flushAt; };
    endpoint.maxQueueSize = [](const RoreDedConfig& config) { return config.maxQueueSize; };
    endpoint.flushIntervalSeconds = [](const RoreDedConfig& config) { return config.flushIntervalSeconds; };
    endpoint.rateCapMax = [rateCapMax](const RoreDedConfig&) { return rateCapMax; };
    endpoint.rateCapWindowSeconds = [](const RoreDedConfig&) { return 10.0; };
    endpoint.encode = [](const std::string& record) -> std::optional<RoreDedData> {
        if (record == "unserialisable")
            return std::nullopt;
        return RoreDedData(record.begin(), record.end());
    };
    endpoint.decode = [](const RoreDedData& data) -> std::optional<std::string> {
        std::string record(data.begin(), data.end());
        return record == "undecodable" ? std::nullopt : std::optional<std::string>(record);
    };
    endpoint.describe = [](const std::string& record) { return "record '" + record + "'"; };
    endpoint.isRetriableStatusCode = [](int64_t status) { return status == 503 || status == 429; };
    return endpoint;
}
