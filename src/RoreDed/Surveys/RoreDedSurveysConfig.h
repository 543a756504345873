#pragma once

#include "RoreDed/Surveys/RoreDedDisplaySurvey.h"
#include "RoreDed/Surveys/RoreDedSurveyResponse.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The host application's survey renderer. The client hands it a survey to show and learns through the callbacks
// when it was shown, answered and closed.
class RoreDedSurveysDelegate {
public:
    using SurveyCallback = std::function<void(const RoreDedDisplaySurvey& survey)>;
    // The survey, the index of the answered question and the answer; gives the question to show next, if any.
    using ResponseCallback = std::function<std::optional<RoreDedNextSurveyQuestion>(
        const RoreDedDisplaySurvey& survey, int64_t questionIndex, const RoreDedSurveyResponse& response)>;

    virtual ~RoreDedSurveysDelegate() = default;

    virtual void renderSurvey(const RoreDedDisplaySurvey& survey, SurveyCallback onSurveyShown,
                              ResponseCallback onSurveyResponse, SurveyCallback onSurveyClosed) = 0;
    virtual void cleanupSurveys() = 0;
    // Optional for a renderer: one that says nothing cannot resume a survey, and ignores updates.
    virtual bool supportsSurveyResume() const { return false; }
    virtual void updateSurvey(const RoreDedDisplaySurvey&) {}
};

// The renderer the client has when the application brings none: it shows nothing and never calls back.
class RoreDedSurveysDefaultDelegate final : public RoreDedSurveysDelegate {
public:
    void renderSurvey(const RoreDedDisplaySurvey&, SurveyCallback, ResponseCallback, SurveyCallback) override {}
    void cleanupSurveys() override {}
    bool supportsSurveyResume() const override { return true; }
    void updateSurvey(const RoreDedDisplaySurvey&) override {}
};

// The surveys settings, reachable as the configuration's surveysConfig.
struct RoreDedSurveysConfig {
    std::shared_ptr<RoreDedSurveysDelegate> surveysDelegate = std::make_shared<RoreDedSurveysDefaultDelegate>();
    std::optional<std::string> overrideDisplayLanguage;
};
