#include "app/views/common/SupportInputStyle.h"

#include "app/style/PremiumPalette.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"

#include <QFrame>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVBoxLayout>

namespace korvel {

namespace {

constexpr double inputRadius = 10;

void styleBareInput(QWidget* input)
{
    QPalette palette = input->palette();
    const QColor ink = PremiumPalette::ink.qColor();
    palette.setColor(QPalette::Text, ink);
    palette.setColor(QPalette::WindowText, ink);
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Highlight, PremiumPalette::brand.withOpacity(0.3).qColor());
    palette.setColor(QPalette::HighlightedText, ink);
    palette.setColor(QPalette::PlaceholderText, PremiumPalette::inkMuted.qColor());
    input->setPalette(palette);
    input->setAutoFillBackground(false);
    if (auto* frame = qobject_cast<QFrame*>(input))
        frame->setFrameShape(QFrame::NoFrame);
    if (auto* line = qobject_cast<QLineEdit*>(input))
        line->setFrame(false);
    if (auto* text = qobject_cast<QPlainTextEdit*>(input))
        text->document()->setDocumentMargin(0);
    if (auto* text = qobject_cast<QTextEdit*>(input))
        text->document()->setDocumentMargin(0);
    if (auto* area = qobject_cast<QAbstractScrollArea*>(input))
        area->viewport()->setAutoFillBackground(false);
}

} // namespace

SupportInputFrame::SupportInputFrame(QWidget* input, int minHeight, QWidget* parent)
    : QWidget(parent), input_(input), minHeight_(minHeight)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(0);
    input->setParent(this);
    styleBareInput(input);
    layout->addWidget(input, 0, Qt::AlignTop);
    setMinimumHeight(minHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

void SupportInputFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.fillPath(platform::continuousRoundedRect(box, inputRadius), PremiumPalette::surface.qColor());
    paintSupportInputBackground(painter, box);
}

SupportInputFrame* supportInputStyle(QWidget* input, int minHeight)
{
    return new SupportInputFrame(input, minHeight);
}

void paintSupportInputBackground(QPainter& painter, const QRectF& rect)
{
    QPen pen(PremiumPalette::hairline.qColor(), 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.strokePath(platform::continuousRoundedRect(rect, inputRadius), pen);
}

void supportInputPlaceholder(QLineEdit* input, const std::string& text)
{
    input->setPlaceholderText(platform::qs(text));
    QPalette palette = input->palette();
    palette.setColor(QPalette::PlaceholderText, PremiumPalette::inkMuted.qColor());
    input->setPalette(palette);
}

void supportInputPlaceholder(QPlainTextEdit* input, const std::string& text)
{
    input->setPlaceholderText(platform::qs(text));
    QPalette palette = input->palette();
    palette.setColor(QPalette::PlaceholderText, PremiumPalette::inkMuted.qColor());
    input->setPalette(palette);
}

} // namespace korvel
