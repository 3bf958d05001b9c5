#pragma once

#include "app/copy/AppCopy.h"

#include <QWidget>

class QComboBox;
class QLabel;

namespace korvel {

class AppLanguageStore;

// The pop-up menu that chooses the interface language: rows in the order Chinese, English, Japanese, each under
// its own name; a choice sets the store's selection. The label and hints come from the given copy.
class AppLanguageSettingsPicker : public QWidget {
    Q_OBJECT
public:
    AppLanguageSettingsPicker(AppLanguageStore& languageStore, const AppCopy& copy, QWidget* parent = nullptr);

    // The binding: reading gives the store's selection, writing sets it (and nothing else).
    AppLanguage selection() const;
    void setSelection(AppLanguage language);

    QComboBox* menu() const { return menu_; }
    QLabel* label() const { return label_; }

private:
    void syncFromStore();

    AppLanguageStore& languageStore_;
    AppCopy copy_;
    QComboBox* menu_;
    QLabel* label_;
};

} // namespace korvel
