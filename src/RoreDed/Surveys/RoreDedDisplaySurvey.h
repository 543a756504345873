/*
 * Describes a survey in the form a renderer reads: a list of questions, an optional appearance and
 * optional dates. What all questions have in common sits in a base class, and each kind adds its
 * own data in a final subclass, built from a finished base question plus that data. The survey
 * holds its questions through shared pointers to const, so one list can mix the kinds and copies
 * of a survey share the same question objects. The classes offer getters only, so their content is
 * settled at construction.
 */
#pragma once

#include "RoreDed/Runtime/Clock.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The two kinds of rating scale.
enum class RoreDedDisplaySurveyRatingType : int64_t {
    // The numbers are fixed because displaySurveyRatingTypeFromRawValue casts a raw value straight
    // to this type; a third value would also need a wider check there.
    number = 0,
    emoji = 1,
};
namespace roreded {
// Gives nothing for a number other than 0 or 1, so the caller decides what an unknown type means.
std::optional<RoreDedDisplaySurveyRatingType> displaySurveyRatingTypeFromRawValue(int64_t rawValue);
} // namespace roreded

// The two formats of a description text.
enum class RoreDedDisplaySurveyTextContentType : int64_t {
    // Numbered explicitly for the same kind of cast as the rating type: 0 becomes html and 1
    // becomes text.
    html = 0,
    text = 1,
};
namespace roreded {
std::optional<RoreDedDisplaySurveyTextContentType> displaySurveyTextContentTypeFromRawValue(int64_t rawValue);
} // namespace roreded

// What every question shows. The kinds of question derive from it; a renderer tells them apart by their type.
class RoreDedDisplaySurveyQuestion {
public:
    // Public and usable on its own, because the link, rating and choice questions take a complete
    // base question as their first argument.
    RoreDedDisplaySurveyQuestion(std::string id, std::string question, std::optional<std::string> questionDescription,
                                 RoreDedDisplaySurveyTextContentType questionDescriptionContentType, bool isOptional,
                                 std::optional<std::string> buttonText);
    // Makes the base polymorphic, so dynamic_cast can find the kind of question behind a base
    // pointer.
    virtual ~RoreDedDisplaySurveyQuestion() = default;

    // The getters that return references refer into this object, so a caller must keep the
    // question alive while using them.
    const std::string& id() const { return m_id; }
    const std::string& question() const { return m_question; }
    const std::optional<std::string>& questionDescription() const { return m_questionDescription; }
    // Has a value even when there is no description; it matters only together with
    // questionDescription.
    RoreDedDisplaySurveyTextContentType questionDescriptionContentType() const { return m_questionDescriptionContentType; }
    bool isOptional() const { return m_isOptional; }
    const std::optional<std::string>& buttonText() const { return m_buttonText; }

private:
    std::string m_id;
    std::string m_question;
    std::optional<std::string> m_questionDescription;
    RoreDedDisplaySurveyTextContentType m_questionDescriptionContentType;
    bool m_isOptional;
    std::optional<std::string> m_buttonText;
};

// Adds no data: the type alone marks the question as open, so the inherited constructor is enough.
class RoreDedDisplayOpenQuestion final : public RoreDedDisplaySurveyQuestion {
public:
    using RoreDedDisplaySurveyQuestion::RoreDedDisplaySurveyQuestion;
};

class RoreDedDisplayLinkQuestion final : public RoreDedDisplaySurveyQuestion {
public:
    // The common fields are filled from the base question, and only the link is new.
    RoreDedDisplayLinkQuestion(RoreDedDisplaySurveyQuestion base, std::optional<std::string> link)
        : RoreDedDisplaySurveyQuestion(std::move(base)), m_link(std::move(link))
    {
    }

    // Empty when the question was built without a link, so check it before use.
    const std::optional<std::string>& link() const { return m_link; }

private:
    std::optional<std::string> m_link;
};

class RoreDedDisplayRatingQuestion final : public RoreDedDisplaySurveyQuestion {
public:
    // Groups the rating fields so that the constructor takes one named set instead of six loose
    // values, where the two bounds or the two labels could easily be swapped. The plain members
    // have no defaults, so whoever fills it must set each one.
    struct Scale {
        RoreDedDisplaySurveyRatingType ratingType;
        // The bounds are kept as given; nothing here makes the lower one the smaller.
        int64_t scaleLowerBound;
        int64_t scaleUpperBound;
        std::string lowerBoundLabel;
        std::string upperBoundLabel;
        bool skipSubmitButton;
    };

    RoreDedDisplayRatingQuestion(RoreDedDisplaySurveyQuestion base, Scale scale)
        : RoreDedDisplaySurveyQuestion(std::move(base)), m_scale(std::move(scale))
    {
    }

    RoreDedDisplaySurveyRatingType ratingType() const { return m_scale.ratingType; }
    int64_t scaleLowerBound() const { return m_scale.scaleLowerBound; }
    int64_t scaleUpperBound() const { return m_scale.scaleUpperBound; }
    const std::string& lowerBoundLabel() const { return m_scale.lowerBoundLabel; }
    const std::string& upperBoundLabel() const { return m_scale.upperBoundLabel; }
    bool skipSubmitButton() const { return m_scale.skipSubmitButton; }

private:
    Scale m_scale;
};

class RoreDedDisplayChoiceQuestion final : public RoreDedDisplaySurveyQuestion {
public:
    // Like Scale, the flags have no defaults and must all be set by whoever fills this.
    struct Choices {
        std::vector<std::string> choices;
        bool hasOpenChoice;
        // Only a flag for the renderer: choices() keeps the order it was given.
        bool shuffleOptions;
        bool isMultipleChoice;
        bool skipSubmitButton;
    };

    RoreDedDisplayChoiceQuestion(RoreDedDisplaySurveyQuestion base, Choices choices)
        : RoreDedDisplaySurveyQuestion(std::move(base)), m_choices(std::move(choices))
    {
    }

    const std::vector<std::string>& choices() const { return m_choices.choices; }
    bool hasOpenChoice() const { return m_choices.hasOpenChoice; }
    bool shuffleOptions() const { return m_choices.shuffleOptions; }
    bool isMultipleChoice() const { return m_choices.isMultipleChoice; }
    bool skipSubmitButton() const { return m_choices.skipSubmitButton; }

private:
    Choices m_choices;
};

// How a survey looks; every field the service left out is empty.
struct RoreDedDisplaySurveyAppearance {
    std::optional<std::string> fontFamily;
    std::optional<std::string> backgroundColor;
    std::optional<std::string> borderColor;
    std::optional<std::string> submitButtonColor;
    std::optional<std::string> submitButtonText;
    std::optional<std::string> submitButtonTextColor;
    std::optional<std::string> textColor;
    std::optional<std::string> descriptionTextColor;
    std::optional<std::string> ratingButtonColor;
    std::optional<std::string> ratingButtonActiveColor;
    std::optional<std::string> inputBackground;
    std::optional<std::string> inputTextColor;
    std::optional<std::string> placeholder;
    // A double, so fractions of a second such as 0.5 can be expressed.
    std::optional<double> surveyPopupDelaySeconds;
    // Not optional, unlike the texts that go with it: left unset it reads false, the same as an
    // explicit false.
    bool displayThankYouMessage = false;
    std::optional<std::string> thankYouMessageHeader;
    std::optional<std::string> thankYouMessageDescription;
    // Empty is a third state besides html and text, so a reader must choose a format itself when
    // none was given.
    std::optional<RoreDedDisplaySurveyTextContentType> thankYouMessageDescriptionContentType;
    std::optional<std::string> thankYouMessageCloseButtonText;
    bool displayIntroScreen = false;
    std::optional<std::string> introScreenHeader;
    std::optional<std::string> introScreenDescription;
    std::optional<RoreDedDisplaySurveyTextContentType> introScreenDescriptionContentType;
    std::optional<std::string> introScreenButtonText;
};

// A survey as the renderer shows it.
class RoreDedDisplaySurvey {
public:
    using Questions = std::vector<std::shared_ptr<const RoreDedDisplaySurveyQuestion>>;

    RoreDedDisplaySurvey(std::string id, std::string name, Questions questions, int64_t initialQuestionIndex,
                         std::optional<RoreDedDisplaySurveyAppearance> appearance, std::optional<RoreDedDate> startDate,
                         std::optional<RoreDedDate> endDate);

    const std::string& id() const { return m_id; }
    const std::string& name() const { return m_name; }
    const Questions& questions() const { return m_questions; }
    // Signed, while the size of questions() is not: compare it with both ends of the list before
    // using it as an index.
    int64_t initialQuestionIndex() const { return m_initialQuestionIndex; }
    const std::optional<RoreDedDisplaySurveyAppearance>& appearance() const { return m_appearance; }
    const std::optional<RoreDedDate>& startDate() const { return m_startDate; }
    const std::optional<RoreDedDate>& endDate() const { return m_endDate; }

private:
    std::string m_id;
    std::string m_name;
    // Copying a survey copies these pointers, not the questions; that is harmless because the
    // questions are const.
    Questions m_questions;
    int64_t m_initialQuestionIndex;
    std::optional<RoreDedDisplaySurveyAppearance> m_appearance;
    std::optional<RoreDedDate> m_startDate;
    std::optional<RoreDedDate> m_endDate;
};
