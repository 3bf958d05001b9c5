#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/bundle/Bundle.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/Workspace.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvel {

// Standard defaults in memory, the build's bundle as the main bundle, a recording link handler and the desktop's
// reduce-motion setting out of the way.
class AppViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        defaults = std::make_shared<platform::MemoryDefaults>();
        platform::UserDefaults::setStandard(defaults);
        platform::Bundle::setMain(
            std::make_shared<platform::Bundle>(std::filesystem::path(KORVEL_TEST_BUNDLE_DIR).parent_path()));
        platform::Workspace::setHandler([this](const QUrl& url) {
            openedLinks.push_back(url.toString().toStdString());
            return true;
        });
        platform::ReduceMotion::shared().setOverride(false);
    }
    void TearDown() override
    {
        platform::Workspace::setHandler({});
        platform::ReduceMotion::shared().setOverride(std::nullopt);
        platform::UserDefaults::setStandard(std::make_shared<platform::MemoryDefaults>());
    }

    void useLanguage(AppLanguage language)
    {
        defaults->set(preferences::appLanguage.key, std::string(rawValue(language)));
    }

    std::shared_ptr<platform::MemoryDefaults> defaults;
    std::vector<std::string> openedLinks;
};

} // namespace korvel
