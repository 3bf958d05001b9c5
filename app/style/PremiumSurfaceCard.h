#pragma once

#include <QVBoxLayout>
#include <QWidget>

namespace korvel {

// A white card with continuous rounded corners that stacks its items at the leading edge, 14 points apart.
// Text inside defaults to ink; an item with its own colour keeps it.
class PremiumSurfaceCard : public QWidget {
    Q_OBJECT
public:
    PremiumSurfaceCard(double cornerRadius, double padding, QWidget* parent = nullptr);

    // Items take the card's width unless given an alignment (leading-edge alignment keeps their own width).
    void addItem(QWidget* item, Qt::Alignment alignment = {});
    QVBoxLayout* stack() const { return stack_; }
    double cornerRadius() const { return cornerRadius_; }
    double padding() const { return padding_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double cornerRadius_;
    double padding_;
    QVBoxLayout* stack_;
};

} // namespace korvel
