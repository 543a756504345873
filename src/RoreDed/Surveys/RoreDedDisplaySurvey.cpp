/*
 * Turns raw numbers into the survey enums and builds the question and survey objects. The two
 * conversions share one template, and the constructors move their arguments into fields that have
 * no setters.
 */
#include "RoreDed/Surveys/RoreDedDisplaySurvey.h"

namespace {

// Fits only enums whose values are exactly 0 and 1. For the rating type, 1 gives emoji, while 2
// and -1 give nothing; without the check the cast would yield a value that no enumerator names.
template<typename Enum>
std::optional<Enum> fromTwoValues(int64_t rawValue)
{
    if (rawValue != 0 && rawValue != 1)
        return std::nullopt;
    return static_cast<Enum>(rawValue);
}

} // namespace

namespace roreded {

std::optional<RoreDedDisplaySurveyRatingType> displaySurveyRatingTypeFromRawValue(int64_t rawValue)
{
    return fromTwoValues<RoreDedDisplaySurveyRatingType>(rawValue);
}

std::optional<RoreDedDisplaySurveyTextContentType> displaySurveyTextContentTypeFromRawValue(int64_t rawValue)
{
    return fromTwoValues<RoreDedDisplaySurveyTextContentType>(rawValue);
}

} // namespace roreded

RoreDedDisplaySurveyQuestion::RoreDedDisplaySurveyQuestion(std::string id, std::string question,
                                                           std::optional<std::string> questionDescription,
                                                           RoreDedDisplaySurveyTextContentType questionDescriptionContentType,
                                                           bool isOptional, std::optional<std::string> buttonText)
    : m_id(std::move(id))
    , m_question(std::move(question))
    , m_questionDescription(std::move(questionDescription))
    , m_questionDescriptionContentType(questionDescriptionContentType)
    , m_isOptional(isOptional)
    , m_buttonText(std::move(buttonText))
{
}

// The values are stored as given: the index is not compared with the number of questions, nor the
// start date with the end date.
RoreDedDisplaySurvey::RoreDedDisplaySurvey(std::string id, std::string name, Questions questions,
                                           int64_t initialQuestionIndex,
                                           std::optional<RoreDedDisplaySurveyAppearance> appearance,
                                           std::optional<RoreDedDate> startDate, std::optional<RoreDedDate> endDate)
    : m_id(std::move(id))
    , m_name(std::move(name))
    , m_questions(std::move(questions))
    , m_initialQuestionIndex(initialQuestionIndex)
    , m_appearance(std::move(appearance))
    , m_startDate(startDate)
    , m_endDate(endDate)
{
}
