/*
 * Condenses an HTTP result into the few facts an upload needs, logs the outcome and hands the
 * facts to the completion. A transport error takes precedence over the status in the log, and a
 * result with neither an error nor a response ends as an info with no field set. The answer's body
 * serves just the log line for a status outside 200-299.
 */
#include "RoreDed/Network/RoreDedUploadResponse.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/JSONWriter.h"
#include "RoreDed/Utils/RoreDedDates.h"

std::string answerBodyText(const std::optional<RoreDedData>& data)
{
    if (!data)
        return "nil";
    std::optional<RoreDedValue> value = parseJSONValue(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    // An array, a bare number or text that does not parse gives "nil" as well.
    if (!value || !value->is<RoreDedProperties>())
        return "nil";
    return writeJSON(*value).value_or("nil");
}

void processUploadResponse(const std::string& endpointName, const RoreDedHTTPResult& result,
                           const RoreDedUploadCompletion& completion)
{
    RoreDedUploadInfo info;
    // Read before the outcome is decided, so the delay is kept beside an error too.
    if (result.response)
        if (std::optional<std::string> retryAfter = headerValue(result.response->headers, "Retry-After"))
            info.retryAfter = parseRetryAfter(*retryAfter);

    if (result.error) {
        roreDedLog("[RoreDed] Error calling the " + endpointName + " API: " + result.error->description() + ".");
        if (result.response && (result.response->statusCode < 300 || result.response->statusCode > 399))
            info.statusCode = result.response->statusCode;
        info.error = result.error;
    } else if (result.response) {
        int64_t status = result.response->statusCode;
        if (status >= 200 && status <= 299)
            roreDedLog("[RoreDed] " + endpointName + " sent successfully.");
        else
            roreDedLog("[RoreDed] Error sending to " + endpointName + " API: status: " + std::to_string(status)
                       + ", body: " + answerBodyText(result.data) + ".");
        info.statusCode = status;
    } else {
        roreDedLog("[RoreDed] " + endpointName + " API returned no HTTP response");
        info.retryAfter.reset();
    }
    completion(info);
}
