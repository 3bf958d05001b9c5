#include "app/vpn/ActiveTunnelLease.h"
