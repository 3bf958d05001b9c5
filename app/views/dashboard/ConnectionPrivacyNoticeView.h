#pragma once

#include "app/copy/AppCopy.h"

#include <QWidget>

#include <string>

namespace korvel {

// The read-only band on the connection tab that says how connection data is treated until the data-use
// disclosure is accepted: a raised hand, the title, one detail line and a summary between two hairlines.
class ConnectionPrivacyNoticeView : public QWidget {
    Q_OBJECT
public:
    ConnectionPrivacyNoticeView(const AppCopy& copy, bool showNoLogClaims, QWidget* parent = nullptr);

    // "<not logged> · <no DNS query logs>" when the no-log claim may be shown, else the purpose heading alone.
    static std::string detailLine(const AppCopy& copy, bool showNoLogClaims);
    // What assistive technologies read as the notice's name: "<title>. <detail line>".
    static std::string accessibilityLabel(const AppCopy& copy, bool showNoLogClaims);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace korvel
