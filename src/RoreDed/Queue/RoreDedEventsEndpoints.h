#pragma once

#include "RoreDed/Models/RoreDedEvent.h"
#include "RoreDed/Network/RoreDedApi.h"
#include "RoreDed/Queue/QueueEndpoint.h"

#include <memory>

using RoreDedEventRecord = std::shared_ptr<RoreDedEvent>;

// The endpoints of the two event queues: captured events go to the batch request, replay snapshots to the
// snapshot request. Both store an event as its JSON object and retry 408, 429, 500, 502, 503, 504 and 3xx.
namespace QueueEndpoints {
QueueEndpoint<RoreDedEventRecord> batch(std::shared_ptr<const RoreDedApi> api);
QueueEndpoint<RoreDedEventRecord> snapshot(std::shared_ptr<const RoreDedApi> api);
} // namespace QueueEndpoints

bool isEventsRetriableStatusCode(int64_t statusCode);
