#pragma once

namespace korvel {

// Which account operation currently owns the tunnel.
enum class AccountLifecycleTunnelOwner { accountDeletion, accountSwitch };

} // namespace korvel
