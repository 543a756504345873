#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QWidget;
class RoreDedSDK;

// Reports a widget each time it is shown: as a screen (RoreDedSDK::screen) named by the given name or, without
// one, by the widget's own class name; or, made with viewSeen(), as a plain event of the given name. The client
// is the given one or, without one, RoreDedSDK::shared() at the moment the widget is shown. Vemblark attaches
// none; it is for host applications.
class RoreDedScreenViewReporter final : public QObject {
    Q_OBJECT

public:
    static RoreDedScreenViewReporter* screenView(QWidget* widget, std::optional<QString> screenName = std::nullopt,
                                                 std::optional<RoreDedProperties> properties = std::nullopt,
                                                 std::shared_ptr<RoreDedSDK> client = {});
    static RoreDedScreenViewReporter* viewSeen(QWidget* widget, const QString& eventName,
                                               std::optional<RoreDedProperties> properties = std::nullopt,
                                               std::shared_ptr<RoreDedSDK> client = {});

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Report { screen, event };
    RoreDedScreenViewReporter(QWidget* widget, QString name, Report report, std::optional<RoreDedProperties> properties,
                              std::shared_ptr<RoreDedSDK> client);

    const std::string m_name;
    const Report m_report;
    const std::optional<RoreDedProperties> m_properties;
    const std::shared_ptr<RoreDedSDK> m_client;
};
