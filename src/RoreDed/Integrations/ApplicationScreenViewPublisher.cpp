#include "RoreDed/Integrations/ApplicationScreenViewPublisher.h"

ApplicationScreenViewPublisher& ApplicationScreenViewPublisher::shared()
{
    static ApplicationScreenViewPublisher publisher;
    return publisher;
}
