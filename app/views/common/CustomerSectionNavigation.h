#pragma once

#include "app/copy/AppCopy.h"
#include "shared/models/RawValueEnum.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <string>

class QVBoxLayout;

class QLabel;

namespace korvel {

// The sections of the settings index, in the order of its rows.
enum class SettingsDetailDestination { account, referrals, protection, language, privacy, app };

template <> struct RawValues<SettingsDetailDestination> {
    static constexpr std::string_view typeName = "SettingsDetailDestination";
    static constexpr std::pair<SettingsDetailDestination, std::string_view> cases[] = {
        {SettingsDetailDestination::account, "account"},       {SettingsDetailDestination::referrals, "referrals"},
        {SettingsDetailDestination::protection, "protection"}, {SettingsDetailDestination::language, "language"},
        {SettingsDetailDestination::privacy, "privacy"},       {SettingsDetailDestination::app, "app"},
    };
};

// The pages of the support centre, in the order of its rows.
enum class SupportDetailDestination { tickets, purchases, diagnostics, serviceStatus };

template <> struct RawValues<SupportDetailDestination> {
    static constexpr std::string_view typeName = "SupportDetailDestination";
    static constexpr std::pair<SupportDetailDestination, std::string_view> cases[] = {
        {SupportDetailDestination::tickets, "tickets"},
        {SupportDetailDestination::purchases, "purchases"},
        {SupportDetailDestination::diagnostics, "diagnostics"},
        {SupportDetailDestination::serviceStatus, "serviceStatus"},
    };
};

// The settings index's own short texts in the interface language in force, built anew on every call.
struct SettingsNavigationCopy {
    std::string account;
    std::string protection;
    std::string accountDetail;
    std::string protectionDetail;
    std::string privacyDetail;
    std::string appDetail;

    static SettingsNavigationCopy current();
};

namespace settingsDestination {
std::string title(SettingsDetailDestination destination, const AppCopy& copy);
std::string subtitle(SettingsDetailDestination destination);
} // namespace settingsDestination

// A screen's title block: a large semibold title over a wrapping subtitle.
class CustomerSectionHeader : public QWidget {
    Q_OBJECT
public:
    CustomerSectionHeader(const std::string& title, const std::string& subtitle, QWidget* parent = nullptr);

    void setTexts(const std::string& title, const std::string& subtitle);

private:
    QLabel* title_;
    QLabel* subtitle_;
};

// One row that opens a destination: symbol, title over detail, chevron. One accessible button.
class CustomerSectionRow : public QAbstractButton {
    Q_OBJECT
public:
    CustomerSectionRow(std::string title, std::string detail, std::string systemImage, const std::string& identifier,
                       std::function<void()> action, QWidget* parent = nullptr);

    void setTexts(std::string title, std::string detail);
    const std::string& title() const { return title_; }
    const std::string& detail() const { return detail_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Lines {
        QRectF title;
        QRectF detail;
        double height;
    };
    Lines lines(int width) const;

    std::string title_;
    std::string detail_;
    std::string systemImage_;
};

// The white card with 16-point continuous corners that holds a list of rows.
class CustomerRowsCard : public QWidget {
    Q_OBJECT
public:
    explicit CustomerRowsCard(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The thin rule between two rows, starting `leadingInset` points in; decorative.
class CustomerRowDivider : public QWidget {
    Q_OBJECT
public:
    CustomerRowDivider(int leadingInset, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int inset_;
};

// A pushed page: its title in the header with a back control, a scrolling column at most 800 points wide. Escape and
// Alt+Left in its window ask for back as the control does, while the page is shown.
class CustomerDetailPage : public QWidget {
    Q_OBJECT
public:
    CustomerDetailPage(const std::string& title, QWidget* parent = nullptr);

    void addContent(QWidget* widget);
    const std::string& title() const { return title_; }
    // Another title for the page as it stands (a change of language); the back control's name follows too.
    void setTitle(const std::string& title);
    QAbstractButton* backButton() const { return back_; }

signals:
    void backRequested();

private:
    std::string title_;
    QLabel* heading_ = nullptr;
    QAbstractButton* back_ = nullptr;
    QVBoxLayout* column_ = nullptr;
};

} // namespace korvel
