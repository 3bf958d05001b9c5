#include "app/vpn/FailedTunnelCleanupFence.h"
