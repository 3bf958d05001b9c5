#include "platform/ui/Sheet.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace korvel::platform {

Sheet::Sheet(QWidget* parent, QWidget* content, QSize minimumSize, QSize idealSize)
    : QDialog(parent, Qt::Sheet), content_(content), idealSize_(idealSize)
{
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    setMinimumSize(minimumSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content_)
        layout->addWidget(content_);
    resize(idealSize_);
}

void Sheet::dismiss()
{
    if (dismissed_)
        return;
    dismissed_ = true;
    closingByDismiss_ = true;
    done(QDialog::Accepted);
    closingByDismiss_ = false;
    emit dismissed();
}

void Sheet::reject()
{
    if (interactiveDismissDisabled_)
        return;
    dismissed_ = true;
    QDialog::reject();
    emit dismissed();
}

void Sheet::closeEvent(QCloseEvent* event)
{
    if (interactiveDismissDisabled_ && !closingByDismiss_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace korvel::platform
