#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What kind of question an answer belongs to.
enum class RoreDedSurveyResponseType : int64_t {
    link = 0,
    rating = 1,
    openEnded = 2,
    singleChoice = 3,
    multipleChoice = 4,
};

namespace roreded {

// The type of that raw value; nothing outside the range.
std::optional<RoreDedSurveyResponseType> surveyResponseTypeFromRawValue(int64_t rawValue);

} // namespace roreded

// The user's answer to one question, as the renderer hands it back. Made only through the factories, each of
// which sets its own field and leaves every other one empty.
class RoreDedSurveyResponse {
public:
    static RoreDedSurveyResponse link(bool linkClicked);
    static RoreDedSurveyResponse rating(std::optional<int64_t> ratingValue);
    static RoreDedSurveyResponse openEnded(std::optional<std::string> textValue);
    // One selected option, or none (not an empty list) without a value.
    static RoreDedSurveyResponse singleChoice(std::optional<std::string> selectedOption);
    static RoreDedSurveyResponse multipleChoice(std::optional<std::vector<std::string>> selectedOptions);

    RoreDedSurveyResponseType type() const { return m_type; }
    const std::optional<bool>& linkClicked() const { return m_linkClicked; }
    const std::optional<int64_t>& ratingValue() const { return m_ratingValue; }
    const std::optional<std::string>& textValue() const { return m_textValue; }
    const std::optional<std::vector<std::string>>& selectedOptions() const { return m_selectedOptions; }

private:
    explicit RoreDedSurveyResponse(RoreDedSurveyResponseType type) : m_type(type) {}

    RoreDedSurveyResponseType m_type;
    std::optional<bool> m_linkClicked;
    std::optional<int64_t> m_ratingValue;
    std::optional<std::string> m_textValue;
    std::optional<std::vector<std::string>> m_selectedOptions;
};

// The renderer's reply to an answer: which question comes next, and whether the survey is done.
struct RoreDedNextSurveyQuestion {
    int64_t questionIndex = 0;
    bool isSurveyCompleted = false;
};
