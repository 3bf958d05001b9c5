#pragma once

#include <QObject>

#include <optional>

namespace korvel::platform {

// The desktop's "reduce motion" accessibility setting. Read from the GTK setting gtk-enable-animations
// (false means reduced motion); tests and the settings can override it.
class ReduceMotion : public QObject {
    Q_OBJECT
public:
    static ReduceMotion& shared();

    bool isOn() const;
    // An override wins over the desktop setting; nullopt returns to the desktop's value.
    void setOverride(std::optional<bool> on);

signals:
    void changed(bool on);

private:
    ReduceMotion() = default;
    std::optional<bool> override_;
    mutable std::optional<bool> desktop_;
};

} // namespace korvel::platform
