/*
 * Ties each kind of pending credential operation to its fixed text through a RawValues
 * specialization, which rawValue() reads.
 */
#pragma once

#include "shared/models/RawValueEnum.h"

#include <string_view>
#include <utility>

namespace korvel {

// What a pending dedicated-IP credential operation does.
enum class DedicatedIPCredentialOperationPurpose { claim, authorize, rotate, revoke };
template <> struct RawValues<DedicatedIPCredentialOperationPurpose> {
    static constexpr std::string_view typeName = "DedicatedIPCredentialOperationPurpose";
    // DedicatedIPCredentialPair::runtimeRevocationOperationId hashes these texts, so changing one
    // changes the operation ids derived for it.
    static constexpr std::pair<DedicatedIPCredentialOperationPurpose, std::string_view> cases[] = {
        {DedicatedIPCredentialOperationPurpose::claim, "claim"},
        {DedicatedIPCredentialOperationPurpose::authorize, "authorize"},
        {DedicatedIPCredentialOperationPurpose::rotate, "rotate"},
        {DedicatedIPCredentialOperationPurpose::revoke, "revoke"},
    };
};

} // namespace korvel
