#pragma once

#include "RoreDed/Logs/RoreDedLogRecord.h"
#include "RoreDed/Network/RoreDedApi.h"
#include "RoreDed/Queue/QueueEndpoint.h"

#include <memory>

using RoreDedLogRecordPointer = std::shared_ptr<RoreDedLogRecord>;

namespace QueueEndpoints {
// The logs queue's endpoint: limits and rate cap from the configuration's logs settings, records stored in
// their storage form, each batch sent as one OpenTelemetry logs document carrying `resourceAttributes` and the
// client's version as the scope version, both fixed when the endpoint is made.
QueueEndpoint<RoreDedLogRecordPointer> logs(std::shared_ptr<const RoreDedApi> api, RoreDedProperties resourceAttributes);
} // namespace QueueEndpoints

// 408, 429 and every 5xx. Like the logs protocol, 413 is no reason to send the same batch again.
bool isLogsRetriableStatusCode(int64_t statusCode);
