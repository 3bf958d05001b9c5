/*
 * Turns a set of texts and page factories into navigation rows, and a row click into a stored
 * selection announced by a signal. The rows hold their own copies of the texts, so new contents
 * are pushed into them, while the factories are read from the stored contents when a page is asked
 * for. A listener is expected to read the selection back, build the page and later clear the
 * selection. Rows are found again by object name, so building and lookup must form that name
 * alike.
 */
#include "app/views/support/SupportCenterResponsiveLayout.h"

#include <QTimer>
#include <QVBoxLayout>

namespace korvel {

namespace {

constexpr int dividerInset = 62;

} // namespace

SupportCenterPrimaryPanels::SupportCenterPrimaryPanels(Contents contents, QWidget* parent)
    : CustomerRowsCard(parent), contents_(std::move(contents)), rows_(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("support-primary-panels"));
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Comes last, since the rows take their texts from contents_ and are put into rows_.
    buildRows();
}

void SupportCenterPrimaryPanels::setContents(Contents contents)
{
    // Replaced before the loop, because title() and detail() read it. A page already built is
    // untouched; the new factories serve the next makeContent().
    contents_ = std::move(contents);
    // The rows stay and take the new texts, so a focused row keeps the focus.
    for (const auto destination : allCases<SupportDetailDestination>())
        if (CustomerSectionRow* shown = row(destination))
            shown->setTexts(title(destination), detail(destination));
}

void SupportCenterPrimaryPanels::setSelectedDetail(std::optional<SupportDetailDestination> destination)
{
    // Two quick clicks on one row queue two calls; the second finds its destination already
    // selected and stops here, so the signal goes out once.
    if (selectedDetail_ == destination)
        return;
    // Stored before the signal, as listeners read selectedDetail() while handling it.
    selectedDetail_ = destination;
    emit selectedDetailChanged();
}

std::string_view SupportCenterPrimaryPanels::systemImage(SupportDetailDestination destination)
{
    switch (destination) {
    case SupportDetailDestination::tickets:
        return "message";
    case SupportDetailDestination::purchases:
        return "creditcard";
    case SupportDetailDestination::diagnostics:
        return "stethoscope";
    case SupportDetailDestination::serviceStatus:
        break;
    }
    return "checkmark.shield";
}

std::string SupportCenterPrimaryPanels::title(SupportDetailDestination destination) const
{
    switch (destination) {
    case SupportDetailDestination::tickets:
        return contents_.ticketTitle;
    case SupportDetailDestination::purchases:
        return contents_.purchaseTitle;
    case SupportDetailDestination::diagnostics:
        return contents_.diagnosticsTitle;
    case SupportDetailDestination::serviceStatus:
        break;
    }
    return contents_.serviceTitle;
}

std::string SupportCenterPrimaryPanels::detail(SupportDetailDestination destination) const
{
    switch (destination) {
    case SupportDetailDestination::tickets:
        return contents_.ticketDetail;
    case SupportDetailDestination::purchases:
        return contents_.purchaseDetail;
    case SupportDetailDestination::diagnostics:
        return contents_.diagnosticsDetail;
    case SupportDetailDestination::serviceStatus:
        break;
    }
    return contents_.serviceDetail;
}

QWidget* SupportCenterPrimaryPanels::makeContent(SupportDetailDestination destination) const
{
    const std::function<QWidget*()>* make = &contents_.serviceStatus;
    switch (destination) {
    case SupportDetailDestination::tickets:
        make = &contents_.tickets;
        break;
    case SupportDetailDestination::purchases:
        make = &contents_.purchaseCare;
        break;
    case SupportDetailDestination::diagnostics:
        make = &contents_.diagnostics;
        break;
    case SupportDetailDestination::serviceStatus:
        break;
    }
    // An empty factory gives null, which the caller must check. Otherwise each call makes a new
    // widget, and the caller has to give it an owner.
    return *make ? (*make)() : nullptr;
}

CustomerSectionRow* SupportCenterPrimaryPanels::row(SupportDetailDestination destination) const
{
    const QString name = QStringLiteral("support-section-") +
                         QString::fromUtf8(rawValue(destination).data(), qsizetype(rawValue(destination).size()));
    // The layout also holds the dividers; the cast gives null for them and they are passed over.
    for (int i = 0; i < rows_->count(); ++i)
        if (auto* candidate = qobject_cast<CustomerSectionRow*>(rows_->itemAt(i)->widget()))
            if (candidate->objectName() == name)
                return candidate;
    return nullptr;
}

void SupportCenterPrimaryPanels::buildRows()
{
    const auto destinations = allCases<SupportDetailDestination>();
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        const auto destination = destinations[i];
        // The timer has the card as its context, so a selection still queued when the card is
        // destroyed is dropped.
        rows_->addWidget(new CustomerSectionRow(
            title(destination), detail(destination), std::string(systemImage(destination)),
            "support-section-" + std::string(rawValue(destination)),
            [this, destination] {
                // Leave the row's own click handling before the page is pushed.
                QTimer::singleShot(0, this, [this, destination] { setSelectedDetail(destination); });
            },
            this));
        // Dividers stand only between rows: with four destinations, i = 0, 1 and 2 add one and i =
        // 3 does not.
        if (i + 1 < destinations.size())
            rows_->addWidget(new CustomerRowDivider(dividerInset, this));
    }
}

void SupportCenterPrimaryPanels::showEvent(QShowEvent* event)
{
    CustomerRowsCard::showEvent(event);
    if (didOpenRequestedSurface_)
        return;
    // Only the first show clears the selection, so one made earlier is dropped with a signal;
    // later shows keep whatever is selected.
    didOpenRequestedSurface_ = true;
    setSelectedDetail(std::nullopt);
}

} // namespace korvel
