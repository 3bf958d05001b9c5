#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QVBoxLayout;
class QLineEdit;

namespace korvel {

struct AppCopy;

// A two-way binding: the caller's value, read at every use, and its setter.
template <class T> struct Binding {
    std::function<T()> get;
    std::function<void(T)> set;
};

// The settings screen's building blocks (the least the settings content needs of them).

// A white card with an optional title around its content.
class SettingsCard : public QWidget {
    Q_OBJECT
public:
    SettingsCard(const std::optional<std::string>& title, QWidget* parent = nullptr);
    void addContent(QWidget* widget);
    QVBoxLayout* contentLayout() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* content_ = nullptr;
};

// A drawn switch.
class SettingsSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingsSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {40, 24}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A titled switch bound to a Bool.
class SettingsToggleRow : public QWidget {
    Q_OBJECT
public:
    SettingsToggleRow(const std::string& title, Binding<bool> isOn, QWidget* parent = nullptr);
    SettingsSwitch* toggle() const { return switch_; }
    // Shows the value without writing it back.
    void setOn(bool on);

private:
    SettingsSwitch* switch_ = nullptr;
};

// A titled row with a status text and no control.
class SettingsLockedProtectionRow : public QWidget {
    Q_OBJECT
public:
    SettingsLockedProtectionRow(const std::string& title, const std::string& status, QWidget* parent = nullptr);
};

// A titled row with a leading symbol.
class PrivacyPromiseRow : public QWidget {
    Q_OBJECT
public:
    PrivacyPromiseRow(const std::string& title, const std::string& systemImage, QWidget* parent = nullptr);
};

} // namespace korvel
