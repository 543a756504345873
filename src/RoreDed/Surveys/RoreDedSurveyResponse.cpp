/*
 * Builds the answer to a survey question through one factory for each type. A factory first makes
 * a response with its type and all values empty, then fills the one field that belongs to it.
 */
#include "RoreDed/Surveys/RoreDedSurveyResponse.h"

namespace roreded {

std::optional<RoreDedSurveyResponseType> surveyResponseTypeFromRawValue(int64_t rawValue)
{
    // The check relies on link and multipleChoice being the lowest and highest values with no gaps
    // between: 0 to 4 pass, -1 and 5 give nothing.
    if (rawValue < static_cast<int64_t>(RoreDedSurveyResponseType::link)
        || rawValue > static_cast<int64_t>(RoreDedSurveyResponseType::multipleChoice))
        return std::nullopt;
    return static_cast<RoreDedSurveyResponseType>(rawValue);
}

} // namespace roreded

RoreDedSurveyResponse RoreDedSurveyResponse::link(bool linkClicked)
{
    RoreDedSurveyResponse response(RoreDedSurveyResponseType::link);
    // Stored even when false, so a link that was not clicked differs from an answer of another
    // type, where the field is empty.
    response.m_linkClicked = linkClicked;
    return response;
}

RoreDedSurveyResponse RoreDedSurveyResponse::rating(std::optional<int64_t> ratingValue)
{
    RoreDedSurveyResponse response(RoreDedSurveyResponseType::rating);
    response.m_ratingValue = ratingValue;
    return response;
}

RoreDedSurveyResponse RoreDedSurveyResponse::openEnded(std::optional<std::string> textValue)
{
    RoreDedSurveyResponse response(RoreDedSurveyResponseType::openEnded);
    response.m_textValue = std::move(textValue);
    return response;
}

RoreDedSurveyResponse RoreDedSurveyResponse::singleChoice(std::optional<std::string> selectedOption)
{
    RoreDedSurveyResponse response(RoreDedSurveyResponseType::singleChoice);
    // Shares its field with multipleChoice, so a list of one option does not tell the two apart;
    // type() does.
    if (selectedOption)
        response.m_selectedOptions = std::vector<std::string>{std::move(*selectedOption)};
    return response;
}

RoreDedSurveyResponse RoreDedSurveyResponse::multipleChoice(std::optional<std::vector<std::string>> selectedOptions)
{
    RoreDedSurveyResponse response(RoreDedSurveyResponseType::multipleChoice);
    // An empty list stays an empty list and is not turned into no value.
    response.m_selectedOptions = std::move(selectedOptions);
    return response;
}
