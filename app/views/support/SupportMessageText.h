#pragma once

#include "platform/ui/Color.h"

#include <QFont>
#include <QTextDocument>
#include <QWidget>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

class QMouseEvent;

namespace korvel {

class PremiumText;

// A message's text in the thread: wraps at the width it is given and is drawn from one document laid out once
// per width. It looks and measures like a selectable PremiumText, but makes that editor only when the pointer
// first comes over the text or presses on it (the editor then selects, copies and offers its menu as usual): an
// editor per message made a long thread slow to open.
class SupportMessageText : public QWidget {
    Q_OBJECT
public:
    SupportMessageText(std::string_view text, const QFont& font, const platform::Color& color,
                       QWidget* parent = nullptr);

    QString text() const { return text_; }
    // The editor that took over the text, or null while none was needed.
    PremiumText* editor() const { return editor_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Layouts of the whole text made to answer a measure, over all instances (for tests and benchmarks); drawing
    // at a width last measured lays nothing out again.
    static std::uint64_t measuringLayouts();

    // In a page that scrolls, a text far from the view need not be shaped: while estimating, a width it was never
    // laid out at is answered with a height guessed from its length, and the page lays out (layOutAtShownWidth)
    // the texts that come near its view. A text about to be drawn is laid out first in any case.
    void setEstimatingHeights(bool estimating);
    // Whether the height it answers at its current width is a guess.
    bool heightIsEstimated() const;
    // Lays the text out at its current width; true when that changed the height it answers (its geometry is then
    // updated for the layouts above it).
    bool layOutAtShownWidth();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The document is kept laid out at the width last measured or drawn; it is first laid out when measured.
    void layOutAt(int width) const;
    void remember(int width, int height) const;
    const int* knownHeight(int width) const;
    int estimatedHeight(int width) const;
    int estimatedIdealWidth() const;
    void estimateWords() const;
    void makeEditor();
    // The press that made the editor holds the mouse here until it is released; its moves go on to the editor.
    void forward(QMouseEvent* event);

    QString text_;
    platform::Color color_;
    mutable QTextDocument document_;
    mutable int idealWidth_ = -1;
    mutable int idealHeight_ = 0;
    struct Height {
        int width = -1;
        int height = 0;
    };
    mutable std::array<Height, 8> heights_{}; // the latest asked first
    bool estimating_ = false;
    // The words' widths as guessed from their characters (a paragraph's end as a width of -1), and a line's
    // height; made on first use.
    struct Word {
        double width = 0;
        double spaces = 0;
    };
    mutable std::vector<Word> words_;
    mutable double estimatedLineHeight_ = 0;
    PremiumText* editor_ = nullptr;
};

} // namespace korvel
