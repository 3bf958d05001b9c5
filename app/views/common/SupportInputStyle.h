#pragma once

#include <QWidget>

#include <string>

class QLineEdit;
class QPlainTextEdit;

namespace korvel {

// The look shared by the text inputs of the support forms: the bare input sits 14 points in from the sides and
// 12 from the top and bottom of a white rounded rectangle (radius 10, continuous corners) outlined 1 point wide in
// the input border colour; text in ink, selection in the brand colour. Never shorter than `minHeight`; a
// multi-line input grows with its text, which stays at the top.
class SupportInputFrame : public QWidget {
    Q_OBJECT
public:
    SupportInputFrame(QWidget* input, int minHeight, QWidget* parent = nullptr);

    QWidget* input() const { return input_; }
    int minHeight() const { return minHeight_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* input_;
    int minHeight_;
};

// Wraps a bare input in the support input chrome (it becomes the frame's child).
SupportInputFrame* supportInputStyle(QWidget* input, int minHeight);

// The outline drawn over the input's white fill: 1 point in the input border colour, 10-point continuous corners.
void paintSupportInputBackground(QPainter& painter, const QRectF& rect);

// The input's placeholder: the text as given, in the muted text colour, shown only while the input holds no
// characters at all (a single space hides it). Clicks reach the input; screen readers announce the input alone.
void supportInputPlaceholder(QLineEdit* input, const std::string& text);
void supportInputPlaceholder(QPlainTextEdit* input, const std::string& text);

} // namespace korvel
