#pragma once

#include <QDialog>
#include <QSize>

namespace korvel::platform {

// A window-modal sheet over its parent window that hosts one content widget. It asks for a minimum and an ideal
// size (no maximum). While interactive dismissal is disabled, the Escape key and the window's close button do
// nothing; dismiss() still closes it.
//
// It opens centred over its parent window. Where the parent has no frame from a window manager (none runs), the
// sheet has none either, so it draws a hairline border of its own to stand apart from the window below.
class Sheet : public QDialog {
    Q_OBJECT
public:
    Sheet(QWidget* parent, QWidget* content, QSize minimumSize, QSize idealSize);

    QWidget* content() const { return content_; }
    QSize sizeHint() const override { return idealSize_; }

    void setInteractiveDismissDisabled(bool disabled) { interactiveDismissDisabled_ = disabled; }
    bool isInteractiveDismissDisabled() const { return interactiveDismissDisabled_; }

    // Closes the sheet on behalf of its content.
    void dismiss();
    // Shows the sheet centred over its parent window (inside the parent's screen).
    void setVisible(bool visible) override;
    bool isDismissed() const { return dismissed_; }
    // Whether the sheet draws its own border (decided each time it is shown).
    bool drawsOwnFrame() const { return drawsOwnFrame_; }
    static constexpr int ownFrameWidth = 1;

public slots:
    // Escape and the close button; ignored while interactive dismissal is disabled.
    void reject() override;

signals:
    void dismissed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* content_;
    QSize idealSize_;
    class Frame;
    Frame* frame_ = nullptr;
    bool interactiveDismissDisabled_ = false;
    bool dismissed_ = false;
    bool closingByDismiss_ = false;
    bool drawsOwnFrame_ = false;
};

} // namespace korvel::platform
