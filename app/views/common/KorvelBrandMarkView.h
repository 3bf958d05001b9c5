#pragma once

#include "platform/ui/Shadow.h"

#include <QWidget>

#include <filesystem>

namespace korvel {

// The product's brand mark: the bundle's artwork kept square in any frame, inset by 4 % of the corner radius,
// with a soft accent-teal shadow. Decoration only: hidden from accessibility.
class KorvelBrandMarkView : public QWidget {
    Q_OBJECT
public:
    KorvelBrandMarkView(double cornerRadius, double shadowOpacity, QWidget* parent = nullptr);

    // The inset on every edge: cornerRadius × 0.04, never negative (not-a-number gives 0).
    static double inset(double cornerRadius);
    // Accent teal at shadowOpacity × 0.45; radius 5 and 2 points down when the opacity is positive, else none.
    static platform::Shadow shadow(double shadowOpacity);
    // The square the mark fills inside a frame of that size, centred.
    static QRectF markRect(const QSizeF& frame, double cornerRadius);

    static std::filesystem::path artwork();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double cornerRadius_;
    double shadowOpacity_;
};

} // namespace korvel
