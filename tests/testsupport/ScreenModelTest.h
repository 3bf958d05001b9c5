#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/bundle/Bundle.h"
#include "platform/testing/MemoryDefaults.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <filesystem>
#include <memory>
#include <string>

namespace korvel::testing {

// What a screen's model tests start from: virtual time, standard defaults in memory, the build's bundle as the
// main bundle and English texts. A fixture calls these first in its SetUp and last in its TearDown.
class ScreenModelTest : public ManualClocksTest {
protected:
    void SetUp() override
    {
        defaults = std::make_shared<platform::MemoryDefaults>();
        platform::UserDefaults::setStandard(defaults);
        platform::Bundle::setMain(
            std::make_shared<platform::Bundle>(std::filesystem::path(KORVEL_TEST_BUNDLE_DIR).parent_path()));
        useLanguage(AppLanguage::english);
    }
    void TearDown() override { platform::UserDefaults::setStandard(std::make_shared<platform::MemoryDefaults>()); }

    void useLanguage(AppLanguage language)
    {
        defaults->set(preferences::appLanguage.key, std::string(rawValue(language)));
    }

    std::shared_ptr<platform::MemoryDefaults> defaults;
};

} // namespace korvel::testing
