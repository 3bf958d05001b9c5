#pragma once

#include "platform/ui/Color.h"

#include <QWidget>

#include <optional>
#include <string>

class QLabel;

namespace korvel {

// The header of a page or sheet: a symbol, a title that wraps and is never cut, and an optional subtitle.
// Assistive technologies see one header element reading the title and then the subtitle.
class PremiumEditorialHero : public QWidget {
    Q_OBJECT
public:
    PremiumEditorialHero(std::string title, std::optional<std::string> subtitle, std::string systemImage,
                         platform::Color tint, QWidget* parent = nullptr);

    const std::string& title() const { return title_; }
    const std::optional<std::string>& subtitle() const { return subtitle_; }
    const std::string& systemImage() const { return systemImage_; }
    platform::Color tint() const { return tint_; }
    // A new language: the title and what assistive technologies read.
    void setTitle(std::string title);

    QLabel* symbolLabel() const { return symbol_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* subtitleLabel() const { return subtitleLabel_; }

private:
    std::string title_;
    std::optional<std::string> subtitle_;
    std::string systemImage_;
    platform::Color tint_;
    QLabel* symbol_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QLabel* subtitleLabel_ = nullptr;
};

} // namespace korvel
