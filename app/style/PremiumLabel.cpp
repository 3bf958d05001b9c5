/*
 * Builds a label that shows its text literally, even if it looks like markup, and recolours only
 * the text role. With a null parent the caller owns the result.
 */
#include "app/style/PremiumLabel.h"

#include "platform/ui/MeasuredLabel.h"
#include "platform/ui/QtText.h"

#include <QLabel>

namespace korvel {

QLabel* premiumLabel(const std::string& text, const QFont& font, platform::Color color, QWidget* parent, bool wraps)
{
    auto* out = new platform::MeasuredLabel(platform::qs(text), parent);
    out->setFont(font);
    out->setWordWrap(wraps);
    out->setTextFormat(Qt::PlainText);
    QPalette palette = out->palette();
    palette.setColor(QPalette::WindowText, color.qColor());
    out->setPalette(palette);
    return out;
}

} // namespace korvel
