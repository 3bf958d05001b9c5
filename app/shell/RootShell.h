#pragma once

#include "app/shell/AppTab.h"
#include "platform/ui/Color.h"
#include "platform/ui/TextStyle.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <array>
#include <optional>
#include <string>

class QHBoxLayout;

namespace korvel {

class RootShell;

// How a rail button looks in one combination of selected, hovered and focused.
struct RootTabButtonLook {
    platform::Color foreground;
    platform::Color fill;
    bool ring = false;
    platform::FontWeight weight = platform::FontWeight::regular; // of the symbol
    platform::FontWeight captionWeight = platform::FontWeight::medium;
    bool operator==(const RootTabButtonLook&) const = default;
};

// One rail button: its tab's symbol over its title, a fill when selected, hovered or focused, an accent ring
// when focused.
class RootTabButton : public QAbstractButton {
    Q_OBJECT
public:
    RootTabButton(AppTab tab, RootShell& shell, QWidget* parent = nullptr);

    AppTab tab() const { return tab_; }
    bool isSelectedTab() const;
    bool isHovered() const { return hovered_; }
    bool isFocusedTab() const;
    RootTabButtonLook look() const;

    static RootTabButtonLook look(bool selected, bool hovered, bool focused);
    static const char* symbol(AppTab tab);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QRectF captionRect(int width) const;
    // The symbol's side in a look: the selected symbol is drawn a little larger to read as heavier.
    static int symbolSide(const RootTabButtonLook& look);

    AppTab tab_;
    RootShell& shell_;
    bool hovered_ = false;
};

// The main window's frame: a 96-point rail with the brand mark and one button per tab, a hairline, and the
// selected tab's content. The caller owns the selection (selectedTabChanged tells it of the user's choice) and
// hands in the content for the selected tab. Main thread.
class RootShell : public QWidget {
    Q_OBJECT
public:
    static constexpr int railWidth = 96;

    explicit RootShell(AppTab selected, QWidget* parent = nullptr);

    AppTab selectedTab() const { return selected_; }
    // The caller's selection changed (the binding); redraws the rail.
    void setSelectedTab(AppTab tab);
    // A tab button's action: focus moves to the tab first, then the selection.
    void select(AppTab tab);

    // Shows the content in place of the one before, which stays a hidden child for when its tab comes back; the
    // shell owns both.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

    const std::optional<std::string>& focusedTabID() const { return focusedTabID_; }
    void setFocusedTabID(std::optional<std::string> id);

    RootTabButton* button(AppTab tab) const;

    static std::string tabTitle(AppTab tab);
    // One width for every tab, the widest tab's: the window never jumps when a tab is chosen.
    static constexpr int minimumContentWidth = 720;
    // The product name the rail's brand mark is announced by.
    static std::string productName();

    // Texts, looks and limits for the current selection and language.
    void refresh();

signals:
    void selectedTabChanged(AppTab tab);

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    AppTab selected_;
    std::optional<std::string> focusedTabID_;
    std::array<RootTabButton*, 4> buttons_{};
    QWidget* brand_ = nullptr;
    QWidget* rail_ = nullptr;
    QHBoxLayout* layout_ = nullptr;
    QPointer<QWidget> content_;
};

} // namespace korvel
