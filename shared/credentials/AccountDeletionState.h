#pragma once

namespace korvel {

// Where an account deletion stands.
enum class AccountDeletionState { idle, deleting, cleaning, succeeded, completedNeedsAttention, failed };

} // namespace korvel
