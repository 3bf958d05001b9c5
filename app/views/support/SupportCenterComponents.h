#pragma once

#include "platform/ui/Color.h"

#include <QWidget>

#include <string>

class QLabel;
class QVBoxLayout;

namespace korvel {

// The card that holds one section of the support centre: its items at the leading edge, 14 points apart, 18
// points in from every edge, on a rounded rectangle of radius 12. Light: ink on white; dark: white on ink. Items
// that set their own colours keep them.
class SupportPanel : public QWidget {
    Q_OBJECT
public:
    explicit SupportPanel(bool dark, QWidget* parent = nullptr);

    void addContent(QWidget* content);
    bool isDark() const { return dark_; }
    // The colour of text inside that sets none of its own.
    platform::Color foreground() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool dark_;
    QVBoxLayout* stack_;
};

// One line of status: a symbol in the tint in a 24-point column, the title over a wrapping value. Read as one
// element.
class SupportStatusRow : public QWidget {
    Q_OBJECT
public:
    SupportStatusRow(std::string title, std::string value, std::string systemImage, platform::Color tint,
                     QWidget* parent = nullptr);

    const std::string& title() const { return title_; }
    const std::string& value() const { return value_; }
    const std::string& systemImage() const { return systemImage_; }
    platform::Color tint() const { return tint_; }

private:
    std::string title_;
    std::string value_;
    std::string systemImage_;
    platform::Color tint_;
};

// A small chip: symbol and text in the muted text colour, at most two lines, on a capsule of the tint at 12 %.
class SupportSnapshotFact : public QWidget {
    Q_OBJECT
public:
    SupportSnapshotFact(std::string title, std::string systemImage, platform::Color tint, QWidget* parent = nullptr);

    const std::string& title() const { return title_; }
    const std::string& systemImage() const { return systemImage_; }
    platform::Color tint() const { return tint_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The text's box at a given widget width: at most two lines.
    QRectF textRect(int width) const;

    std::string title_;
    std::string systemImage_;
    platform::Color tint_;
};

// A symbol of `size` points in `color`, centred in a fixed frame; an unknown name leaves the frame empty.
QLabel* supportSymbolLabel(const std::string& systemImage, int size, platform::Color color, QSize frame,
                           QWidget* parent);

} // namespace korvel
