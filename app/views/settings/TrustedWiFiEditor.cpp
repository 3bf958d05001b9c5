/*
 * Decides and draws the form for trusted Wi-Fi names. The presentation struct works out from the
 * draft and the names whether Add is on and which rows appear; update() applies it to the widgets,
 * also for the constructor's first fill. Typing, adding and removing go out through callbacks, and
 * the rows change when the owner calls update() with a new list. names_ holds the list last shown,
 * against which both the keystroke check and the row rebuild compare.
 */
#include "app/views/settings/TrustedWiFiEditor.h"

#include "app/vpn/TrustedWiFiNames.h"

#include "app/copy/AppCopy.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/SupportInputStyle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SymbolImage.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QString>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace korvel {

// The draft is normalized first, so emptiness and duplicates are judged on the cleaned name, not
// on what was typed. The limit comes last: with 11 names saved a new one gives 11 < 12 and passes,
// with 12 saved it is refused.
bool TrustedWiFiEditorPresentation::canAddName(const std::string& draft, const std::vector<std::string>& names)
{
    const std::string name = normalizedTrustedWiFiName(draft);
    if (name.empty())
        return false;
    for (const auto& saved : names)
        if (isSameTrustedWiFiName(saved, name))
            return false;
    return names.size() < trustedWiFiNamesMaximumCount;
}

TrustedWiFiEditorPresentation TrustedWiFiEditorPresentation::make(const AppCopy& copy, const std::string& draft,
                                                                  const std::vector<std::string>& names)
{
    TrustedWiFiEditorPresentation p;
    p.canAdd = canAddName(draft, names);
    p.showsEmptyState = names.empty();
    // Rows keep the order of the names. The label joins the remove text and the name, so a screen
    // reader can tell the otherwise identical buttons apart.
    for (const auto& name : names)
        p.rows.push_back({name, std::string(copy.removeTrustedWiFi) + " " + name});
    return p;
}

namespace {

// A symbol and a text side by side, in one colour.
QWidget* symbolLabel(const std::string& symbol, const std::string& text, const platform::Color& color, QWidget* parent)
{
    auto* label = new QWidget(parent);
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const QFont font = premiumFont(platform::TextStyle::body);
    auto* icon = new QLabel(label);
    // The symbol follows the text's line height: a font 20 pixels high gets an 18-pixel icon.
    const int size = QFontMetrics(font).height() - 2;
    icon->setPixmap(platform::SymbolImage::pixmap(symbol, size, color.qColor(), label->devicePixelRatioF()));
    platform::setAccessibilityHidden(icon);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    auto* title = premiumLabel(text, font, color, label);
    row->addWidget(title, 1);
    // The container carries the text as its accessible name, and the icon is hidden so that it is
    // not announced as well.
    platform::setAccessibleName(label, platform::qs(text));
    return label;
}

} // namespace

// The address of copy is kept and read again in update(), so the AppCopy must outlive the editor.
// The draft's setter is moved into a member, while its getter stays in the parameter for the one
// read at the end of the constructor.
TrustedWiFiEditor::TrustedWiFiEditor(const AppCopy& copy, Binding<std::string> draft, std::vector<std::string> names,
                                     std::function<void()> addAction, std::function<void(std::string)> removeAction,
                                     QWidget* parent)
    : QWidget(parent), copy_(&copy), setDraft_(std::move(draft.set)), removeAction_(std::move(removeAction))
{
    setObjectName(QStringLiteral("trusted-wifi-editor"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* entry = new QHBoxLayout;
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("trusted-wifi-draft"));
    field_->setPlaceholderText(platform::qs(copy.trustedWiFiName));
    platform::setAccessibleName(field_, platform::qs(copy.trustedWiFiName));
    SupportInputFrame* fieldFrame = supportInputStyle(field_, 44);
    fieldFrame->setParent(this);
    entry->addWidget(fieldFrame, 1);
    auto* add = new QPushButton(platform::qs(copy.addTrustedWiFi), this);
    add->setObjectName(QStringLiteral("trusted-wifi-add"));
    // Return in the field adds the name, as the button does; the button itself never takes Return as default.
    add->setAutoDefault(false);
    add_ = add;
    // Return goes through click(), so both ways of adding run the same clicked handler.
    connect(field_, &QLineEdit::returnPressed, add, [add] {
        if (add->isEnabled())
            add->click();
    });
    // Every keystroke decides again; the draft is the screen's, written unchanged.
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& value) {
        if (setDraft_)
            setDraft_(value.toStdString());
        // Decided here against the list last shown, so the button follows the text without waiting
        // for the owner to call update().
        add_->setEnabled(TrustedWiFiEditorPresentation::canAddName(value.toStdString(), names_));
    });
    connect(add, &QPushButton::clicked, this, [addAction = std::move(addAction)] {
        if (addAction)
            addAction();
    });
    entry->addWidget(add);
    layout->addLayout(entry);
    rows_ = new QVBoxLayout;
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(12);
    layout->addLayout(rows_);
    // Runs last because update() uses the field, the button and the row layout. rowsBuilt_ is
    // still false, which forces the first build even for an empty list, where names would equal
    // names_ and the empty-state line would not appear.
    update(draft.get ? draft.get() : std::string(), std::move(names));
}

void TrustedWiFiEditor::update(const std::string& draft, std::vector<std::string> names)
{
    // Built before names is moved into names_ further down; its rows hold their own copies of the
    // strings.
    const auto presentation = TrustedWiFiEditorPresentation::make(*copy_, draft, names);
    // The field is set only when the screen's draft differs (an add clears it), so typing keeps its cursor.
    const QString typed = platform::qs(draft);
    if (field_->text() != typed) {
        // Keeps textChanged from writing the owner's draft straight back to it. The handler's
        // other job, enabling Add, is done from the presentation below.
        const QSignalBlocker quiet(field_);
        field_->setText(typed);
    }
    // A focused button that goes away (Add disabled once its name is saved, a removed row's button) would
    // pass the focus on down the window; it goes back to the field instead. The window's focus widget is
    // what Qt itself checks when it disables one, and it holds while the window is inactive too.
    const bool rowsChange = !rowsBuilt_ || names != names_;
    const QWidget* focused = window()->focusWidget();
    const bool addLosesFocus = focused == add_ && !presentation.canAdd;
    // Searches the buttons of the old rows, so it has to run before removeButtons_ is cleared.
    // When the list is unchanged the rows survive and a focused remove button keeps its focus.
    const bool rowLosesFocus = rowsChange && focused &&
                               std::find(removeButtons_.begin(), removeButtons_.end(), focused) != removeButtons_.end();
    // Comes after both focus checks, because disabling the focused button would already move the
    // focus and the checks would miss it.
    add_->setEnabled(presentation.canAdd);
    if (addLosesFocus || rowLosesFocus)
        field_->setFocus(Qt::OtherFocusReason);
    if (!rowsChange)
        return;
    rowsBuilt_ = true;
    names_ = std::move(names);
    // takeAt() passes the layout item to the caller, hence the delete, but the widget in it still
    // belongs to the editor. It is hidden at once and deleted later, since this may be running
    // inside the click handler of a button in that very row.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    // The old widgets are about to be deleted, so the pointers to them are dropped before the new
    // rows fill them in.
    removeButtons_.clear();
    emptyState_ = nullptr;
    if (presentation.showsEmptyState) {
        emptyState_ = symbolLabel("wifi.exclamationmark", std::string(copy_->noTrustedWiFi), mutedColor, this);
        emptyState_->setObjectName(QStringLiteral("trusted-wifi-empty"));
        rows_->addWidget(emptyState_);
    }
    // Numbers the object names from zero on each rebuild: two names give trusted-wifi-row-0 and
    // trusted-wifi-row-1, with remove buttons numbered alike.
    int index = 0;
    for (const auto& row : presentation.rows) {
        auto* line = new QWidget(this);
        line->setObjectName(QStringLiteral("trusted-wifi-row-%1").arg(index));
        auto* rowLayout = new QHBoxLayout(line);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->addWidget(symbolLabel("wifi", row.name, PremiumPalette::ink, line), 1);
        auto* remove = new QPushButton(line);
        remove->setObjectName(QStringLiteral("trusted-wifi-remove-%1").arg(index));
        remove->setFlat(true);
        remove->setIcon(platform::SymbolImage::icon("trash", 16, PremiumPalette::inkMuted.qColor()));
        remove->setAutoDefault(false);
        remove->setCursor(Qt::PointingHandCursor);
        platform::setAccessibleName(remove, platform::qs(row.removeAccessibilityLabel));
        remove->setToolTip(platform::qs(row.removeAccessibilityLabel));
        // The handler keeps its own copy of the name, as the presentation is gone once update()
        // returns. Removing by name instead of by index also keeps the request right if the
        // owner's list has shifted since.
        connect(remove, &QPushButton::clicked, this, [this, name = row.name] {
            if (removeAction_)
                removeAction_(name);
        });
        rowLayout->addWidget(remove);
        removeButtons_.push_back(remove);
        rows_->addWidget(line);
        ++index;
    }
}

} // namespace korvel
