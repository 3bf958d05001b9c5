#pragma once

#include "platform/ui/Color.h"

#include <QFont>
#include <QTextEdit>

#include <array>
#include <cstdint>
#include <string_view>

namespace korvel {

// Read-only text that wraps onto as many lines as it needs at the width it is given, with optional extra
// spacing between lines, and optionally selectable so the user can copy it. Long unbroken words (references,
// identifiers) can wrap anywhere instead of running past the edge.
class PremiumText : public QTextEdit {
public:
    enum class Wrap { words, anywhere };

    PremiumText(std::string_view text, const QFont& font, const platform::Color& color, double extraLineSpacing = 0,
                QWidget* parent = nullptr);

    // New text with the line spacing kept; the same text leaves the widget (and any selection) alone.
    void setText(std::string_view text);
    void setSelectable(bool selectable);
    void setWrap(Wrap wrap);
    double extraLineSpacing() const { return extraLineSpacing_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Layouts of whole texts made to measure them, over all instances (for tests and benchmarks).
    static std::uint64_t measuringLayouts();

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The text never scrolls by itself: the wheel belongs to the page around it.
    void wheelEvent(QWheelEvent* event) override;

private:
    void applyLineSpacing();
    // The text's ideal width and its heights at the last few widths asked, for one state of the text: nested
    // box layouts ask several widths in one pass, and each width not known costs a layout of the whole text.
    struct Measure {
        static constexpr std::size_t keptWidths = 8;
        bool valid = false;
        QTextOption::WrapMode wrap = QTextOption::WordWrap;
        QFont font;
        int idealWidth = -1;
        struct Height {
            int width = -1;
            int height = 0;
        };
        std::array<Height, keptWidths> heights{}; // the latest asked first
        bool matches(const PremiumText& text) const;
    };
    const Measure& measure() const;

    double extraLineSpacing_;
    mutable Measure measure_;
};

} // namespace korvel
