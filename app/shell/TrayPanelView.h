#pragma once

#include "app/copy/AppCopy.h"
#include "app/shell/TrayPresentation.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <string>

class QLabel;

namespace korvel {

class CountryFlagView;
class PremiumButton;

// One full-width row of the tray panel: icon, title (wrapping, never cut), pale-mint fill while hovered or
// focused and an accent ring while focused. A disabled row still takes focus and hover; only its action waits.
class TrayActionButton : public QAbstractButton {
    Q_OBJECT
public:
    TrayActionButton(std::string title, std::string systemImage, bool isEnabled, std::function<void()> action,
                     QWidget* parent = nullptr);

    bool isActionEnabled() const { return isEnabled_; }
    void setTitle(std::string title);
    void setActionEnabled(bool enabled) { isEnabled_ = enabled; }
    bool isHovered() const { return hovered_; }
    bool showsFill() const { return hovered_ || hasFocus(); }
    bool showsRing() const { return hasFocus(); }
    const std::string& systemImage() const { return systemImage_; }
    // Runs the action when enabled; what a click and the keyboard do.
    void trigger();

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
    QRectF titleRect(int width) const;

    std::string title_;
    std::string systemImage_;
    bool isEnabled_;
    std::function<void()> action_;
    bool hovered_ = false;
};

// The tray panel: product name and status, the exit location, one primary button and the action rows ending
// with Quit. It decides nothing: the commands hand in every text, flag and action. Main thread.
//
// New texts and values are set on the widgets it has (setContent), so focus, hover and a press in progress stay.
class TrayPanelView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openMainWindow;
        std::function<void()> openSupportWindow;
        std::function<void()> openSettingsWindow;
        std::function<void()> primaryAction;
        std::function<void()> pauseFive;
        std::function<void()> pauseThirty;
        std::function<void()> diagnosticsAction;
        std::function<void()> quitApp;
    };

    // The panel's content width: the 304-point header plus 12 on each side.
    static constexpr int panelWidth = 328;

    TrayPanelView(const AppCopy& copy, const TrayPresentation& presentation, Actions actions,
                  QWidget* parent = nullptr);

    // The name the panel shows the product by, in the interface language.
    static std::string productName();

    void setContent(const AppCopy& copy, const TrayPresentation& presentation);

    QAbstractButton* openWindowButton() const { return openWindow_; }
    CountryFlagView* flag() const { return flag_; }
    PremiumButton* primaryButton() const { return primary_; }
    // Help, Settings, Pause 5 min, Pause 30 min, Connection details, then Quit.
    const std::vector<TrayActionButton*>& rows() const { return rows_; }
    QString statusText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* name_ = nullptr;
    QWidget* dot_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* locationCaption_ = nullptr;
    QLabel* locationLine_ = nullptr;
    QAbstractButton* openWindow_ = nullptr;
    CountryFlagView* flag_ = nullptr;
    PremiumButton* primary_ = nullptr;
    std::vector<TrayActionButton*> rows_;
    std::function<void()> quit_;
};

} // namespace korvel
