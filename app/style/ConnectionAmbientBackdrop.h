#pragma once

#include "app/style/PremiumPageBackdrop.h"

namespace korvel {

// The connection screen's background: the page backdrop, nothing more.
class ConnectionAmbientBackdrop : public PremiumPageBackdrop {
    Q_OBJECT
public:
    explicit ConnectionAmbientBackdrop(QWidget* parent = nullptr) : PremiumPageBackdrop(parent) {}
};

} // namespace korvel
