/*
 * Sets up a real LiveAPIClient over a fake transport, manual clocks and a bundle in a temporary
 * folder. A test scripts answers on transport_, runs a call through apiError or runUntilDone, and
 * then reads the recorded requests through request and sentURL. The client is handed its transport
 * and bundle when it is built, so a test that replaces either has to call makeClient again.
 */
#pragma once

#include "shared/api/LiveAPIClient.h"

#include "platform/text/Text.h"

#include "tests/testsupport/FakeTransport.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace korvel::test {

// Text that does not parse marks the test as failed but does not stop it; the caller goes on with
// an empty URL.
inline platform::URL makeURL(const std::string& text)
{
    auto parsed = platform::URL::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(platform::URL());
}

// A bundle directory in a fresh temporary folder with the given Info.json.
class TemporaryBundle {
public:
    explicit TemporaryBundle(const JsonValue& info = JsonValue::object())
    {
        // The folders must exist before writeInfo runs, because an ofstream creates no directories
        // and would fail silently.
        std::filesystem::create_directories(path() / "Contents" / "Resources");
        writeInfo(info);
    }
    void writeInfo(const JsonValue& info)
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the bundle is created from the folder.
        std::ofstream(path() / "Contents" / "Info.json") << info.dump();
        bundle_ = std::make_shared<platform::Bundle>(path());
    }
    void writeResource(const std::string& fileName, const std::string& contents)
    {
        std::ofstream(path() / "Contents" / "Resources" / fileName, std::ios::binary) << contents;
    }
    std::filesystem::path path() const { return root_.path() / "Test.app"; }
    const std::shared_ptr<platform::Bundle>& bundle() const { return bundle_; }

private:
    // Declared before bundle_, so the folder object is ready when the constructor body uses path()
    // and is destroyed after this object's hold on the bundle is released.
    testing::TemporaryDirectory root_{"korvel-api-bundle"};
    std::shared_ptr<platform::Bundle> bundle_;
};

// A live client over three endpoints and a scripted transport, with virtual time.
class APIClientTest : public ::testing::Test {
protected:
    APIClientTest()
        : clocks_(std::make_shared<ManualClocks>()), transport_(std::make_shared<FakeTransport>()),
          bundle_(JsonValue::object())
    {
        clocks_->setWallNow(Date::fromUnixSeconds(1'800'000'000));
        makeClient(threeEndpoints());
    }

    static APIEndpointPool threeEndpoints()
    {
        return APIEndpointPool::validatedHTTPSEndpoints(
            {makeURL("https://a.example.com"), makeURL("https://b.example.net"), makeURL("https://c.example.org")});
    }

    void makeClient(APIEndpointPool pool)
    {
        client_ = std::make_shared<LiveAPIClient>(std::move(pool), transport_,
                                                  LiveAPIClient::Environment{clocks_, bundle_.bundle()});
    }

    // at() throws when fewer requests were sent than the index needs, so a missing request shows
    // up as a test failure.
    const platform::HTTPRequest& request(std::size_t index = 0) const { return transport_->requests().at(index); }
    std::string sentURL(std::size_t index = 0) const { return request(index).url.absoluteString(); }

    // Runs the call and returns the API error it throws; fails the test when it throws none or another type.
    template <class T> KorvelAPIError apiError(Task<T>&& task)
    {
        try {
            runUntilDone(std::move(task));
        } catch (const KorvelAPIError& e) {
            return e;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected error: " << e.what();
            throw;
        }
        ADD_FAILURE() << "no error";
        // Reached only after a failure has been recorded; the value just gives the caller
        // something to inspect.
        return KorvelAPIError::invalidURL();
    }

    std::shared_ptr<ManualClocks> clocks_;
    std::shared_ptr<FakeTransport> transport_;
    TemporaryBundle bundle_;
    std::shared_ptr<LiveAPIClient> client_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

} // namespace korvel::test
