/*
 * Finds a status name's position by linear search, with the table's length as the not-found value:
 * "connected" gives 3.
 */
#include "shared/tunnel/TunnelStatusIndex.h"

#include <iterator>

namespace korvel {

int tunnelStatusIndex(std::string_view name)
{
    for (int i = 0; i < static_cast<int>(std::size(tunnelStatusNames)); ++i) {
        if (tunnelStatusNames[i] == name)
            return i;
    }
    return static_cast<int>(std::size(tunnelStatusNames));
}

} // namespace korvel
