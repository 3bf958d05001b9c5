#pragma once

#include "app/copy/AppCopy.h"

#include <QWidget>

#include <functional>
#include <vector>

class QLabel;

namespace korvel {

namespace platform {
class Sheet;
}

class PremiumButton;

// The sheet shown before the first connection: what the service uses, what it does not log and why. Accepting
// only calls the presenter's action (the presenter records it and closes the sheet); "Not now" only dismisses.
class DataUseDisclosureSheetView : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize minimumSheetSize{520, 620};

    DataUseDisclosureSheetView(const AppCopy& copy, std::function<void()> acceptAction, std::function<void()> dismiss,
                               QWidget* parent = nullptr);

    // Shows the view in a sheet over the parent's window; `dismissed` runs whenever the sheet closes.
    static platform::Sheet* present(QWidget* parent, const AppCopy& copy, std::function<void()> acceptAction,
                                    std::function<void()> dismissed);

    PremiumButton* acceptButton() const { return accept_; }
    PremiumButton* notNowButton() const { return notNow_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    // Each shown text and the copy's field it shows; a row is read as its title, then its detail.
    struct Shown {
        QWidget* widget;
        std::string_view AppCopy::*text;
    };
    struct Row {
        QWidget* row;
        QLabel* title;
        QLabel* detail;
        std::string_view AppCopy::*titleText;
        std::string_view AppCopy::*detailText;
    };
    void applyTexts(const AppCopy& copy);

    std::vector<Shown> shown_;
    std::vector<Row> rows_;
    std::function<void()> acceptAction_;
    std::function<void()> dismiss_;
    PremiumButton* accept_;
    PremiumButton* notNow_;
};

} // namespace korvel
