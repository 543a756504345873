/*
 * Gives the text of whichever error the variant holds: description() for a transport error, the
 * plain field for others.
 */
#include "RoreDed/Network/RoreDedAPIError.h"

std::string describe(const RoreDedAPIError& error)
{
    return std::visit(
        [](const auto& each) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(each)>, RoreDedTransportError>)
                return each.description();
            else
                return each.description;
        },
        error);
}
