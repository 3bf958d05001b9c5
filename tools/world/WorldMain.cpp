// korvel-world: the application in the local world.
//
//   korvel-world --app <korvelVPN.app> [--folder <parent>] [-- <application arguments>]
//   korvel-world --serve <folder> --core-manifest <file> --signing-seed <file> --key-id <id>
//
// Re-runs itself in a user, network and mount namespace of its own, brings up the world there (see LocalWorld),
// starts the application from the world's copy of its bundle on the user's display, with preferences, keychain
// and temporary files in a folder of its own, and ends the world when the application ends. The machine's
// routes, resolver, firewall and services are never touched: everything lives in the namespaces.
//
// --serve brings up the service and the exits, without a host or an application, in the namespaces it is started
// in (the caller's to make: its network namespace becomes the device's, with the service on its loopback at
// 127.0.0.1:443), for a host and an application installed there (scripts/check-installed). Configurations name
// the installed core of the manifest and are signed with the key whose 32-byte seed the file holds in base64;
// the certificate authority the service's and the probes' certificates come from is written to <folder>/ca.pem.
// Each request the service answers is told on standard error. Ends on SIGTERM or SIGINT.

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/api/APIBuildSettings.h"
#include "shared/tunnel/TunnelCoreProfile.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tools/world/LocalWorld.h"
#include "tools/world/WorldMounts.h"

#include <QCoreApplication>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using namespace korvel;

constexpr const char* insideVariable = "KORVEL_WORLD_INSIDE";
constexpr const char* controlSocket = "/run/korvelvpn/control.sock";

volatile sig_atomic_t applicationPid = 0;

void forward(int signal)
{
    if (applicationPid > 0)
        ::kill(applicationPid, signal);
}

struct Arguments {
    std::filesystem::path app;
    std::filesystem::path parent;
    std::vector<std::string> appArguments;
};

int usage()
{
    std::cerr << "usage: korvel-world --app <korvelVPN.app> [--folder <parent>] [-- <application arguments>]\n"
                 "       korvel-world --serve <folder> --core-manifest <file> --signing-seed <file> --key-id <id>\n";
    return 2;
}

std::string hostOf(std::string url)
{
    if (const auto scheme = url.find("://"); scheme != std::string::npos)
        url = url.substr(scheme + 3);
    return url.substr(0, url.find_first_of(":/"));
}

volatile sig_atomic_t servingEnds = 0;

void endServing(int)
{
    servingEnds = 1;
}

std::string readWhole(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Serving {
    std::filesystem::path folder;
    std::filesystem::path coreManifest;
    std::filesystem::path signingSeed;
    std::string keyId;
};

int serve(const Serving& serving, int argc, char** argv)
{
    QCoreApplication qt(argc, argv);
    std::string seedText = readWhole(serving.signingSeed);
    seedText.erase(std::remove_if(seedText.begin(), seedText.end(), [](char c) { return std::isspace(uint8_t(c)); }),
                   seedText.end());
    const auto seed = text::base64Decode(seedText);
    if (!seed || seed->size() != 32 || serving.keyId.empty()) {
        std::cerr << "korvel-world: the signing seed must be 32 bytes in base64, with a key id\n";
        return 2;
    }
    std::filesystem::create_directories(serving.folder / "world");
    const std::string serviceHost = hostOf(serviceAPIBaseURLText);
    world::LocalWorld::Options options;
    options.folder = serving.folder / "world";
    options.coreManifest = serving.coreManifest;
    options.signingKey = world::TunnelService::SigningKey{crypto::Ed25519PrivateKey(*seed), serving.keyId};
    options.exits = world::standardExits();
    options.accountRoutes = true;
    options.serviceHostNames = {serviceHost};
    options.probeHost = std::string(connectivityProbeHost);
    options.service.port = 443;
    world::LocalWorld localWorld(options);
    if (auto failed = localWorld.start(); !failed.empty()) {
        std::cerr << "korvel-world: the world did not come up: " << failed << "\n";
        return 1;
    }
    {
        std::ofstream ca(serving.folder / "ca.pem.tmp");
        ca << localWorld.certificates().caCertificatePem;
    }
    std::filesystem::rename(serving.folder / "ca.pem.tmp", serving.folder / "ca.pem");
    std::cerr << "korvel-world: serving https://" << serviceHost << " on 127.0.0.1:443; exits";
    for (const auto& exit : world::standardExits())
        std::cerr << " " << exit.region << " (" << exit.endpointAddress << ")";
    std::cerr << std::endl;
    std::size_t told = 0;
    while (!servingEnds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        ::usleep(100 * 1000);
        const auto requests = localWorld.service().requests();
        for (; told < requests.size(); ++told)
            std::cerr << "korvel-world: " << requests[told].method << " " << requests[told].path << std::endl;
    }
    std::cerr << "korvel-world: ending the world\n";
    return 0;
}

// Runs this program again in namespaces of its own; returns only when that fails.
int reenterInNamespaces(char** argv)
{
    ::setenv(insideVariable, "1", 1);
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        std::cerr << "korvel-world: cannot find itself\n";
        return 1;
    }
    std::vector<std::string> command{"unshare", "--user", "--map-root-user", "--net", "--mount", "--propagation",
                                     "private", "--",     self.string()};
    for (char** arg = argv + 1; *arg; ++arg)
        command.emplace_back(*arg);
    std::vector<char*> args;
    for (auto& arg : command)
        args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    std::cerr << "korvel-world: cannot run unshare: " << std::strerror(errno) << "\n";
    return 1;
}

// The application's environment: the display, the session bus and the language pass through; preferences,
// keychain, caches and the single-instance lock live in the world's folder.
std::vector<std::string> applicationEnvironment(const std::filesystem::path& home)
{
    std::vector<std::string> variables{
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "TMPDIR=" + (home / "tmp").string(),
        "SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt",
        "SSL_CERT_DIR=/etc/ssl/certs",
    };
    for (const auto& folder : {"config", "data", "cache", "state", "tmp"})
        std::filesystem::create_directories(home / folder);
    const std::vector<std::string> replaced{
        "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",          "XDG_STATE_HOME", "TMPDIR",
        "SSL_CERT_FILE",   "SSL_CERT_DIR",  "DBUS_SYSTEM_BUS_ADDRESS", insideVariable};
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        const auto name = variable.substr(0, variable.find('='));
        if (std::find(replaced.begin(), replaced.end(), name) == replaced.end())
            variables.push_back(variable);
    }
    return variables;
}

int runApplication(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                   std::vector<std::string> environment)
{
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& variable : environment)
        env.push_back(variable.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) {
        std::cerr << "korvel-world: cannot start " << executable << "\n";
        return 1;
    }
    applicationPid = pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    applicationPid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runInside(const Arguments& arguments, int argc, char** argv)
{
    QCoreApplication qt(argc, argv);
    // Absolute: the application takes XDG folders only as absolute paths (a relative one means the user's own).
    std::string folderTemplate = (std::filesystem::absolute(arguments.parent) / "korvel-world-XXXXXX").string();
    if (!::mkdtemp(folderTemplate.data())) {
        std::cerr << "korvel-world: cannot make a folder in " << arguments.parent << "\n";
        return 1;
    }
    const std::filesystem::path folder = folderTemplate;
    // What the world's own processes (the tunnel host among them) keep per user stays in the world too.
    for (const auto& [variable, name] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                         std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_STATE_HOME", "state"}}) {
        const auto path = folder / "world-home" / name;
        std::filesystem::create_directories(path);
        ::setenv(variable, path.c_str(), 1);
    }
    const std::string serviceHost = hostOf(serviceAPIBaseURLText);
    const std::string probeHost(connectivityProbeHost);

    world::LocalWorld::Options options;
    options.folder = folder / "world";
    std::filesystem::create_directories(options.folder);
    options.bundle = std::filesystem::absolute(arguments.app);
    options.exits = world::standardExits();
    options.nameExits = true;
    options.accountRoutes = true;
    options.serviceHostNames = {serviceHost};
    options.probeHost = probeHost;
    options.service.port = 443;
    options.controlSocket = controlSocket;

    int status = 1;
    {
        world::LocalWorld localWorld(options);
        // The service on loopback under its own name; the probe's name at the exits' inner address, which only
        // a tunnel reaches; every other name through the world's name server.
        world::WorldFiles files;
        files.hosts =
            "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + serviceHost + "\n10.66.0.1 " + probeHost + "\n";
        files.resolvConf = "nameserver 192.0.2.53\n";
        files.caCertificatePem = localWorld.certificates().caCertificatePem;
        if (auto failed = world::isolateMounts(folder / "mounts", files); !failed.empty()) {
            std::cerr << "korvel-world: " << failed << "\n";
            std::filesystem::remove_all(folder);
            return 1;
        }
        if (auto failed = localWorld.start(); !failed.empty()) {
            std::cerr << "korvel-world: the world did not come up: " << failed << "\n";
        } else {
            std::cerr << "korvel-world: service https://" << serviceHost << " on 127.0.0.1:443; exits";
            for (const auto& exit : world::standardExits())
                std::cerr << " " << exit.region << " (" << exit.hostName << ")";
            std::cerr << "; files in " << folder << "\n";
            const auto home = folder / "app";
            status = runApplication(localWorld.installedBundle() / "Contents" / "MacOS" / "korvelvpn",
                                    arguments.appArguments, applicationEnvironment(home));
            std::cerr << "korvel-world: the application ended (" << status << "); ending the world\n";
        }
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
        Serving serving;
        serving.folder = std::filesystem::absolute(argv[2]);
        for (int i = 3; i + 1 < argc; i += 2) {
            const std::string name = argv[i];
            if (name == "--core-manifest")
                serving.coreManifest = argv[i + 1];
            else if (name == "--signing-seed")
                serving.signingSeed = argv[i + 1];
            else if (name == "--key-id")
                serving.keyId = argv[i + 1];
            else
                return usage();
        }
        if ((argc - 3) % 2 != 0 || serving.coreManifest.empty() || serving.signingSeed.empty())
            return usage();
        struct sigaction action {};
        action.sa_handler = endServing;
        for (int signal : {SIGINT, SIGTERM})
            ::sigaction(signal, &action, nullptr);
        return serve(serving, argc, argv);
    }
    Arguments arguments;
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
        arguments.parent = tmp;
    else
        arguments.parent = "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--app" && i + 1 < argc) {
            arguments.app = argv[++i];
        } else if (arg == "--folder" && i + 1 < argc) {
            arguments.parent = argv[++i];
        } else if (arg == "--") {
            for (++i; i < argc; ++i)
                arguments.appArguments.emplace_back(argv[i]);
        } else {
            return usage();
        }
    }
    if (arguments.app.empty() || !std::filesystem::is_directory(arguments.app / "Contents"))
        return usage();

    const char* inside = std::getenv(insideVariable);
    if (!inside || std::strcmp(inside, "1") != 0)
        return reenterInNamespaces(argv);

    struct sigaction action {};
    action.sa_handler = forward;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    return runInside(arguments, argc, argv);
}
