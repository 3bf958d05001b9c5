#pragma once

#include <string_view>

namespace korvel::text {

// Locale-aware containment at collation strength primary: case, diacritics and width are ignored, as the
// language of `localeTag` orders its letters ("zh-Hans", "en-US", "ja-JP"). An empty needle is not contained.
bool localizedStandardContains(std::string_view haystack, std::string_view needle, std::string_view localeTag);

} // namespace korvel::text
