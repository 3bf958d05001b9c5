#include "app/vpn/TunnelConnectionContext.h"
