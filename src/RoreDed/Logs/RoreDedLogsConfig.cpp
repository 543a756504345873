/*
 * Takes the service identity from the application at construction and applies the before-send
 * chain to records.
 */
#include "RoreDed/Logs/RoreDedLogsConfig.h"

#include "RoreDed/Utils/RoreDedBundleInfo.h"
#include "RoreDed/Utils/RoreDedText.h"

// A missing version becomes an empty text, which buildResourceAttributes then leaves out.
RoreDedLogsConfig::RoreDedLogsConfig()
    : serviceName(applicationIdentifierOrFallback())
    , serviceVersion(appVersionString().value_or(""))
{
}

void RoreDedLogsConfig::setBeforeSend(std::vector<Transform> transforms)
{
    m_beforeSend.set(std::move(transforms));
}

std::shared_ptr<RoreDedLogRecord> RoreDedLogsConfig::runBeforeSend(std::shared_ptr<RoreDedLogRecord> record) const
{
    std::shared_ptr<RoreDedLogRecord> result = m_beforeSend.run(std::move(record));
    // The null test comes first because the body is read through the pointer.
    if (!result || trimmingWhitespaceAndNewlines(result->body).empty())
        return nullptr;
    return result;
}
