#pragma once

#include <QDialog>
#include <QSize>

namespace korvel::platform {

// A window-modal sheet over its parent window that hosts one content widget. It asks for a minimum and an ideal
// size (no maximum). While interactive dismissal is disabled, the Escape key and the window's close button do
// nothing; dismiss() still closes it.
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
    bool isDismissed() const { return dismissed_; }

public slots:
    // Escape and the close button; ignored while interactive dismissal is disabled.
    void reject() override;

signals:
    void dismissed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* content_;
    QSize idealSize_;
    bool interactiveDismissDisabled_ = false;
    bool dismissed_ = false;
    bool closingByDismiss_ = false;
};

} // namespace korvel::platform
