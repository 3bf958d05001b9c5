#pragma once

#include "platform/tunnelhost/KillSwitch.h"

#include <memory>
#include <optional>

namespace korvel::platform {

// Where the VPN service puts the kill-switch table it decides on. Main thread. Each call throws when the
// change did not happen; the table then stays as it was.
class KillSwitchSink {
public:
    virtual ~KillSwitchSink() = default;

    virtual void apply(const KillSwitchRules& rules) = 0;
    virtual void remove() = 0;
    // At start: the table an earlier run left stays only if wanted (replaced by the wanted rules).
    virtual void reconcile(const std::optional<KillSwitchRules>& wanted) = 0;
};

// The machine's nftables table.
class NftKillSwitchSink : public KillSwitchSink {
public:
    explicit NftKillSwitchSink(KillSwitch killSwitch = KillSwitch()) : killSwitch_(std::move(killSwitch)) {}

    void apply(const KillSwitchRules& rules) override { killSwitch_.apply(rules); }
    void remove() override { killSwitch_.remove(); }
    void reconcile(const std::optional<KillSwitchRules>& wanted) override { killSwitch_.reconcile(wanted); }

private:
    KillSwitch killSwitch_;
};

} // namespace korvel::platform
