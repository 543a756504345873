#pragma once

#include "RoreDed/Network/RoreDedUploadResponse.h"
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Everything that differs between the upload queues of one record type: where the records live, how they are
// stored and sent, the limits taken from the configuration, and which answers are worth a retry. An immutable
// value built when the client is set up; building one touches neither disk nor network.
template<typename T>
struct QueueEndpoint {
    std::string storageKey;                  // the queue folder's name inside the storage folder
    std::vector<std::string> oldStorageKeys; // older locations to migrate, in this order
    std::string dispatchQueueLabel;

    // Read once, when a queue is made.
    std::function<int64_t(const RoreDedConfig&)> initialCap;
    std::function<int64_t(const RoreDedConfig&)> initialFlushAt;
    std::function<int64_t(const RoreDedConfig&)> maxQueueSize;
    std::function<double(const RoreDedConfig&)> flushIntervalSeconds;
    std::function<int64_t(const RoreDedConfig&)> rateCapMax; // below 1: no cap
    std::function<double(const RoreDedConfig&)> rateCapWindowSeconds;

    std::function<std::optional<RoreDedData>(const T&)> encode;
    std::function<std::optional<T>(const RoreDedData&)> decode;
    std::function<std::string(const T&)> describe;
    // Uploads one batch; calls the completion exactly once, on any thread.
    std::function<void(const std::vector<T>&, RoreDedUploadCompletion)> send;
    std::function<bool(int64_t)> isRetriableStatusCode;
};

// The record of a queue file that holds one JSON object, read by the record type's reader (which gives null for an
// object that is no record); nothing when the file holds no JSON object or no record.
template<typename Pointer, typename Reader>
std::optional<Pointer> decodeJSONObjectRecord(const RoreDedData& data, Reader read)
{
    std::optional<RoreDedProperties> json = fromJSONData(data);
    if (!json)
        return std::nullopt;
    Pointer record = read(*json);
    return record ? std::optional<Pointer>(std::move(record)) : std::nullopt;
}
