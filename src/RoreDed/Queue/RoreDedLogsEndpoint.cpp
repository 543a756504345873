/*
 * Builds the endpoint that tells an upload queue how to store, limit, send and retry log records.
 * A record has two forms: encode and decode use its storage JSON for the file on disk, while send
 * turns a whole batch into one OTLP payload for the api. The limits are read from the logs section
 * of the config passed to each lambda.
 */
#include "RoreDed/Queue/RoreDedLogsEndpoint.h"

#include "RoreDed/Logs/RoreDedLogsOTLP.h"
#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Storage/StorageKey.h"

#include <algorithm>

// Wider on server errors than the rule for events, and without redirects: 501 is retried here but
// not there, 302 there but not here.
bool isLogsRetriableStatusCode(int64_t statusCode)
{
    return statusCode == 408 || statusCode == 429 || (statusCode >= 500 && statusCode <= 599);
}

QueueEndpoint<RoreDedLogRecordPointer> QueueEndpoints::logs(std::shared_ptr<const RoreDedApi> api,
                                                            RoreDedProperties resourceAttributes)
{
    QueueEndpoint<RoreDedLogRecordPointer> endpoint;
    endpoint.storageKey = std::string(rawValue(StorageKey::logsQueue));
    endpoint.dispatchQueueLabel = "com.roreded.logsQueue";
    endpoint.initialCap = [](const RoreDedConfig& config) { return config.logs.maxBatchSize; };
    endpoint.initialFlushAt = [](const RoreDedConfig& config) { return config.logs.flushAt; };
    endpoint.maxQueueSize = [](const RoreDedConfig& config) { return config.logs.maxBufferSize; };
    endpoint.flushIntervalSeconds = [](const RoreDedConfig& config) { return config.logs.flushIntervalSeconds; };
    // Negative settings are raised to zero, here and for the window below: -5 becomes 0.
    endpoint.rateCapMax = [](const RoreDedConfig& config) { return std::max<int64_t>(0, config.logs.rateCapMaxLogs); };
    endpoint.rateCapWindowSeconds = [](const RoreDedConfig& config) {
        return std::max(0.0, config.logs.rateCapWindowSeconds);
    };
    endpoint.encode = [](const RoreDedLogRecordPointer& record) { return toJSONData(record->toStorageJSON()); };
    endpoint.decode = [](const RoreDedData& data) {
        return decodeJSONObjectRecord<RoreDedLogRecordPointer>(
            data, [](const RoreDedProperties& json) { return RoreDedLogRecord::fromStorageJSON(json); });
    };
    endpoint.describe = [](const RoreDedLogRecordPointer&) { return std::string("log"); };
    // The attributes and the version are captured once, when the endpoint is made, so its batches
    // share the same values.
    endpoint.send = [api, resourceAttributes = std::move(resourceAttributes), scopeVersion = roreDedVersion()](
                        const std::vector<RoreDedLogRecordPointer>& records, RoreDedUploadCompletion completion) {
        api->logs(RoreDedLogsOTLP::buildPayload(records, resourceAttributes, scopeVersion), std::move(completion));
    };
    endpoint.isRetriableStatusCode = isLogsRetriableStatusCode;
    return endpoint;
}
