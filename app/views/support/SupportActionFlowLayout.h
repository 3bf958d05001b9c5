#pragma once

#include <QLayout>
#include <QList>
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <vector>

namespace korvel {

// Lays actions out like words in a paragraph: left to right at their ideal sizes, `spacing` apart, a new row
// whenever the next one would pass the trailing edge (strictly); rows `spacing` apart, each as tall as its
// tallest action, actions hanging from the row's top. Nothing is squeezed, centred or justified; an action wider
// than the room stands alone on its row and overflows.
namespace supportActionFlow {

// The measured size for a proposed width (none: the ideal size, one row). A proposed width is returned as is.
QSizeF sizeThatFits(std::optional<double> proposedWidth, const std::vector<QSizeF>& ideals, double spacing);
// Each action's frame inside the bounds.
std::vector<QRectF> place(const QRectF& bounds, const std::vector<QSizeF>& ideals, double spacing);

} // namespace supportActionFlow

// The flow above as a Qt layout: its height follows the width it is given.
class SupportActionFlowLayout : public QLayout {
public:
    explicit SupportActionFlowLayout(double spacing, QWidget* parent = nullptr);
    ~SupportActionFlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

    double flowSpacing() const { return spacing_; }

private:
    std::vector<QSizeF> ideals() const;

    double spacing_;
    QList<QLayoutItem*> items_;
};

} // namespace korvel
