/*
 * Builds the two endpoints that tell an upload queue how to store, size, send and retry events. A
 * shared builder fills in what both have in common, with the limits as lambdas that read whichever
 * config they are given when called; the two public functions then add the text for messages and
 * the request to use. Each send lambda holds a shared_ptr to the api, which therefore lives at
 * least as long as the endpoint.
 */
#include "RoreDed/Queue/RoreDedEventsEndpoints.h"

namespace {

// Leaves describe and send unset, so a caller has to assign both before handing the endpoint on.
QueueEndpoint<RoreDedEventRecord> eventsEndpoint(StorageKey storageKey, std::vector<StorageKey> oldStorageKeys,
                                                 std::string label)
{
    QueueEndpoint<RoreDedEventRecord> endpoint;
    endpoint.storageKey = storageKey;
    endpoint.oldStorageKeys = std::move(oldStorageKeys);
    endpoint.dispatchQueueLabel = std::move(label);
    endpoint.initialCap = [](const RoreDedConfig& config) { return config.maxBatchSize; };
    endpoint.initialFlushAt = [](const RoreDedConfig& config) { return config.flushAt; };
    endpoint.maxQueueSize = [](const RoreDedConfig& config) { return config.maxQueueSize; };
    endpoint.flushIntervalSeconds = [](const RoreDedConfig& config) { return config.flushIntervalSeconds; };
    // Both rate cap values are constants here and ignore the config, unlike those of the logs
    // endpoint.
    endpoint.rateCapMax = [](const RoreDedConfig&) { return int64_t{0}; };
    endpoint.rateCapWindowSeconds = [](const RoreDedConfig&) { return 0.0; };
    endpoint.encode = [](const RoreDedEventRecord& event) { return event->jsonData(); };
    endpoint.decode = [](const RoreDedData& data) {
        return decodeJSONObjectRecord<RoreDedEventRecord>(
            data, [](const RoreDedProperties& json) { return RoreDedEvent::fromJSON(json); });
    };
    endpoint.isRetriableStatusCode = isEventsRetriableStatusCode;
    return endpoint;
}

} // namespace

bool isEventsRetriableStatusCode(int64_t statusCode)
{
    switch (statusCode) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        // The 3xx range includes both ends: 300 and 399 are retried, while 400 and 501 are not.
        return statusCode >= 300 && statusCode <= 399;
    }
}

QueueEndpoint<RoreDedEventRecord> QueueEndpoints::batch(std::shared_ptr<const RoreDedApi> api)
{
    QueueEndpoint<RoreDedEventRecord> endpoint =
        eventsEndpoint(StorageKey::queue, {StorageKey::oldQueueFolder, StorageKey::oldQueuePlist}, "com.roreded.eventsQueue");
    endpoint.describe = [](const RoreDedEventRecord& event) { return "event '" + event->event + "'"; };
    endpoint.send = [api](const std::vector<RoreDedEventRecord>& events, RoreDedUploadCompletion completion) {
        api->batch(events, std::move(completion));
    };
    return endpoint;
}

QueueEndpoint<RoreDedEventRecord> QueueEndpoints::snapshot(std::shared_ptr<const RoreDedApi> api)
{
    QueueEndpoint<RoreDedEventRecord> endpoint =
        eventsEndpoint(StorageKey::replayQeueue, {StorageKey::oldReplayQueue}, "com.roreded.replayQueue");
    endpoint.describe = [](const RoreDedEventRecord&) { return std::string("snapshot"); };
    endpoint.send = [api](const std::vector<RoreDedEventRecord>& events, RoreDedUploadCompletion completion) {
        api->snapshot(events, std::move(completion));
    };
    return endpoint;
}
