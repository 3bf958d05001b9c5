// korvel-installed-probe: starts and stops a tunnel through an installed tunnel host, as the application would,
// with a configuration signed here by a key the build was told to trust. For scripts/check-installed only.
//
//   korvel-installed-probe start --signing-seed <base64> --key-id <id> --client-key <file> --peer-key <base64>
//                                --endpoint <IPv4> --port <n> --core-manifest <file>
//       saves a profile that wants the kill switch, starts its tunnel and waits until it is connected; prints
//       the profile's identifier
//   korvel-installed-probe stop --profile <identifier>
//       stops that tunnel, waits until it is down and removes the profile
//
// --socket <path> names another control socket. Exit status 0 on success, 1 with the reason on stderr.

#include "extension/provider/PacketTunnelProvider.h"
#include "platform/concurrency/Clocks.h"
#include "platform/crypto/Crypto.h"
#include "platform/json/Json.h"
#include "platform/text/Text.h"
#include "platform/vpn/RemoteVPNService.h"
#include "shared/models/SharedIdentifiers.h"
#include "shared/models/VPNConnectionPreferences.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentity.h"
#include "tests/testsupport/LeaseJournalFixtures.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

using namespace korvel;
using fixtures::pointAtPeer;
using fixtures::replaceStrings;
using fixtures::TunnelFixtureValues;

namespace {

constexpr const char* tunnelProvider = "com.korvel.vpn.macos.tunnel";

// Ends the command: main catches it as a std::exception, prints its text to stderr and exits with
// 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        throw Failure("cannot read " + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Strips the end only, so the line break that closes a key file does not reach the base64 decoder:
// "abc= \n" becomes "abc=". Leading spaces, tabs and carriage returns stay.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The message names the argument and not its value, so no key material gets into stderr.
Bytes decodeKey(const std::string& base64, const char* what)
{
    const auto bytes = text::base64Decode(base64);
    if (!bytes || bytes->size() != 32)
        throw Failure(std::string(what) + " is not 32 bytes of base64");
    return *bytes;
}

// Runs the event loop until the task ends; its value, or what it threw.
template <class T> T await(Task<T> task, int limitMs = 20000)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    // The closure is a named local because the coroutine reaches its captures through it; a
    // temporary would be gone at the first resume after a suspension.
    auto runner = [&]() -> Task<void> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        // Set on both paths, so a task that threw ends the wait at once instead of using up the
        // limit.
        done = true;
    };
    auto running = runner();
    QElapsedTimer timer;
    timer.start();
    // The limit is checked between rounds of event handling, so a wait can overrun it by about one
    // round.
    while (!done && timer.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    if (!done)
        throw Failure("the tunnel host did not answer");
    if (error)
        std::rethrow_exception(error);
    // Done without an error means the emplace above ran, so the optional holds a value here.
    return std::move(*value);
}

bool waitForStatus(const platform::RemoteVPNService& service, const std::string& profile, platform::VPNStatus wanted,
                   int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limitMs) {
        // A matching status counts only while the service reports a connection; otherwise a
        // disconnected status with no host behind it would pass for a tunnel that is down.
        if (service.isConnected() && service.statusOf(profile) == wanted)
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return false;
}

// Until the tunnel is connected, or down again after the host answered the start (the mirror shows connecting
// until then).
platform::VPNStatus waitForStart(const platform::RemoteVPNService& service, const std::string& profile, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    auto status = service.statusOf(profile);
    while (timer.elapsed() < limitMs) {
        status = service.statusOf(profile);
        // Connected is success and disconnected a start that failed; both end the wait early. On
        // timeout the caller gets the last status seen, so it has to compare the result with
        // connected.
        if (service.isConnected() &&
            (status == platform::VPNStatus::connected || status == platform::VPNStatus::disconnected))
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return status;
}

// Loads the profiles before it hands out the service, so the callers can go on to a saved profile
// by its identifier. Without --socket the default path of the options stays. A host that stays
// silent for 20 seconds becomes a Failure through await().
std::shared_ptr<platform::RemoteVPNService> connectToHost(const std::map<std::string, std::string>& arguments)
{
    platform::RemoteVPNService::Options options;
    if (const auto socket = arguments.find("socket"); socket != arguments.end())
        options.socketPath = socket->second;
    auto service = platform::RemoteVPNService::create(SharedIdentifiers::applicationBundleIdentifier, options);
    await(service->loadProfiles());
    return service;
}

// The result refers into the map, so the map has to outlive it; the one in main lasts for the
// whole command.
const std::string& argument(const std::map<std::string, std::string>& arguments, const std::string& name)
{
    const auto found = arguments.find(name);
    if (found == arguments.end())
        throw Failure("--" + name + " is missing");
    return found->second;
}

// A task with a value, so await() can hold it.
Task<bool> removeProfile(std::shared_ptr<platform::RemoteVPNService> service, std::string identifier)
{
    // The service came in by value, so the coroutine shares its ownership for as long as this call
    // is pending.
    co_await service->removeProfile(std::move(identifier));
    co_return true;
}

// Reads and decodes its arguments before it contacts the host, so a missing option or a bad key
// fails with nothing saved. After the save, a start that does not reach connected has to undo it.
int start(const std::map<std::string, std::string>& arguments)
{
    const crypto::Ed25519PrivateKey signingKey(decodeKey(argument(arguments, "signing-seed"), "--signing-seed"));
    const Bytes clientKey = decodeKey(trimmed(readFile(argument(arguments, "client-key"))), "the client key");
    const std::string peerKey = argument(arguments, "peer-key");
    // Decoded for the check alone; the configuration carries the base64 text as it was given.
    decodeKey(peerKey, "--peer-key");
    const std::string endpoint = argument(arguments, "endpoint");
    // Text that does not start with a number throws std::invalid_argument, which main reports like
    // a Failure.
    const std::int64_t port = std::stoll(argument(arguments, "port"));
    const JsonValue core = parseJson(readFile(argument(arguments, "core-manifest")));

    const auto identity = ReviewSafeWireGuardIdentity::fromPrivateKey(clientKey);
    fixtures::SignedTunnelConfigurationBuilder builder(fixtures::TunnelFixtureLane::wireGuard);
    builder.editJson([&](JsonValue& json) {
        // The fixture's client identity and server address give way to those of this run. The hash
        // is taken over the decoded bytes of the public key, not over its base64 text.
        replaceStrings(json, {{TunnelFixtureValues::clientIdentitySha256(),
                               crypto::sha256Hex(*text::base64Decode(identity.publicKeyBase64))},
                              {std::string(TunnelFixtureValues::serverAddress), endpoint}});
        json["reviewSafeBaseline"]["peer"]["publicKey"] = peerKey;
        pointAtPeer(json, endpoint, port, core);
    });
    builder.signedWith(signingKey, argument(arguments, "key-id"));
    const auto configuration = builder.build();

    auto preferences = VPNConnectionPreferences::secureDefault();
    preferences.restrictedNetworkBoost = false;
    platform::VPNProfile profile;
    // The profile carries the public key; the private key goes into the start options further
    // down. The preferences are JSON wrapped in base64, so they fit into a JSON string.
    profile.protocolConfiguration = platform::TunnelProviderProtocol(
        tunnelProvider, JsonValue{{"tunnelConfig", builder.base64()},
                                  {"reviewSafeClientPublicKey", identity.publicKeyBase64},
                                  {"connectionPreferences", text::base64Encode(writeJsonBytes(preferences.encode()))}});
    profile.protocolConfiguration->serverAddress = endpoint;
    // The kill switch of the usage text, and the reason why the failure path below has to remove
    // the profile.
    profile.protocolConfiguration->includeAllNetworks = true;
    profile.localizedDescription = "korvelVPN";
    profile.isEnabled = true;

    auto service = connectToHost(arguments);
    const std::string identifier = await(service->saveProfile(profile));
    await(service->loadProfiles());

    auto record = fixtures::activeLeaseRecord(configuration, identity.publicKeyBase64);
    // The fixture brings a time of its own; the lease record should carry the time of this run.
    record.updatedAt = Clocks::shared().wallNow();
    const DirectTunnelMaterial material{record, clientKey};
    service->startTunnel(identifier, platform::ProviderOptions{{PacketTunnelProvider::directMaterialOptionKey,
                                                                writeJsonBytes(material.encode())}});
    const auto status = waitForStart(*service, identifier, 30000);
    if (status != platform::VPNStatus::connected) {
        // Nothing stays behind: a saved profile that wants the kill switch would keep the table.
        service->stopTunnel(identifier, platform::ProviderStopReason::userInitiated);
        // The result is not looked at: removal is tried even if the tunnel was not seen down
        // within 20 seconds. If the removal throws, its error is reported in place of the one
        // below.
        waitForStatus(*service, identifier, platform::VPNStatus::disconnected, 20000);
        await(removeProfile(service, identifier));
        // The status was read before the stop, so the number shows where the start ended and not
        // the state after the cleanup.
        throw Failure("the tunnel did not connect (status " + std::to_string(static_cast<int>(status)) + ")");
    }
    // The identifier is all that goes to stdout, so a script can capture it and pass it to stop
    // --profile.
    std::cout << identifier << std::endl;
    return 0;
}

// Runs as a new process that knows the tunnel by its identifier alone. The profile is removed only
// once the tunnel is down; after a timeout it stays, and the command can be given again.
int stop(const std::map<std::string, std::string>& arguments)
{
    const std::string identifier = argument(arguments, "profile");
    auto service = connectToHost(arguments);
    service->stopTunnel(identifier, platform::ProviderStopReason::userInitiated);
    if (!waitForStatus(*service, identifier, platform::VPNStatus::disconnected, 20000))
        throw Failure("the tunnel of " + identifier + " did not stop");
    await(removeProfile(service, identifier));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to exist before the first await(), which drives its event loop.
    QCoreApplication application(argc, argv);
    // The program and the command make two, and pairs of name and value keep the count even: stop
    // --profile x gives 4, while a name without its value gives 3. Usage errors exit with 2, apart
    // from the 1 of a command that failed.
    if (argc < 2 || argc % 2 != 0) {
        std::cerr << "usage: korvel-installed-probe start|stop --name value...\n";
        return 2;
    }
    const std::string command = argv[1];
    std::map<std::string, std::string> arguments;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name.rfind("--", 0) != 0) {
            std::cerr << "korvel-installed-probe: unexpected " << name << "\n";
            return 2;
        }
        // "--port" is stored as "port", the form argument() looks up. A name given twice keeps its
        // last value.
        arguments[name.substr(2)] = argv[i + 1];
    }
    try {
        if (command == "start")
            return start(arguments);
        if (command == "stop")
            return stop(arguments);
        std::cerr << "korvel-installed-probe: unknown command " << command << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "korvel-installed-probe: " << error.what() << "\n";
        return 1;
    }
}
