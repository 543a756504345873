#pragma once

#include "RoreDed/Network/RoreDedHTTP.h"
#include "RoreDed/Network/RoreDedUploadInfo.h"

#include <functional>
#include <string>

using RoreDedUploadCompletion = std::function<void(const RoreDedUploadInfo&)>;

// Turns the result of one upload into its RoreDedUploadInfo, logs the outcome under the endpoint's name, and
// calls the completion once. A status in 300-399 that came with a transport error is not reported as a status.
void processUploadResponse(const std::string& endpointName, const RoreDedHTTPResult& result,
                           const RoreDedUploadCompletion& completion);

// The answer body for a diagnostic: the text of the JSON object it holds, or "nil".
std::string answerBodyText(const std::optional<RoreDedData>& data);
