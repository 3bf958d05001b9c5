/*
 * Lets the person choose the interface language from a combo box and keeps that box in step with
 * the language store. The store holds the selection, and the picker asks it whenever the value is
 * needed. A choice in the menu goes through setSelection to the store; the store's change signal
 * then comes back through syncFromStore, so a change made elsewhere moves the menu by the same
 * path.
 */
#include "app/views/settings/AppLanguageSettingsPicker.h"

#include "app/copy/AppLanguageStore.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SymbolImage.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>

namespace korvel {

AppLanguageSettingsPicker::AppLanguageSettingsPicker(AppLanguageStore& languageStore, const AppCopy& copy,
                                                     QWidget* parent)
    : QWidget(parent), languageStore_(languageStore), copy_(copy), menu_(new QComboBox(this)), label_(new QLabel(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    const QFont font = premiumFont(platform::TextStyle::body);
    auto* globe = new QLabel(this);
    const int size = QFontMetrics(font).height();
    globe->setPixmap(platform::SymbolImage::pixmap("globe", size, PremiumPalette::ink.qColor(), devicePixelRatioF()));
    platform::setAccessibilityHidden(globe);
    row->addWidget(globe);
    label_->setText(platform::qs(copy_.appLanguagePickerLabel));
    label_->setFont(font);
    label_->setBuddy(menu_);
    row->addWidget(label_);
    row->addStretch(1);

    // Row names never change with the interface language, so each row needs its own font for its script.
    for (AppLanguage language : allCases<AppLanguage>()) {
        // The raw value is the row's key: syncFromStore finds the row by it and the activated
        // handler turns it back into a language.
        menu_->addItem(platform::qs(appLanguage::displayName(language)), platform::qs(rawValue(language)));
        menu_->setItemData(
            menu_->count() - 1,
            platform::font(platform::TextStyle::body, platform::fontScriptForLanguageTag(rawValue(language))),
            Qt::FontRole);
    }
    menu_->setFont(font);
    platform::setAccessibility(menu_, "appLanguagePicker", copy_.appLanguagePickerLabel,
                               copy_.appLanguageAccessibilityHint);
    row->addWidget(menu_);
    setObjectName(QStringLiteral("appLanguageSettings"));

    // Comes after the rows are added, since a lookup in an empty menu finds nothing.
    syncFromStore();
    // The activated signal follows a person's choice and not setCurrentIndex, so syncFromStore can
    // move the menu without writing back to the store.
    connect(menu_, &QComboBox::activated, this, [this](int index) {
        const auto language = fromRawValue<AppLanguage>(menu_->itemData(index).toString().toStdString());
        if (language)
            setSelection(*language);
    });
    connect(&languageStore_, &ObservableObject::didChange, this, [this] { syncFromStore(); });
}

AppLanguage AppLanguageSettingsPicker::selection() const
{
    return languageStore_.selection();
}

void AppLanguageSettingsPicker::setSelection(AppLanguage language)
{
    languageStore_.setSelection(language);
}

void AppLanguageSettingsPicker::syncFromStore()
{
    // findData gives -1 when no row carries the value; the menu then stays where it was.
    const int index = menu_->findData(platform::qs(rawValue(languageStore_.selection())));
    if (index >= 0 && index != menu_->currentIndex())
        menu_->setCurrentIndex(index);
}

} // namespace korvel
