#pragma once

namespace korvel {

// The one notice the private-IP panel shows after a refresh or a region change.
enum class PrivateIPOperationNotice { refreshFailed, locationUnavailable };

} // namespace korvel
