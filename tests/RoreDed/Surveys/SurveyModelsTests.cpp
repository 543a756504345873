/*
 * Pins down the survey types a host application meets: the default delegate, the response
 * factories, the conversions from raw numbers and the question kinds. Everything is built in
 * memory and read back through accessors, with no client set up and no request made. The tests
 * share no state, so each can run alone and in any order.
 */
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Surveys/RoreDedSurveysConfig.h"

#include <gtest/gtest.h>

TEST(SurveyModels, ANewConfigurationHasADefaultRendererThatResumesAndNeverCallsBack)
{
    RoreDedConfig config("phc_test");
    // Fatal when it fails, because the delegate is dereferenced below.
    ASSERT_TRUE(config.surveysConfig.surveysDelegate);
    EXPECT_FALSE(config.surveysConfig.overrideDisplayLanguage);
    RoreDedSurveysDelegate& delegate = *config.surveysConfig.surveysDelegate;
    EXPECT_TRUE(delegate.supportsSurveyResume());

    auto question = std::make_shared<RoreDedDisplayOpenQuestion>(
        "q1", "How is it?", std::nullopt, RoreDedDisplaySurveyTextContentType::text, false, std::nullopt);
    RoreDedDisplaySurvey survey("s1", "Feedback", {question}, 0, std::nullopt, std::nullopt, std::nullopt);
    // One counter serves all three callbacks, and it is read only after the update and the
    // clean-up, so a call from any of the three methods would show.
    int calls = 0;
    delegate.renderSurvey(
        survey, [&](const RoreDedDisplaySurvey&) { ++calls; },
        [&](const RoreDedDisplaySurvey&, int64_t, const RoreDedSurveyResponse&) {
            ++calls;
            return std::optional<RoreDedNextSurveyQuestion>();
        },
        [&](const RoreDedDisplaySurvey&) { ++calls; });
    delegate.updateSurvey(survey);
    delegate.cleanupSurveys();
    EXPECT_EQ(calls, 0);
}

TEST(SurveyModels, EachResponseFactorySetsOnlyItsOwnField)
{
    RoreDedSurveyResponse link = RoreDedSurveyResponse::link(true);
    EXPECT_EQ(link.type(), RoreDedSurveyResponseType::link);
    EXPECT_EQ(link.linkClicked(), true);
    // This tests presence, not content: an empty string or an empty list held in one of the other
    // fields would fail here too.
    EXPECT_FALSE(link.ratingValue() || link.textValue() || link.selectedOptions());

    RoreDedSurveyResponse rating = RoreDedSurveyResponse::rating(4);
    EXPECT_EQ(rating.type(), RoreDedSurveyResponseType::rating);
    EXPECT_EQ(rating.ratingValue(), 4);
    EXPECT_FALSE(rating.linkClicked() || rating.textValue() || rating.selectedOptions());

    RoreDedSurveyResponse text = RoreDedSurveyResponse::openEnded("fine");
    EXPECT_EQ(text.type(), RoreDedSurveyResponseType::openEnded);
    EXPECT_EQ(text.textValue(), "fine");
    EXPECT_FALSE(text.linkClicked() || text.ratingValue() || text.selectedOptions());

    // A single choice is kept as a list of one, so code reading the selection can treat single and
    // multiple choice alike.
    EXPECT_EQ(RoreDedSurveyResponse::singleChoice("a").selectedOptions(), std::vector<std::string>{"a"});
    // No value is no selection at all, not an empty one.
    RoreDedSurveyResponse none = RoreDedSurveyResponse::singleChoice(std::nullopt);
    EXPECT_EQ(none.type(), RoreDedSurveyResponseType::singleChoice);
    EXPECT_FALSE(none.selectedOptions());

    RoreDedSurveyResponse many = RoreDedSurveyResponse::multipleChoice(std::vector<std::string>{"a", "b"});
    EXPECT_EQ(many.type(), RoreDedSurveyResponseType::multipleChoice);
    // The extra parentheses keep the preprocessor from taking the comma inside the braces as one
    // between macro arguments.
    EXPECT_EQ(many.selectedOptions(), (std::vector<std::string>{"a", "b"}));
}

TEST(SurveyModels, EnumerationsAreMadeOnlyFromRawValuesInTheirRange)
{
    // Both ends of the range, 0 and 4, are accepted, and their nearest neighbours outside it, -1
    // and 5, give no value instead of an enumerator out of range.
    EXPECT_EQ(roreded::surveyResponseTypeFromRawValue(0), RoreDedSurveyResponseType::link);
    EXPECT_EQ(roreded::surveyResponseTypeFromRawValue(4), RoreDedSurveyResponseType::multipleChoice);
    EXPECT_FALSE(roreded::surveyResponseTypeFromRawValue(5));
    EXPECT_FALSE(roreded::surveyResponseTypeFromRawValue(-1));
    EXPECT_TRUE(roreded::displaySurveyRatingTypeFromRawValue(1));
    EXPECT_FALSE(roreded::displaySurveyRatingTypeFromRawValue(2));
    EXPECT_TRUE(roreded::displaySurveyTextContentTypeFromRawValue(0));
    EXPECT_FALSE(roreded::displaySurveyTextContentTypeFromRawValue(2));
}

TEST(SurveyModels, QuestionKindsKeepTheirOwnFieldsBesideTheCommonOnes)
{
    // One set of common fields is passed to all three question kinds below.
    RoreDedDisplaySurveyQuestion base("q2", "Rate us", "from 1 to 5", RoreDedDisplaySurveyTextContentType::html, true,
                                      "Send");
    // The two ends differ in number and in label, so a mix-up would show: the upper bound must
    // read 5 and not 1, its label "good" and not "bad".
    RoreDedDisplayRatingQuestion rating(base, {RoreDedDisplaySurveyRatingType::number, 1, 5, "bad", "good", false});
    // Read through the base type, as code that handles a mixed list of questions would do.
    const RoreDedDisplaySurveyQuestion& asQuestion = rating;
    EXPECT_EQ(asQuestion.id(), "q2");
    EXPECT_EQ(asQuestion.buttonText(), "Send");
    EXPECT_TRUE(asQuestion.isOptional());
    EXPECT_EQ(rating.scaleUpperBound(), 5);
    EXPECT_EQ(rating.upperBoundLabel(), "good");

    RoreDedDisplayChoiceQuestion choice(base, {{"a", "b"}, true, false, true, false});
    EXPECT_EQ(choice.choices().size(), 2u);
    EXPECT_TRUE(choice.isMultipleChoice());
    EXPECT_EQ(RoreDedDisplayLinkQuestion(base, "https://example.com").link(), "https://example.com");
}
