#pragma once

#include "app/store/KorvelVPNStore.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/http/HTTP.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/api/LiveAPIClient.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/credentials/PreferenceList.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel::test {

// The (property, value-as-text) changes a store published, in order.
class PublishedLog {
public:
    explicit PublishedLog(KorvelVPNStore& store)
        : connection_(QObject::connect(&store, &ObservableObject::didChange, &store,
                                       [this](const QString& name) { names_.push_back(name.toStdString()); }))
    {
    }
    ~PublishedLog() { QObject::disconnect(connection_); }
    PublishedLog(const PublishedLog&) = delete;
    PublishedLog& operator=(const PublishedLog&) = delete;
    const std::vector<std::string>& names() const { return names_; }
    // The names in order, only those of the given properties.
    std::vector<std::string> only(const std::vector<std::string>& wanted) const
    {
        std::vector<std::string> out;
        for (const auto& name : names_) {
            if (std::find(wanted.begin(), wanted.end(), name) != wanted.end())
                out.push_back(name);
        }
        return out;
    }
    void clear() { names_.clear(); }

private:
    QMetaObject::Connection connection_;
    std::vector<std::string> names_;
};

// A store over an in-memory keychain and preferences, talking to the loopback service over HTTPS. The
// interface language is English; the application's version is 1.2.0. makeStore() again is a relaunch: a new
// store over the same keychain and preferences.
class StoreTest : public ::testing::Test {
protected:
    StoreTest()
        : keychain(std::make_shared<platform::MemoryKeychain>()),
          legacyKeychain(std::make_shared<platform::MemoryKeychain>()),
          defaults(std::make_shared<platform::MemoryDefaults>()),
          standardDefaults(std::make_shared<platform::MemoryDefaults>()), accounts(service)
    {
        platform::KeychainStores::setDataProtection(keychain);
        platform::KeychainStores::setLegacy(legacyKeychain);
        auto bundlePath = folder_.path() / "korvelVPN.app";
        std::filesystem::create_directories(bundlePath / "Contents");
        std::ofstream(bundlePath / "Contents" / "Info.json")
            << R"({"CFBundleIdentifier":"com.korvel.vpn.macos","CFBundleShortVersionString":"1.2.0"})";
        platform::Bundle::setMain(std::make_shared<platform::Bundle>(bundlePath));
        standardDefaults->set("com.korvel.vpn.appLanguage.v1", std::string("en"));
        platform::UserDefaults::setStandard(standardDefaults);
        auto transport = std::make_shared<platform::QtHTTPTransport>(service.transportOptions());
        api = std::make_shared<LiveAPIClient>(service.baseURL(), transport);
        credentialStore = std::make_shared<KorvelCredentialStore>(
            KorvelCredentialStore::defaultService, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
        store = makeStore();
    }

    ~StoreTest() override
    {
        auto& coordinator = CommercialOperationCoordinator::shared();
        if (coordinator.activeLease())
            coordinator.finish(*coordinator.activeLease());
    }

    // Before any fixture's fake routes go, their owners being members of subclasses.
    // The client's connections close first, so stopping does not wait out their keep-alive.
    void TearDown() override
    {
        store.reset();
        credentialStore.reset();
        api.reset();
        service.stop();
    }

    std::unique_ptr<KorvelVPNStore> makeStore(std::shared_ptr<DedicatedIPCredentialLifecycle> lifecycle = nullptr)
    {
        return std::make_unique<KorvelVPNStore>(api, defaults, credentialStore, std::move(lifecycle));
    }

    void bootstrap(KorvelVPNStore& target) { runUntilDone(target.bootstrap()); }
    void bootstrap() { bootstrap(*store); }

    // The bundle as stored in the keychain.
    std::optional<PersistedCredentialBundle> storedBundle() const
    {
        auto text = credentialStore->string(PersistedCredentialBundle::storageKey);
        if (!text)
            return std::nullopt;
        return decodeCredentialBundle(*text);
    }

    static std::string englishText(std::string_view text) { return std::string(text); }

    // Starts the task, waits until its held request reached the service, runs `meanwhile`, releases it and
    // finishes the task.
    template <class T>
    T whileHeld(const std::string& method, const std::string& path, Task<T> task,
                const std::function<void()>& meanwhile)
    {
        if (!runEventLoopUntil([&] { return !service.requests(method, path).empty(); })) {
            throw std::runtime_error("no request arrived");
        }
        meanwhile();
        service.releaseHeld();
        return runUntilDone(task);
    }

    // The credentials' next generation with `edit` made to them, committed and applied as a sign-in or a
    // registration elsewhere leaves them.
    static void commitCredentials(KorvelVPNStore& target, const std::function<void(PersistedCredentialSnapshot&)>& edit)
    {
        auto& credentials = testAccess(target).credentials();
        auto snapshot = credentials.snapshot();
        edit(snapshot);
        auto bundle = credentials.next(snapshot);
        ASSERT_TRUE(runUntilDone(credentials.commit(bundle, credentials.generation())));
        credentials.apply(bundle);
    }
    // A new credential generation for the same account, as a commit by another flow would make.
    void bumpCredentials()
    {
        commitCredentials(*store, [](PersistedCredentialSnapshot&) {});
    }

    testing::TemporaryDirectory folder_{"korvel-store"};
    std::shared_ptr<platform::MemoryKeychain> keychain;
    std::shared_ptr<platform::MemoryKeychain> legacyKeychain;
    std::shared_ptr<platform::MemoryDefaults> defaults;
    std::shared_ptr<platform::MemoryDefaults> standardDefaults;
    FakeService service;
    FakeAccountService accounts;
    std::shared_ptr<APIClient> api;
    std::shared_ptr<const KorvelCredentialStore> credentialStore;
    std::unique_ptr<KorvelVPNStore> store;
};

} // namespace korvel::test
