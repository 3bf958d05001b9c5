#pragma once

#include "platform/ui/Color.h"

#include <QFont>
#include <QWidget>

#include <string>
#include <string_view>

class QLabel;

namespace korvel {

// A plain text that wraps onto as many lines as it needs.
QLabel* connectionWrappingLabel(std::string_view text, const QFont& font, const platform::Color& color);

// A symbol on a 30-point disc of its tint at 10 % opacity; decorative.
class ConnectionIconDisc : public QWidget {
    Q_OBJECT
public:
    ConnectionIconDisc(std::string symbol, int symbolSize, platform::Color tint, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    int symbolSize_;
    platform::Color tint_;
};

} // namespace korvel
