#pragma once

#include "platform/ui/Color.h"
#include "platform/url/URL.h"

#include <QAbstractButton>

#include <string>

namespace korvel {

// A link: a symbol and a title on a full-width row at least 44 points high, content at the leading edge; the
// whole row is clickable and opens the address (https only) with the desktop.
class PremiumLinkRow : public QAbstractButton {
    Q_OBJECT
public:
    PremiumLinkRow(std::string title, std::string systemImage, platform::URL url, platform::Color color, QFont font,
                   QWidget* parent = nullptr);

    const platform::URL& url() const { return url_; }
    const std::string& systemImage() const { return systemImage_; }
    QSize sizeHint() const override;

signals:
    // After a click: whether the desktop took the link.
    void opened(bool accepted);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string systemImage_;
    platform::URL url_;
    platform::Color color_;
};

} // namespace korvel
