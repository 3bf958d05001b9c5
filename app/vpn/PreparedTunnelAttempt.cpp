#include "app/vpn/PreparedTunnelAttempt.h"
